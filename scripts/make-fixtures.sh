#!/usr/bin/env bash
# Generates the test streams and their reference decodes into OUTDIR (default build/fixtures).
#
#   scripts/make-fixtures.sh [OUTDIR]
#
# Streams are encoded with Debian's ffmpeg/libx264 from synthetic sources with deterministic
# settings (one thread). For every stream, generated or shared, Debian's ffmpeg (the same FFmpeg
# version the project builds on) writes two per-frame md5 references:
#   NAME.lf.framemd5    decoded as is
#   NAME.nolf.framemd5  decoded with -skip_loop_filter all
# OUTDIR/manifest.tsv lists them:  name  file  lf_ref  nolf_ref  origin  entropy  interlace  notes
# The shared real bitstreams are taken from $VANTREL_TESTDATA_DIR (default ../shared/testdata/h264),
# only the rows that INDEX.tsv marks as decoding cleanly; without that folder only the generated
# streams are listed. Nothing is redone when the inputs have not changed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$top/build/fixtures}
testdata=${VANTREL_TESTDATA_DIR:-$top/../shared/testdata/h264}
jobs=${VANTREL_JOBS:-$(nproc)}
mkdir -p "$out/shared"
out=$(cd "$out" && pwd)

command -v ffmpeg >/dev/null || { echo "make-fixtures: ffmpeg is not installed (run scripts/bootstrap.sh)" >&2; exit 1; }

# name | lavfi source | frames | ffmpeg/x264 options | entropy | interlace | notes
# Everything at 25 fps; x264 writes VUI timing and, where given, a sample aspect ratio.
STREAMS=(
  "cavlc_baseline|testsrc2=size=176x144:rate=25|30|-profile:v baseline -x264-params threads=1:keyint=15|CAVLC|progressive|baseline, P only, IDR every 15"
  "cabac_main_b|testsrc2=size=176x144:rate=25|40|-profile:v main -x264-params threads=1:bframes=2:b-pyramid=none:keyint=20:ref=2|CABAC|progressive|B pictures (non-reference)"
  "cabac_high_8x8_wp|testsrc2=size=320x240:rate=25|30|-profile:v high -x264-params threads=1:bframes=3:b-pyramid=normal:8x8dct=1:weightp=2:weightb=1:ref=3:keyint=30|CABAC|progressive|8x8 transform, weighted prediction, B pyramid"
  "slices_cabac|testsrc2=size=320x240:rate=25|20|-profile:v main -x264-params threads=1:slices=4:bframes=1:keyint=10|CABAC|progressive|4 slices per picture"
  "slices_cavlc|testsrc2=size=320x240:rate=25|20|-profile:v baseline -x264-params threads=1:slices=3:keyint=10|CAVLC|progressive|3 slices per picture"
  "mbaff_cabac|testsrc2=size=352x288:rate=25|20|-profile:v high -x264-params threads=1:interlaced=1:tff=1:bframes=1:keyint=10|CABAC|MBAFF|interlaced, top field first"
  "sar_4_3|testsrc2=size=176x144:rate=25|10|-profile:v main -x264-params threads=1:keyint=10 -vf setsar=4/3|CABAC|progressive|sample aspect ratio 4:3"
  "sar_1_1|testsrc2=size=176x144:rate=25|10|-profile:v main -x264-params threads=1:keyint=10 -vf setsar=1/1|CABAC|progressive|sample aspect ratio 1:1, timing 25 fps"
  "cabac_720p|testsrc2=size=1280x720:rate=25|20|-profile:v high -x264-params threads=1:bframes=2:keyint=20|CABAC|progressive|larger pictures"
  "uhd_high51|testsrc2=size=3840x2160:rate=25|3|-profile:v high -level 5.1 -vf noise=alls=12:allf=t -x264-params threads=1:keyint=1:bframes=0:qp=20|CABAC|progressive|3840x2160 High@5.1, three IDR pictures of about 4.5 MB each (larger than the framer's first buffer)"
  "slice_mbs_128|testsrc2=size=256x144:rate=25|5|-profile:v high -x264-params threads=1:slice-max-mbs=128:bframes=1:keyint=5|CABAC|progressive|slices of 128 and 16 macroblocks"
  "slice_mbs_129|testsrc2=size=208x160:rate=25|5|-profile:v high -x264-params threads=1:slice-max-mbs=129:bframes=1:keyint=5|CABAC|progressive|slices of 129 and 1 macroblocks"
  "mbaff_slice_200|testsrc2=size=352x288:rate=25|4|-profile:v high -x264-params threads=1:interlaced=1:tff=1:slice-max-mbs=200:bframes=1:keyint=4|CABAC|MBAFF|slices of 200 and 196 macroblocks"
)
# Streams for single tests, encoded like the others but not listed in the manifest (they have no
# reference decode in the filter's layouts): name | lavfi source | frames | options
EXTRAS=(
  "gray_16x1|testsrc2=size=16x16:rate=25|6|-profile:v high -vf format=gray,crop=16:1:0:0 -pix_fmt gray -x264-params threads=1:bframes=0:keyint=3"
  "gray_cabac|testsrc2=size=64x48:rate=25|6|-profile:v high -vf format=gray -pix_fmt gray -x264-params threads=1:bframes=2:keyint=6"
  "high10_cabac|testsrc2=size=176x144:rate=25|6|-profile:v high10 -pix_fmt yuv420p10le -x264-params threads=1:bframes=2:keyint=6"
  "yuv422_cabac|testsrc2=size=176x144:rate=25|6|-profile:v high422 -pix_fmt yuv422p -x264-params threads=1:bframes=2:keyint=6"
  "yuv444_cabac|testsrc2=size=176x144:rate=25|6|-profile:v high444 -pix_fmt yuv444p -x264-params threads=1:bframes=2:keyint=6"
  "yuv444_lossless|testsrc2=size=176x144:rate=25|6|-profile:v high444 -pix_fmt yuv444p -x264-params threads=1:bframes=2:keyint=6:qp=0"
  "odd_174x142|testsrc2=size=174x142:rate=25|4|-profile:v main -x264-params threads=1:bframes=0:keyint=4"
)
# Streams made of two encodes, one after the other: name | first | second | entropy | interlace | notes
CONCATS=(
  "size_change|cavlc_baseline|cabac_high_8x8_wp|mixed|progressive|176x144 then 320x240, IDR at the change"
)

stamp_of() { # what goes into a generated stream
  printf '%s\n' "$1" "$(ffmpeg -hide_banner -version | head -1)" "$(sha256sum "$0" | cut -d' ' -f1)"
}

encode() { # name src frames opts
  local name=$1 src=$2 frames=$3 opts=$4 f="$out/$1.264" s
  s=$(stamp_of "$name|$src|$frames|$opts")
  if [ -f "$f" ] && [ "$(cat "$f.stamp" 2>/dev/null)" = "$s" ]; then return 0; fi
  # shellcheck disable=SC2086
  ffmpeg -nostdin -v error -y -f lavfi -i "$src" -frames:v "$frames" -pix_fmt yuv420p \
    -c:v libx264 -threads 1 $opts -bitexact -f h264 "$f.tmp"
  mv "$f.tmp" "$f"
  printf '%s' "$s" > "$f.stamp"
}

# The reference decodes keep the decoder's own samples (no conversion of full-range pictures) and
# crop exactly (-flags unaligned), as the project's decoder does.
REFSTAMP=$(printf '%s\n' "$(ffmpeg -hide_banner -version | head -1)" "$(sha256sum "$0" | cut -d' ' -f1)" | sha256sum | cut -c1-16)
export REFSTAMP
reference() { # stream-file ref-base
  local f=$1 base=$2
  if [ -f "$base.nolf.framemd5" ] && [ -f "$base.lf.framemd5" ] && [ "$base.nolf.framemd5" -nt "$f" ] \
     && [ "$(cat "$base.refstamp" 2>/dev/null)" = "$REFSTAMP" ]; then
    return 0
  fi
  ffmpeg -nostdin -v error -threads 1 -flags unaligned -i "$f" -autoscale 0 -f framemd5 -y "$base.lf.tmp"
  ffmpeg -nostdin -v error -threads 1 -flags unaligned -skip_loop_filter all -i "$f" -autoscale 0 \
    -f framemd5 -y "$base.nolf.tmp"
  mv "$base.lf.tmp" "$base.lf.framemd5"
  mv "$base.nolf.tmp" "$base.nolf.framemd5"
  printf '%s' "$REFSTAMP" > "$base.refstamp"
}
export -f reference

manifest="$out/manifest.tsv.tmp"
printf 'name\tfile\tlf_ref\tnolf_ref\torigin\tentropy\tinterlace\tnotes\n' > "$manifest"

for row in "${STREAMS[@]}" "${EXTRAS[@]}"; do
  IFS='|' read -r name src frames opts entropy interlace notes <<< "$row"
  encode "$name" "$src" "$frames" "$opts" &
done
wait
for row in "${CONCATS[@]}"; do
  IFS='|' read -r name a b entropy interlace notes <<< "$row"
  cat "$out/$a.264" "$out/$b.264" > "$out/$name.264"
done

refs=()
for row in "${STREAMS[@]}" "${CONCATS[@]}"; do
  name=${row%%|*}
  IFS='|' read -r -a fields <<< "$row"
  n=${#fields[@]}
  entropy=${fields[$((n - 3))]}; interlace=${fields[$((n - 2))]}; notes=${fields[$((n - 1))]}
  refs+=("$out/$name.264" "$out/$name")
  printf '%s\t%s\t%s\t%s\tgenerated\t%s\t%s\t%s\n' "$name" "$out/$name.264" "$out/$name.lf.framemd5" \
    "$out/$name.nolf.framemd5" "$entropy" "$interlace" "$notes" >> "$manifest"
done

shared=0
if [ -f "$testdata/INDEX.tsv" ]; then
  testdata=$(cd "$testdata" && pwd)
  # file source size res frames profile entropy interlace b slices features decodes_cleanly ...
  while IFS=$'\t' read -r file _src _size res _frames _profile entropy interlace _b _slices _feat clean _rest; do
    [ "$file" = file ] && continue
    case "$clean" in yes*) ;; *) continue ;; esac
    [ -f "$testdata/$file" ] || continue
    base="$out/shared/$(printf '%s' "$file" | tr '/' '_')"
    refs+=("$testdata/$file" "$base")
    printf '%s\t%s\t%s\t%s\tshared\t%s\t%s\t%s\n' "$file" "$testdata/$file" "$base.lf.framemd5" \
      "$base.nolf.framemd5" "$entropy" "${interlace%%;*}" "$res" >> "$manifest"
    shared=$((shared + 1))
  done < "$testdata/INDEX.tsv"
else
  echo "make-fixtures: no shared test streams at $testdata; only generated streams are listed" >&2
fi

printf '%s\0' "${refs[@]}" | xargs -0 -n 2 -P "$jobs" bash -c 'reference "$0" "$1"'
mv "$manifest" "$out/manifest.tsv"
echo "make-fixtures: $(( $(wc -l < "$out/manifest.tsv") - 1 )) streams ($shared shared) in $out" >&2
