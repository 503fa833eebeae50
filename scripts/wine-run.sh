#!/usr/bin/env bash
# Runs the Windows host under Wine: vantrel.exe ARGS..., with the arguments given as the Linux
# vantrel takes them (file names are turned into Windows paths).
#   scripts/wine-run.sh                       the generated test stream into out/, as scripts/run.sh
#   scripts/wine-run.sh INPUT.264 [options]   INPUT into out/NAME.y4m (or the -o given), as run.sh
#   scripts/wine-run.sh decode INPUT.264 -o out.y4m --format YV12 [--system-renderer] ...
#   scripts/wine-run.sh --stop-server         ends this clone's wineserver (unless a run uses it)
# Installs what is missing (i386 architecture, wine, wine32, the mingw-w64 toolchain), builds the
# Windows module and host when needed (VANTREL_WIN32_BUILD, default build-win32), makes the test
# streams when build/fixtures has none, makes the private prefix once
# (${VANTREL_CACHE:-~/.cache/kov-vantrel}/wine-prefix-HASH, or VANTREL_WINEPREFIX) and registers
# the module with the system's regsvr32 before the run. The prefix's wineserver stays running
# after the run (the next one starts in a tenth of a second); --stop-server ends it. The exit
# status is vantrel.exe's.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wine-common.bash"
bdir=${VANTREL_WIN32_BUILD:-$top/build-win32}

if [ "${1:-}" = --stop-server ]; then
  wine_server_down
  exit 0
fi

wine_install
"$top/scripts/build-win32.sh" "$bdir" KovVantrel vantrel >/dev/null
mkdir -p "$top/out"

# Without a command the run is the one of scripts/run.sh: INPUT (default: a generated stream)
# decoded into out/, in the form of the chosen layout.
case "${1:-}" in
  decode|register|unregister|help|-h|--help) ;;
  *)
    input="$top/build/fixtures/cabac_high_8x8_wp.264"
    if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then input=$1; shift; fi
    . "$top/scripts/default-output.bash"
    default_output "$top" "$input" "$@"
    set -- decode "$input" "${output[@]}" "$@"
    ;;
esac

# The test streams are made when the run names one that is not there yet (as the default input).
for a in "$@"; do
  case "$a" in
    build/fixtures/*|"$top"/build/fixtures/*)
      if [ ! -e "$a" ] && [ ! -f "$top/build/fixtures/manifest.tsv" ]; then
        "$top/scripts/bootstrap.sh" >/dev/null
        "$top/scripts/make-fixtures.sh" "$top/build/fixtures" 2>/dev/null
      fi
      ;;
  esac
done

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
