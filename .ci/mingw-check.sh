#!/usr/bin/env bash
# Compile-only check of the platform base classes and the fault guard for
# 32-bit Windows with mingw-w64, against Windows' own headers, so that a drift
# from the real interfaces, structures and types shows up at once.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/mingw-common.bash"
cxx=${MINGW_CXX:-i686-w64-mingw32-g++}
mingw_require mingw-check "$cxx" 1
mingw_scratch
sources=(
  "$top"/platform/dshow/*.cpp
  "$top"/platform/win32/affinity.cpp
  "$top"/platform/win32/guard.cpp
  "$top"/platform/win32/debug.cpp
  "$top"/platform/win32/memory.cpp
  "$top"/platform/win32/strings.cpp
  "$top"/platform/com/guid.cpp
  "$top"/platform/com/registry_win32.cpp
)
status=0
for src in "${sources[@]}"; do
  obj="$out/$(basename "$src" .cpp).o"
  if ! "$cxx" -std=c++17 -Wall -Wextra -Werror=return-type -c -I"$top" "$src" -o "$obj"; then
    echo "mingw-check: $src does not compile for Windows" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "mingw-check: ${#sources[@]} platform sources compile for i686 Windows"
exit $status
