#!/usr/bin/env bash
# Installs what is missing, builds what it starts and starts the workstation.
#
#   scripts/run.sh            a workstation
#   scripts/run.sh WORKDIR    the try-out workstation of that work folder again
#
# With a site's installation settings (kestrum.ini beside the built program,
# or the file KESTRUM_SETTINGS names) it starts KestrumGUI as installed,
# against the site's servers. Without them it starts a workstation that takes
# payments on this machine alone: scripts/try-with-test-peer.sh, against the
# local test peer, in a new work folder (printed), or in WORKDIR when given.
# KESTRUM_NO_BUILD=1 starts what is built without installing or building.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTRUM_BUILD_DIR:-$root/build}"
settings="$build/bin/kestrum.ini"
# An untouched copy of the example (older builds put one there) is no site's.
site=0
if [[ -n "${KESTRUM_SETTINGS:-}" ]] \
   || { [[ -e "$settings" ]] && ! cmp -s "$settings" "$root/app/config/kestrum.ini.example"; }; then
  site=1
fi
if [[ -z "${KESTRUM_NO_BUILD:-}" ]]; then
  # Said at once: the checks take some seconds before anything else shows.
  echo "Checking the packages and the build first (KESTRUM_NO_BUILD=1 skips this) ..."
  bash "$root/scripts/deps.sh"
  # Only what is started: the program folder, and the test peer for a try-out
  # (scripts/test.sh builds the rest).
  if ((site)); then
    KESTRUM_BUILD_DIR="$build" KESTRUM_TARGETS=kestrum_program bash "$root/scripts/build.sh"
  else
    KESTRUM_BUILD_DIR="$build" KESTRUM_TARGETS=kestrum_tryout bash "$root/scripts/build.sh"
  fi
fi
if ((site)); then
  exec "$build/bin/KestrumGUI" "$@"
fi
exec bash "$root/scripts/try-with-test-peer.sh" "$build" "$@"
