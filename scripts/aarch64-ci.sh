#!/usr/bin/env bash
# CI part for AArch64: the cross-build and its unit tests under qemu-user, then the
# native integration test that wraps with the AArch64 launcher and installs under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
NATIVE=${NATIVE_BUILD:-build}

bash scripts/aarch64.sh --werror

echo "== wrapper with the AArch64 launcher, first install under qemu-aarch64 =="
if [ ! -f "$NATIVE/build.ninja" ]; then
  cmake -S . -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON >/dev/null
fi
cmake --build "$NATIVE" -j "$(nproc)" --target vantorel-pack test_integration
VT_AARCH64_LAUNCHER="$PWD/${AARCH64_BUILD:-build-aarch64}/vantorel" \
  "$NATIVE/test_integration" --gtest_filter='AArch64*' --gtest_brief=0
