#!/usr/bin/env bash
# Installs what is missing, builds and starts KestrumGUI.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTRUM_BUILD_DIR:-$root/build}"
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
exec "$build/bin/KestrumGUI" "$@"
