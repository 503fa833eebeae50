#!/usr/bin/env bash
# Sets everything up and runs the main job: one H.264 stream decoded through the Kov Vantrel
# filter in a filter graph (push source -> KovVantrel.ax -> renderer), pictures written to out/.
#
#   scripts/run.sh [INPUT.264] [vantrel decode options...]
#
# Without INPUT a generated test stream is used. Options go to `vantrel decode` (see
# build/tools/vantrel --help), for example: --format RGB32 --half-size --snapshot out/last.bmp
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/build.sh" build
"$top/scripts/make-fixtures.sh" "$top/build/fixtures" 2>/dev/null
input="$top/build/fixtures/cabac_high_8x8_wp.264"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then input=$1; shift; fi
mkdir -p "$top/out"
export VANTREL_REGISTRY=${VANTREL_REGISTRY:-$top/build/registry}
# Unless the options name an output, the pictures go to out/, in the form of the chosen layout.
. "$top/scripts/default-output.bash"
default_output "$top" "$input" "$@"
exec "$top/build/tools/vantrel/vantrel" decode "$input" --module "$top/build/filter/KovVantrel.ax" \
  "${output[@]}" "$@"
