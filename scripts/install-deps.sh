#!/usr/bin/env bash
# Installs, from Debian packages, what the build and the tests need.
set -euo pipefail
pkgs=(
    g++ cmake make pkg-config
    zlib1g-dev libssl-dev libsqlite3-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    python3 python3-websockets python3-h11 socat curl nginx-light
    tinyproxy dante-server microsocks
    openssl coreutils
    sqlite3
    iperf3
    ffmpeg
    chromium
    nodejs libxml2-utils
)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    # The proxies the tests start are packaged as system services; keep the
    # package scripts from starting them (tests run their own on loopback).
    policy=/usr/sbin/policy-rc.d
    added_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
        $sudo chmod +x "$policy"
        added_policy=1
    fi
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    if [ "$added_policy" -eq 1 ]; then $sudo rm -f "$policy"; fi
fi
