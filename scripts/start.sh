#!/usr/bin/env bash
# Builds the server and starts it on a root directory of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target t120_mcu
exec build/bin/t120_mcu "$@"
