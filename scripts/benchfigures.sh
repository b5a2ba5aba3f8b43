#!/usr/bin/env bash
# Runs one benchmark once at its small size (KESTRUM_BENCH_SMALL) and fails
# when it does not end well or does not measure: no "name: value" line, a
# value that is a failure (-1, nan, inf), or an "error:" or "NAME_error:" line. What the figures are is never
# judged: this checks that the benchmark still runs, not how fast.
set -uo pipefail
bench="$1"
shift
output="$(KESTRUM_BENCH_SMALL=1 "$bench" "$@" 2>&1)"
status=$?
printf '%s\n' "$output"
if ((status != 0)); then
    echo "FAIL: $(basename "$bench") exited with $status" >&2
    exit 1
fi
figures="$(printf '%s\n' "$output" | grep -E '^[A-Za-z0-9_.]+: ' || true)"
if [[ -z "$figures" ]]; then
    echo "FAIL: $(basename "$bench") printed no figure" >&2
    exit 1
fi
failed="$(printf '%s\n' "$figures" | grep -Ei ': *(-1|-1\.0*|[-+]?nan|[-+]?inf)$' || true)"
# A part that could not be measured says so in a line of its own.
failed+="$(printf '%s\n' "$output" | grep -E '^(error|[A-Za-z0-9_.]+_error): ' || true)"
if [[ -n "$failed" ]]; then
    echo "FAIL: $(basename "$bench") printed a failure value:" >&2
    printf '%s\n' "$failed" >&2
    exit 1
fi
exit 0
