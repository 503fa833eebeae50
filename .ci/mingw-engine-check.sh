#!/usr/bin/env bash
# Compile-only check of the decoder's worker pool for 32-bit Windows: engine/legacy_threads.c with
# i686-w64-mingw32-gcc (posix threads model) against the system's Win32 API and the platform
# layer's guard and allocator headers. Nothing is linked.
#   .ci/mingw-engine-check.sh            uses i686-w64-mingw32-gcc-posix from PATH
#   CC=... .ci/mingw-engine-check.sh     another cross compiler
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/mingw-common.bash"
cc=${CC:-i686-w64-mingw32-gcc-posix}
mingw_require mingw-engine-check "$cc" 2
status=0
for src in "$top"/engine/legacy_threads.c; do
  if ! "$cc" -std=c11 -O2 -c -o /dev/null -Wall -Wextra -Werror -I"$top" -I"$top/engine" "$src"; then
    echo "mingw-engine-check: FAILED ${src#$top/}" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "mingw-engine-check: the worker pool compiles for i686 Windows"
exit $status
