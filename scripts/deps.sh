#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need,
# asking apt only for what is missing. Without the packages they only
# recommend: on a fresh Debian 12 that is 228 packages (177 MB) instead of 314
# (224 MB), none of them used here (systemd, GTK and its icon themes, image
# codecs, manual pages), and the same fonts.
set -euo pipefail
packages=(
  cmake ninja-build g++ ccache pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-5compat-dev qt6-serialport-dev libqt6sql6
  qt6-translations-l10n
  libgl-dev libssl-dev openssl zlib1g-dev libcurl4-openssl-dev libsqlcipher-dev sqlcipher
  libmsi-dev libgcab-dev msitools
  poppler-utils
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
