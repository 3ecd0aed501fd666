#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: asks apt only for what is missing, and updates its lists only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libpng-dev liblzma-dev libtomcrypt-dev libtommath-dev
  libx11-dev zlib1g-dev libgtest-dev
  xz-utils openjdk-17-jdk-headless
  xvfb x11-utils x11-apps imagemagick
  nginx-light tinyproxy
  passwd util-linux procps
  clang libclang-rt-14-dev
)
if [ "${VT_SETUP_EXTRA:-}" != "" ]; then
  read -r -a extra <<< "$VT_SETUP_EXTRA"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
