#!/usr/bin/env bash
# Compile-only check that the conversion kernels build for 32-bit Windows
# (i686 mingw-w64, SSE2 intrinsics). Nothing is linked or run.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/mingw-common.bash"
cd "$top"
CXX=${MINGW_CXX:-i686-w64-mingw32-g++}
mingw_require mingw-conversion-check "$CXX" 1
mingw_scratch
status=0
for src in conversion/*.cc; do
  obj="$out/$(basename "${src%.cc}").o"
  extra=()
  case "$src" in *_avx2.cc) extra=(-mavx2) ;; esac
  if ! "$CXX" -std=c++17 -O2 -msse2 "${extra[@]}" -Wall -Wextra -Werror -I. -c "$src" -o "$obj"; then
    echo "mingw-conversion-check: $src failed" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "mingw-conversion-check: conversion/ compiles for i686-w64-mingw32"
exit "$status"
