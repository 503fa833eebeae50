#!/usr/bin/env bash
# Builds the 32-bit Windows module KovVantrel.ax, the Windows host vantrel.exe and the Windows test
# programs: FFmpeg cross-built for i686 Windows (cached like the native build), then CMake with the
# mingw-w64 toolchain file.
# The module and the host are shipped stripped: their debug information lies beside them in
# KovVantrel.ax.debug and vantrel.exe.debug (cmake/VantrelWindowsImage.cmake).
#   scripts/build-win32.sh [BUILD_DIR] [targets...]     BUILD_DIR defaults to build-win32
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bdir=${1:-build-win32}
[ $# -gt 0 ] && shift
case "$bdir" in /*) ;; *) bdir="$top/$bdir" ;; esac
root=$(VANTREL_TARGET=win32 "$top/scripts/bootstrap.sh")
cmake -S "$top" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-i686-w64-mingw32.cmake" -DFFMPEG_ROOT="$root" \
  -DVANTREL_FIXTURE_DIR="$top/build/fixtures" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$bdir" -j"${VANTREL_JOBS:-$(nproc)}" "${targets[@]}"
