#!/usr/bin/env bash
# Bootstraps the dependencies, then configures and builds the project.
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# BUILD_DIR defaults to build; -DVANTREL_SANITIZER=asan|tsan selects a sanitizer build.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bdir=${1:-build}
[ $# -gt 0 ] && shift
case "$bdir" in /*) ;; *) bdir="$top/$bdir" ;; esac
# The sanitizer builds also instrument the library, where the engine's own files live.
case " $* " in
  *" -DVANTREL_SANITIZER=asan "*) export VANTREL_FFMPEG_SANITIZER=asan ;;
  *" -DVANTREL_SANITIZER=tsan "*) export VANTREL_FFMPEG_SANITIZER=tsan ;;
esac
root=$("$top/scripts/bootstrap.sh")
cmake -S "$top" -B "$bdir" -G Ninja -DFFMPEG_ROOT="$root" "$@" >/dev/null
cmake --build "$bdir" -j"${VANTREL_JOBS:-$(nproc)}"
