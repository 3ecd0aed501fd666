#!/usr/bin/env bash
# Cross-builds the launcher, the packager and the unit tests for AArch64 and runs the
# unit tests under qemu-user. Installs the cross tool chain and arm64 libraries first.
#   scripts/aarch64.sh [--werror]
# AARCH64_BUILD names the build folder (default build-aarch64).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${AARCH64_BUILD:-build-aarch64}
WERROR=${VT_WERROR:-OFF}
for arg in "$@"; do
  case "$arg" in
    --werror) WERROR=ON ;;
    *) echo "usage: $0 [--werror]" >&2; exit 2 ;;
  esac
done

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
# libstdc++6:arm64 gives the emulator a complete arm64 runtime under / (see the tool
# chain file for why the cross packages' own copy is not used to run programs).
packages=(g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user libstdc++6:arm64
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
  -DVT_INTEGRATION=OFF -DVT_WERROR="$WERROR" >/dev/null

# Only the programs and the unit tests: benchmarks and fuzz drivers stay native.
mapfile -t targets < <(ninja -C "$BUILD" -t targets all |
  sed -n -E 's/^(vantorel|vantorel-pack|test_[a-z0-9_]+): .*/\1/p' | sort -u)
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}"
if ! aarch64-linux-gnu-readelf -h "$BUILD/vantorel" | grep -q "AArch64"; then
  echo "$BUILD/vantorel is not an AArch64 program" >&2
  exit 1
fi

# Tests that cannot pass under user-mode emulation, each with the reason. They run
# natively on x86_64 and would run on AArch64 hardware.
skips=(
  # qemu-user turns posix_spawn's vfork into a fork, so a program that cannot be
  # executed shows up as a child ending with 127 instead of an error from the call.
  "Spawner.StartFailuresGiveMinusOneAndTheErrorNumber|qemu-user cannot report a failed exec from posix_spawn"
  "ReadProgramOutput.JoinsStandardErrorAndPassesArgumentsUntouched|qemu-user cannot report a failed exec from posix_spawn"
)
if ! grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null; then
  # Without a binfmt_misc entry the kernel cannot start an AArch64 program that an
  # emulated test executes (the packager, or the test program itself).
  skips+=(
    "PackTool\\.|runs the AArch64 vantorel-pack; no binfmt_misc entry for qemu-aarch64"
    "LogLine.FirstLinesOfAFreshProcess|re-executes the AArch64 test program; no binfmt_misc entry for qemu-aarch64"
  )
fi
exclude=""
echo "== unit tests skipped under emulation =="
for entry in "${skips[@]}"; do
  echo "  ${entry%%|*}: ${entry#*|}"
  exclude+="${exclude:+|}^${entry%%|*}"
done

echo "== unit tests under qemu-aarch64 =="
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)" --timeout 900 -E "$exclude")
