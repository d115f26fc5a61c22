#!/usr/bin/env bash
# Installs, from Debian packages, what the build and the tests need.
set -euo pipefail
pkgs=(
    g++ cmake make pkg-config
    zlib1g-dev libssl-dev libsqlite3-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-websockets socat curl
)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
