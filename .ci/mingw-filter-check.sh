#!/usr/bin/env bash
# Compile-only check of the filter module's sources for 32-bit Windows: every filter/*.cpp with
# i686-w64-mingw32-g++ against the platform layer's Windows mode (the system's Windows, COM and
# DirectShow headers) and the library facade's header, and the version resource with windres.
# Nothing is linked.
#   .ci/mingw-filter-check.sh            uses i686-w64-mingw32-g++ from PATH
#   CXX=... .ci/mingw-filter-check.sh    another cross compiler
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/mingw-common.bash"
cxx=${CXX:-i686-w64-mingw32-g++}
mingw_require mingw-filter-check "$cxx" 2
status=0
for src in "$top"/filter/*.cpp; do
  if ! "$cxx" -std=c++17 -c -o /dev/null -Wall -Wextra -Werror \
      -I"$top" -I"$top/filter" -I"$top/engine" "$src"; then
    echo "mingw-filter-check: FAILED ${src#$top/}" >&2
    status=1
  fi
done
# The version resource, with the matching resource compiler.
windres=${WINDRES:-${cxx%g++}windres}
if command -v "$windres" >/dev/null 2>&1; then
  if ! "$windres" "$top/filter/KovVantrel.rc" -O coff -o /dev/null; then
    echo "mingw-filter-check: FAILED filter/KovVantrel.rc" >&2
    status=1
  fi
else
  echo "mingw-filter-check: $windres not found; the version resource is not checked" >&2
fi
[ $status -eq 0 ] && echo "mingw-filter-check: filter/ compiles for i686 Windows"
exit $status
