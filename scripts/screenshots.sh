#!/usr/bin/env bash
# Makes the README's screenshots (docs/screenshots/*.png) again: the try-out
# workstation against the local test peer, under a virtual display (Xvfb),
# driven by tryout_station through its first run, a payment and the wallet's
# demo customer. As root on Debian 12: installs what is missing, builds what
# is needed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTRUM_BUILD_DIR:-$root/build}"
out="${1:-$root/docs/screenshots}"

bash "$root/scripts/deps.sh"
missing=()
for p in xvfb xauth fonts-dejavu-core libxcb-cursor0 optipng; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
KESTRUM_BUILD_DIR="$build" KESTRUM_TARGETS="kestrum_tryout tryout_station" bash "$root/scripts/build.sh"

mkdir -p "$out"
out=$(cd "$out" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TMPDIR="$tmp" KESTRUM_NO_BUILD=1 KESTRUM_BUILD_DIR="$build" \
  KESTRUM_TRY_WRAPPER="$build/tests/tryout_station" TRYOUT_SCREENSHOTS="$out" \
  QT_QPA_PLATFORM=xcb LANG=C.UTF-8 \
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$root/scripts/run.sh"
optipng -quiet -o2 "$out"/*.png || true
ls -l "$out"
