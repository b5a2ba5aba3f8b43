#!/usr/bin/env bash
# Configures and builds everything (program, plug-ins, tests, benchmarks) into build/.
# Release by default: optimised benchmarks, and no debug information, which
# costs more build time than the optimiser does. KESTRUM_BUILD_TYPE picks another.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTRUM_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KESTRUM_BUILD_TYPE:-Release}" "$@"
cmake --build "$build" --parallel "$(nproc)"
