#!/usr/bin/env bash
# Times what a newcomer waits for, on this machine: from `git clone` to the
# first window of `bash scripts/run.sh`, then `bash scripts/test.sh` in the
# same clone. Not a test: it prints one `name: value` line per figure and
# exits 0 whatever the figures.
#
#   scripts/time-first-run.sh [REPOSITORY]   (default: this checkout's HEAD)
#
# The compiler cache is left out (CCACHE_DISABLE=1), as on a fresh machine.
# Packages that are already installed are not installed again: the figure
# "packages_missing" says how many deps.sh installed within the timed span.
# The "_cpu_s" figures are the processor time of everything the step ran;
# on a machine that runs other work meanwhile they, divided by the cores,
# say more than the wall-clock figures do.
# TIME_FIRST_RUN_TESTS=0 stops after the first window.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
repository="${1:-$root}"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrum-first-run.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export CCACHE_DISABLE=1
unset KESTRUM_SETTINGS KESTRUM_DATA_DIR KESTRUM_BUILD_DIR KESTRUM_NO_BUILD KESTRUM_TARGETS
export TMPDIR="$tmp"

# The program in the try-out's place: it stands for the operator's first
# look, taken once its data folder exists and it still runs (the sign-in
# window is shown by then), then it is closed.
cat > "$tmp/first-window.sh" <<'WRAPPER'
#!/usr/bin/env bash
program="$1"; shift
QT_QPA_PLATFORM=offscreen "$program" "$@" > /dev/null 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  kill -0 "$pid" 2> /dev/null || { echo "first window: the program ended" >&2; exit 1; }
  if [[ -d "$(dirname "$program")/.tavo5" ]]; then
    sleep 0.5
    kill -0 "$pid" 2> /dev/null || { echo "first window: the program ended" >&2; exit 1; }
    date +%s.%N > "$FIRST_WINDOW_FILE"
    kill "$pid"; wait "$pid" 2> /dev/null
    exit 0
  fi
  sleep 0.1
done
kill "$pid"; exit 1
WRAPPER
chmod +x "$tmp/first-window.sh"

# The processor time of the finished children of this shell, in seconds, into
# $cpu (`times` must run in this shell, not in a subshell of its own).
read_cpu() {
  times > "$tmp/times"
  cpu=$(tail -1 "$tmp/times" | awk '{ t = 0; for (i = 1; i <= 2; ++i) { split($i, a, "m"); sub("s", "", a[2]); t += a[1] * 60 + a[2] } print t }')
}
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f\n", a - b }'; }
missing=$(bash -c 'source <(sed -n "/^packages=(/,/^)/p" "$1"); n=0; for p in "${packages[@]}"; do
  dpkg-query -W -f="\${Status}" "$p" 2>/dev/null | grep -q "install ok installed" || n=$((n+1)); done; echo $n' \
  _ "$root/scripts/deps.sh")

echo "cores: $(nproc)"
echo "load_average_at_start: $(cut -d' ' -f1 /proc/loadavg)"
echo "packages_missing: $missing"
read_cpu; cpu_before=$cpu
start=$(date +%s.%N)
git clone --quiet "$repository" "$tmp/kestrum" || { echo "clone failed"; exit 0; }
FIRST_WINDOW_FILE="$tmp/first-window" KESTRUM_TRY_WRAPPER="$tmp/first-window.sh" \
  bash "$tmp/kestrum/scripts/run.sh" > "$tmp/run.log" 2>&1
if [[ -s "$tmp/first-window" ]]; then
  echo "clone_to_first_window_s: $(minus "$(cat "$tmp/first-window")" "$start")"
  read_cpu
  echo "clone_to_first_window_cpu_s: $(minus "$cpu" "$cpu_before")"
else
  echo "clone_to_first_window_s: failed (log follows)"
  tail -30 "$tmp/run.log"
fi
echo "first_run_build_steps: $(grep -c . "$tmp/kestrum/build/.ninja_log" 2>/dev/null)"

[[ "${TIME_FIRST_RUN_TESTS:-1}" == 0 ]] && exit 0
read_cpu; cpu_before=$cpu
start=$(date +%s.%N)
bash "$tmp/kestrum/scripts/test.sh" > "$tmp/test.log" 2>&1
status=$?
echo "test_command_s: $(minus "$(date +%s.%N)" "$start")"
read_cpu
echo "test_command_cpu_s: $(minus "$cpu" "$cpu_before")"
echo "test_command_result: $(grep -E 'tests passed|tests failed' "$tmp/test.log" | tail -1) (exit $status)"
sed -n '/The following tests FAILED/,$p' "$tmp/test.log" | grep -E '^[[:space:]]+[0-9]+ - ' | sed 's/^[[:space:]]*/test_failed: /'
exit 0
