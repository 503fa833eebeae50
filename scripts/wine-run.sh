#!/usr/bin/env bash
# Runs the Windows host under Wine: vantrel.exe ARGS..., with the arguments given as the Linux
# vantrel takes them (file names are turned into Windows paths).
#   scripts/wine-run.sh decode INPUT.264 -o out.y4m --format YV12 [--system-renderer] ...
# Installs what is missing (i386 architecture, wine, wine32, the mingw-w64 toolchain), builds the
# Windows module and host when needed (build-win32), makes the private prefix once
# (${VANTREL_CACHE:-~/.cache/kov-vantrel}/wine-prefix) and registers the module with the system's
# regsvr32 before the run. The exit status is vantrel.exe's.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wine-common.bash"
bdir=${VANTREL_WIN32_BUILD:-$top/build-win32}
wine_install
"$top/scripts/build-win32.sh" "$bdir" KovVantrel vantrel >/dev/null
wine_prefix
wine_server_up

module=$(winepath -w "$bdir/filter/KovVantrel.ax" 2>/dev/null)
wine regsvr32 /s "$module" || wine_die "regsvr32 could not register $module"

# Arguments that name files (or whose option takes a file) go over as Windows paths; a relative
# name is taken from the current folder, as the Linux host does.
args=()
want_path=0
for a in "$@"; do
  if [ $want_path = 1 ] || { [ "${a#-}" = "$a" ] && [ -e "$a" ]; }; then
    case "$a" in /*) p=$a ;; *) p=$PWD/$a ;; esac
    a=$(winepath -w "$p" 2>/dev/null)
  fi
  want_path=0
  case "$a" in -o|--output|--snapshot|--module) want_path=1 ;; esac
  args+=("$a")
done
wine_exe "$bdir/tools/vantrel/vantrel.exe" "${args[@]}"
