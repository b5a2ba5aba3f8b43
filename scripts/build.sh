#!/usr/bin/env bash
# Configures build/ and builds into it: everything (program, plug-ins, tests,
# benchmarks), or only the targets named in KESTRUM_TARGETS (e.g.
# "kestrum_tryout", what run.sh starts). Release by default: optimised, and
# no debug information, which costs more build time than the optimiser does.
# KESTRUM_BUILD_TYPE picks another; arguments go to the configure step.
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs (default: the processors).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTRUM_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KESTRUM_BUILD_TYPE:-Release}" "$@" > /dev/null
read -ra targets <<< "${KESTRUM_TARGETS:-}"
target_options=()
((${#targets[@]})) && target_options=(--target "${targets[@]}")
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${target_options[@]}"
