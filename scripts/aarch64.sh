#!/usr/bin/env bash
# Cross-builds the launcher, the packager and the unit tests for AArch64 and runs the
# unit tests under qemu-user. Installs the cross tool chain and arm64 libraries first.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${AARCH64_BUILD:-build-aarch64}

need=()
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  need+=(update)
fi
packages=(g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
  libcurl4-openssl-dev:arm64 libssl-dev:arm64 libpng-dev:arm64 liblzma-dev:arm64
  libtomcrypt-dev:arm64 libtommath-dev:arm64 libx11-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DVT_INTEGRATION=OFF -DVT_WERROR="${VT_WERROR:-OFF}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
file "$BUILD/vantorel" | grep -q aarch64
echo "== unit tests under qemu-aarch64 =="
(cd "$BUILD" && QEMU_LD_PREFIX=/usr/aarch64-linux-gnu ctest --output-on-failure -j "$(nproc)" --timeout 900)
