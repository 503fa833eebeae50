#!/usr/bin/env bash
# Makes the pipeline benchmark's 1080p CABAC streams into OUTDIR (default build/bench-streams),
# from a detailed synthetic source: a zooming Mandelbrot set with film grain, piped to x264.
# Takes a few minutes.
#   crf18.264    300 pictures, crf 18, one slice per picture
#   crf28.264    300 pictures, crf 28, one slice per picture
#   mbaff.264    150 pictures, crf 23, interlaced (MBAFF, top field first)
#   slices4.264  150 pictures, crf 23, 4 slices per picture
# A stream that exists already is kept.
#   bench/engine/make-streams.sh [OUTDIR]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:-$top/build/bench-streams}
mkdir -p "$out"
for tool in ffmpeg x264; do
  command -v $tool >/dev/null || { echo "make-streams: $tool is not installed" >&2; exit 1; }
done

# name | pictures | x264 options
STREAMS=(
  "crf18|300|--crf 18"
  "crf28|300|--crf 28"
  "mbaff|150|--crf 23 --tff"
  "slices4|150|--crf 23 --slices 4"
)
# The set is drawn at half size (its cost grows with the zoom) and scaled up; the grain is added at
# full size and changes every picture.
source_filter() {  # zooms in over the $1 pictures
  echo "mandelbrot=size=960x540:rate=25:maxiter=128:inner=black:start_scale=3:end_scale=0.05:end_pts=$(( $1 / 25 )),scale=1920:1080:flags=bicubic,noise=alls=12:allf=t"
}
for row in "${STREAMS[@]}"; do
  IFS='|' read -r name frames opts <<<"$row"
  [ -s "$out/$name.264" ] && continue
  echo "make-streams: $name ($frames pictures, $opts)" >&2
  # shellcheck disable=SC2086
  ffmpeg -v error -nostdin -f lavfi -i "$(source_filter "$frames")" -frames:v "$frames" \
      -pix_fmt yuv420p -f yuv4mpegpipe - |
    x264 --quiet --no-progress --demuxer y4m --preset medium --threads 8 $opts -o "$out/$name.264.tmp" -
  mv "$out/$name.264.tmp" "$out/$name.264"
done
echo "$out"
