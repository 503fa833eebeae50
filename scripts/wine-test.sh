#!/usr/bin/env bash
# The Windows stage of the tests: the 32-bit module KovVantrel.ax, the host vantrel.exe and the
# Windows test programs, built with mingw-w64 and run under Wine in a private headless prefix.
#   1. imports (system DLLs only) and exports (the four entry points, by name) of the module
#   2. regsvr32: the system's filter mapper lists the filter with its merit, pins and types, and
#      after regsvr32 /u neither the mapper entry nor the class key is left (mapper_check.exe)
#   3. the guard, conversion and transform test programs, and the filter's code in the system's
#      graph recovering from a full picture pool and from damage (ctest in build-win32)
#   4. decodes through the system's graph manager, compared byte for byte with the Linux host's
#      output: the fixtures in every layout and half size, a sample of the shared streams, the
#      system's SampleGrabber + NullRenderer path, a size change, a damaged stream, chunked and
#      length-prefixed input, the snapshot file and the sample callback; no caught fault on a
#      clean stream, and none in Wine's exception trace of one run
#   5. the host registers its own build's module when the class names another copy; file names
#      in Latin, Greek and CJK letters (inputs, outputs, frame patterns, snapshots, in
#      folders named so too) open and land under exactly their names
#   6. Ctrl-C during a decode: status 130, the output closed after its last whole picture
#   7. the wineserver of this clone stays while another script (a scripts/wine-run.sh decode)
#      uses it, and is ended once nothing does
# The Linux side is the native build (VANTREL_NATIVE_BUILD, default build/, made when missing)
# and its fixtures (VANTREL_FIXTURE_DIR, default build/fixtures, made when missing).
#   scripts/wine-test.sh
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wine-common.bash"
bdir=${VANTREL_WIN32_BUILD:-$top/build-win32}
native=${VANTREL_NATIVE_BUILD:-$top/build}
fixtures=${VANTREL_FIXTURE_DIR:-$native/fixtures}
testdata=${VANTREL_TESTDATA_DIR:-$top/../shared/testdata/h264}
jobs=${VANTREL_JOBS:-$(nproc)}
t0=$(date +%s)
step() { printf 'wine-test: %s (%d s)\n' "$*" $(( $(date +%s) - t0 )); }
fail() { printf 'wine-test: FAILED %s\n' "$*" >&2; exit 1; }

if [ ! -x "$native/tools/vantrel/vantrel" ]; then
  step "native build"
  "$top/scripts/build.sh" "$native" >/dev/null
fi
if [ ! -f "$fixtures/cavlc_baseline.264" ]; then
  step "fixtures"
  "$top/scripts/make-fixtures.sh" "$fixtures"
fi
[ -x "$native/tools/vantrel/vantrel" ] || fail "no Linux host at $native/tools/vantrel/vantrel (run scripts/build.sh)"
[ -f "$fixtures/cavlc_baseline.264" ] || fail "no fixtures in $fixtures (run scripts/make-fixtures.sh)"

step "packages"
wine_install
step "build"
"$top/scripts/build-win32.sh" "$bdir" >/dev/null

step "imports and exports"
ax=$bdir/filter/KovVantrel.ax
objdump=i686-w64-mingw32-objdump
allowed='^(kernel32|msvcrt|advapi32|ole32|oleaut32|user32|bcrypt|shell32|version)\.dll$'
for exe in "$ax" "$bdir/tools/vantrel/vantrel.exe" "$bdir"/tests/*/*.exe; do
  bad=$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -Ev "$allowed" || true)
  [ -z "$bad" ] || fail "$(basename "$exe") imports $bad"
done
"$objdump" -p "$ax" > "$bdir/module-headers.txt"
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF == 0 {exit} on {print $NF}' \
  "$bdir/module-headers.txt" | sort | tr '\n' ' ')
[ "$exports" = "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ] \
  || fail "the module exports '${exports:0:300}'"
# The shipped binaries state Windows 6.0, keep their debug information in a file beside them and
# carry a complete version resource.
"$top/scripts/check-pe-image.py" "$ax" "$bdir/tools/vantrel/vantrel.exe" > "$bdir/pe-image.txt" \
  || { cat "$bdir/pe-image.txt"; fail "the shipped binaries' PE headers, debug files or version resources"; }

step "prefix and server"
wine_prefix
wine_server_up
trap 'wine_server_down' EXIT

step "registration"
module=$(winepath -w "$ax")
check=$bdir/tests/windows/mapper_check.exe
wine regsvr32 /s "$module" || fail "regsvr32 $module"
wine_exe "$check" listed "$module" || fail "the mapper after registration"
wine regsvr32 /u /s "$module" || fail "regsvr32 /u $module"
wine_exe "$check" absent "$module" || fail "the mapper after unregistration"
wine regsvr32 /s "$module" || fail "regsvr32 $module (again)"

step "Windows test programs"
ctest --test-dir "$bdir" --output-on-failure -j"$jobs" --timeout 300 >"$bdir/ctest.log" 2>&1 \
  || { tail -40 "$bdir/ctest.log"; fail "ctest in $bdir"; }
grep -E 'tests passed|tests failed' "$bdir/ctest.log"

# ------------------------------------------------------------------------------------------
step "decodes"
work=$bdir/wine-test
rm -rf "$work"
mkdir -p "$work"
export VANTREL_REGISTRY=$work/linux-registry
export WINE_TEST_WORK=$work WINE_TEST_EXE=$bdir/tools/vantrel/vantrel.exe LINUX_VANTREL=$native/tools/vantrel/vantrel

# One case: NAME INPUT [--system-renderer] [--sample-callback] [vantrel decode options...]. Both
# hosts decode INPUT with the options; their pictures, snapshots and summaries must be equal, and
# the Windows run must report no caught fault. Everything is left in $work/NAME.
run_case() {
  local name=$1 input=$2
  shift 2
  local win_only=() opts=() a format=YV12 prev= snapshot=0
  for a in "$@"; do
    case "$a" in
      --system-renderer|--sample-callback) win_only+=("$a") ;;
      --snapshot) snapshot=1 ;;
      *) opts+=("$a") ;;
    esac
    [ "$prev" = --format ] && format=$a
    prev=$a
  done
  local d=$WINE_TEST_WORK/$name out
  mkdir -p "$d/linux" "$d/windows"
  case "$format" in YV12) out=pictures.y4m ;; YUY2) out=pictures.yuy2 ;; *) out=frame_%06d.bmp ;; esac
  local lsnap=() wsnap=()
  if [ $snapshot = 1 ]; then
    lsnap=(--snapshot "$d/linux/snapshot.bmp")
    wsnap=(--snapshot "$(winepath -w "$d/windows")\\snapshot.bmp")
  fi
  local lrc=0 wrc=0
  "$LINUX_VANTREL" decode "$input" "${opts[@]}" -o "$d/linux/$out" "${lsnap[@]}" >"$d/linux.txt" 2>&1 || lrc=$?
  wine_exe "$WINE_TEST_EXE" decode "$(winepath -w "$input")" "${opts[@]}" "${win_only[@]}" \
    -o "$(winepath -w "$d/windows")\\$out" "${wsnap[@]}" >"$d/windows.txt" 2>&1 || wrc=$?
  tr -d '\r' < "$d/windows.txt" > "$d/windows.log"
  # A stream that both hosts refuse for the same reason behaves the same.
  local lerr werr
  lerr=$(grep -m1 'vantrel: error: ' "$d/linux.txt" || true)
  werr=$(grep -m1 'vantrel: error: ' "$d/windows.log" || true)
  if [ $lrc != 0 ] || [ $wrc != 0 ]; then
    if [ $lrc = $wrc ] && [ -n "$lerr" ] && [ "$lerr" = "$werr" ]; then
      echo "$name: ok (both: ${lerr#vantrel: error: })"
      return 0
    fi
    echo "$name: exit $lrc on Linux, $wrc on Windows: '$lerr' / '$werr'"
    return 1
  fi
  local lsum wsum
  lsum=$(grep -m1 ' frames, ' "$d/linux.txt" | sed 's/, [0-9.]* ms per frame.*//')
  wsum=$(grep -m1 ' frames, ' "$d/windows.log" | sed 's/, [0-9.]* ms per frame.*//')
  [ -n "$lsum" ] && [ "$lsum" = "$wsum" ] || { echo "$name: summaries differ: '$lsum' / '$wsum'"; return 1; }
  diff -r -q "$d/linux" "$d/windows" >/dev/null \
    || { echo "$name: pictures differ ($(diff -r -q "$d/linux" "$d/windows" | head -1))"; return 1; }
  # A caught fault is never silent: the summary ends with the filter's count.
  if ! grep -q ' frames, .*, [0-9]* faults\{0,1\} caught$' "$d/windows.log"; then
    touch "$d/no-fault-count"
  elif ! grep -q ' frames, .*, 0 faults caught$' "$d/windows.log"; then
    case "$name" in damaged*) ;; *) echo "$name: $(grep -o '[0-9]* faults\{0,1\} caught' "$d/windows.log")"; return 1 ;; esac
  fi
  case " ${win_only[*]} " in
    *" --sample-callback "*)
      local frames calls
      frames=$(sed -n 's/^vantrel: \([0-9]*\) frames.*/\1/p' "$d/windows.log")
      calls=$(sed -n 's/^vantrel: \([0-9]*\) sample callbacks$/\1/p' "$d/windows.log")
      [ -n "$calls" ] && [ "$calls" = "$frames" ] || { echo "$name: $calls sample callbacks for $frames pictures"; return 1; }
      ;;
  esac
  echo "$name: ok ($wsum)"
}
export -f run_case wine_exe

cases=$work/cases.txt
: > "$cases"
add() { printf '%s\n' "$*" >> "$cases"; }
# The generated fixtures of the manifest in every layout and at half size (the largest in two).
awk -F'\t' 'NR > 1 && $5 == "generated" {print $1, $2}' "$fixtures/manifest.tsv" > "$work/generated.txt"
while read -r n f; do
  layouts="YV12 YUY2 RGB32 ARGB32 RGB24"
  case "$n" in uhd_*) layouts="YV12 RGB32" ;; esac
  for fmt in $layouts; do add "${n}_$fmt $f --format $fmt"; done
  add "${n}_YV12_half $f --format YV12 --half-size"
  add "${n}_RGB24_half $f --format RGB24 --half-size"
done < "$work/generated.txt"
add "vih2_YUY2 $fixtures/cabac_main_b.264 --format YUY2 --vih2"
add "vih2_RGB32_half $fixtures/mbaff_cabac.264 --format RGB32 --vih2 --half-size"
add "no_deinterlace $fixtures/mbaff_cabac.264 --format YUY2 --no-deinterlace"
add "random_chunks $fixtures/slices_cabac.264 --random-chunks 7"
add "fixed_chunks $fixtures/cabac_high_8x8_wp.264 --chunk 100"
add "length_prefixed $fixtures/cabac_main_b.264 --length-prefixed --nal-length-size 2"
add "snapshot_callback $fixtures/cabac_high_8x8_wp.264 --snapshot --sample-callback"
add "half_snapshot_callback $fixtures/sar_4_3.264 --half-size --snapshot --sample-callback --format RGB32"
for f in cavlc_baseline cabac_main_b mbaff_cabac; do
  add "system_${f}_YV12 $fixtures/$f.264 --system-renderer --format YV12 --sample-callback"
done
add "system_RGB32_half $fixtures/cabac_high_8x8_wp.264 --system-renderer --format RGB32 --half-size"
add "system_YUY2_vih2 $fixtures/slices_cavlc.264 --system-renderer --format YUY2 --vih2"

# A damaged stream: bytes overwritten in the middle of the pictures (the same copy on both sides).
python3 - "$fixtures/cabac_main_b.264" "$work/damaged.264" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
for i, at in enumerate(range(len(data) // 5, len(data) - 64, len(data) // 7)):
    for k in range(24):
        data[at + k] = (0x5A * (i + 1) + 37 * k) & 0xFF
open(sys.argv[2], 'wb').write(data)
EOF
add "damaged_YV12 $work/damaged.264 --format YV12"
add "damaged_RGB24 $work/damaged.264 --format RGB24"

# A sample of the shared streams that FFmpeg decodes cleanly (every ninth row of the index).
if [ -f "$testdata/INDEX.tsv" ]; then
  awk -F'\t' 'NR > 1 && $12 ~ /^yes/ && $5 > 2 {print $1}' "$testdata/INDEX.tsv" | awk 'NR % 9 == 2' |
    while read -r rel; do
      [ -f "$testdata/$rel" ] || continue
      n=shared_$(echo "$rel" | tr '/.' '__')
      add "$n $testdata/$rel --format YV12"
    done
  add "shared_rgb24_half $testdata/fate-samples/FRext/FREXT01_JVC_D.264 --format RGB24 --half-size"
else
  echo "wine-test: $testdata not present: the shared streams are skipped" >&2
fi

ncases=$(wc -l < "$cases")
if ! xargs -P "$jobs" -L 1 bash -c 'run_case "$@"' _ < "$cases" > "$work/results.txt" 2>&1; then
  grep -v ': ok (' "$work/results.txt" >&2 || true
  fail "decodes ($(grep -c ': ok (' "$work/results.txt") of $ncases equal)"
fi
grep -v ': ok (' "$work/results.txt" >&2 || true
echo "wine-test: $ncases decodes equal to the Linux host's"
uncounted=$(find "$work" -name no-fault-count | wc -l)
[ "$uncounted" = 0 ] || echo "wine-test: warning: the filter did not report its caught faults in $uncounted runs" >&2

# The size change reconnects through the recording sink's IPinConnection.
grep -q '176x144 to 320x240' "$work/size_change_YUY2/windows.log" || fail "size_change did not reconnect"

# The system's SampleGrabber has no IPinConnection: the decoder cannot reconnect and keeps the
# output size in force; every picture still arrives, in buffers of the first size.
wine_exe "$bdir/tools/vantrel/vantrel.exe" decode "$(winepath -w "$fixtures/size_change.264")" --system-renderer \
  >"$work/system_size_change.txt" 2>&1 || fail "size_change through the system's renderer"
grep -q ' 60 frames, 176x144 YV12, .*, 0 faults caught$' "$work/system_size_change.txt" \
  || fail "size_change through the system's renderer: $(grep frames "$work/system_size_change.txt")"

step "exception trace"
WINEDEBUG=+seh wine_exe "$bdir/tools/vantrel/vantrel.exe" decode "$(winepath -w "$fixtures/cabac_high_8x8_wp.264")" \
  --format RGB32 >"$work/seh.txt" 2>&1 || fail "the traced run"
if grep -qi 'code=c0000005' "$work/seh.txt"; then
  grep -i -m3 'code=c0000005' "$work/seh.txt" >&2
  fail "an access violation was raised in a clean decode"
fi

step "help"
help=$(wine_exe "$WINE_TEST_EXE" --help) || fail "vantrel.exe --help"
for option in --system-renderer --sample-callback --module "130 interrupted"; do
  case "$help" in *"$option"*) ;; *) fail "vantrel.exe --help does not name $option" ;; esac
done

step "the module of this build"
# Another copy registered for the class: the host registers its own build's module instead, and
# says so.
mkdir -p "$work/other"
cp "$ax" "$work/other/KovVantrel.ax"
other=$(winepath -w "$work/other/KovVantrel.ax")
wine regsvr32 /s "$other" || fail "regsvr32 $other"
wine_exe "$WINE_TEST_EXE" decode "$(winepath -w "$fixtures/cavlc_baseline.264")" >"$work/other.txt" 2>&1 \
  || fail "the decode with another module registered: $(tr -d '\r' < "$work/other.txt" | tail -1)"
grep -qF "vantrel: registered $module in place of $other" <(tr -d '\r' < "$work/other.txt") \
  || fail "the host did not take its own module: $(tr -d '\r' < "$work/other.txt" | head -2)"

step "names outside ASCII"
# Each name is a folder, an input, a y4m stream, a snapshot and a frame pattern; the pictures are
# the Linux host's of the same stream.
names=$work/names
mkdir -p "$names/linux"
"$LINUX_VANTREL" decode "$fixtures/cavlc_baseline.264" -o "$names/linux/pictures.y4m" \
  --snapshot "$names/linux/snapshot.bmp" >/dev/null 2>&1 || fail "the Linux decode for the names"
"$LINUX_VANTREL" decode "$fixtures/cavlc_baseline.264" --format RGB24 -o "$names/linux/f_%03d.bmp" \
  >/dev/null 2>&1 || fail "the Linux bitmaps for the names"
nbmp=$(ls "$names/linux" | grep -c '^f_')
for n in café Ελληνικά 中文; do
  d=$names/$n
  mkdir -p "$d"
  cp "$fixtures/cavlc_baseline.264" "$d/$n.264"
  wd=$(winepath -w "$d")
  wine_exe "$WINE_TEST_EXE" decode "$wd\\$n.264" -o "$wd\\$n.y4m" --snapshot "$wd\\$n-快照.bmp" \
    >"$names/$n.txt" 2>&1 || fail "names: $n: $(tr -d '\r' < "$names/$n.txt" | tail -1)"
  wine_exe "$WINE_TEST_EXE" decode "$wd\\$n.264" --format RGB24 -o "$wd\\${n}_%03d.bmp" \
    >>"$names/$n.txt" 2>&1 || fail "names: $n bitmaps: $(tr -d '\r' < "$names/$n.txt" | tail -1)"
  expected=$( { printf '%s\n' "$n.264" "$n.y4m" "$n-快照.bmp"
                for ((i = 0; i < nbmp; i++)); do printf '%s_%03d.bmp\n' "$n" $i; done; } | LC_ALL=C sort)
  [ "$(ls "$d" | LC_ALL=C sort)" = "$expected" ] || fail "names: $n: the folder holds $(ls "$d" | head -5 | tr '\n' ' ')"
  cmp -s "$d/$n.y4m" "$names/linux/pictures.y4m" || fail "names: $n.y4m differs from the Linux host's"
  cmp -s "$d/$n-快照.bmp" "$names/linux/snapshot.bmp" || fail "names: the snapshot of $n differs"
  cmp -s "$d/${n}_007.bmp" "$names/linux/f_007.bmp" || fail "names: ${n}_007.bmp differs"
done
echo "wine-test: Latin, Greek and CJK names: inputs, outputs, patterns and snapshots under their names"

step "Ctrl-C"
# A long stream (one fixture two hundred times over) is interrupted once its output grows; the
# y4m stream must end after a whole picture, and equal the Linux host's so far.
long=$work/long.264
for i in $(seq 200); do cat "$fixtures/cabac_main_b.264"; done > "$long"
"$LINUX_VANTREL" decode "$long" --half-size -o "$work/long-linux.y4m" >"$work/long-linux.txt" 2>&1 \
  || fail "the Linux decode of the long stream"
total=$(sed -n 's/^vantrel: \([0-9]*\) frames.*/\1/p' "$work/long-linux.txt")
cut=$work/interrupted.y4m
wine "$WINE_TEST_EXE" decode "$(winepath -w "$long")" --half-size -o "$(winepath -w "$work")\\interrupted.y4m" \
  >"$work/interrupted.txt" 2>&1 &
pid=$!
for i in $(seq 600); do
  [ "$(stat -c %s "$cut" 2>/dev/null || echo 0)" -gt 100000 ] && break
  sleep 0.05
done
kill -INT $pid 2>/dev/null || true
rc=0
wait $pid || rc=$?
said=$(tr -d '\r' < "$work/interrupted.txt")
[ $rc = 130 ] || fail "Ctrl-C: exit $rc: $said"
case "$said" in *"vantrel: interrupted after "*) ;; *) fail "Ctrl-C: the host said '$said'" ;; esac
size=$(stat -c %s "$cut")
header=$(head -1 "$cut" | wc -c)
frame=$(( 88 * 72 * 3 / 2 + 6 ))
got=$(( (size - header) / frame ))
[ $(( (size - header) % frame )) = 0 ] || fail "Ctrl-C: the y4m stream ends inside a picture ($size bytes)"
[ "$got" -ge 2 ] && [ "$got" -lt "$total" ] || fail "Ctrl-C: $got of $total pictures (not cut mid-decode)"
cmp -s -n "$size" "$cut" "$work/long-linux.y4m" || fail "Ctrl-C: the pictures so far differ from the Linux host's"
echo "wine-test: Ctrl-C after $got of $total pictures: exit 130, whole pictures"

step "a server in use stays"
# scripts/wine-run.sh decodes a stream that comes through a pipe: its host waits for the end of
# the stream while this script gives up its own hold on the server, which must stay for that
# decode, and go once nothing holds it.
"$LINUX_VANTREL" decode "$fixtures/cabac_main_b.264" -o "$work/held-linux.y4m" >/dev/null 2>&1 \
  || fail "the Linux decode for the held server"
fifo=$work/held.264
rm -f "$fifo"
mkfifo "$fifo"
VANTREL_WIN32_BUILD=$bdir "$top/scripts/wine-run.sh" decode "$fifo" -o "$work/held.y4m" >"$work/held.txt" 2>&1 &
held=$!
# Should wine-run.sh end before its host opens the pipe, this opens it, so that the open below
# returns.
( while kill -0 $held 2>/dev/null; do sleep 0.1; done; exec cat "$fifo" >/dev/null ) &
watch=$!
exec 7>"$fifo"  # returns once the host reads the pipe: wine-run.sh holds the server by then
cat "$fixtures/cabac_main_b.264" >&7
kill -0 $held 2>/dev/null && wine_server_down
[ -n "$(wine_server_socket)" ] || fail "the wineserver was ended while scripts/wine-run.sh used it"
exec 7>&-
rc=0
wait $held || rc=$?
kill $watch 2>/dev/null || true
wait $watch 2>/dev/null || true
rm -f "$fifo"
[ $rc = 0 ] || fail "the wine-run.sh decode beside the test: exit $rc: $(tail -2 "$work/held.txt")"
cmp -s "$work/held.y4m" "$work/held-linux.y4m" || fail "the wine-run.sh decode beside the test differs"
wine_server_up
wine regsvr32 /u /s "$module" || fail "regsvr32 /u $module (at the end)"
wine_server_down
for i in $(seq 40); do [ -z "$(wine_server_socket)" ] && break; sleep 0.05; done
[ -z "$(wine_server_socket)" ] || fail "the wineserver is still running after the last hold ended"
rm -f "$long" "$work/long-linux.y4m"
echo "wine-test: the wineserver stayed while in use and was ended after"
step "done"
