#!/usr/bin/env bash
# Coverage-guided fuzzing (libFuzzer, clang, AddressSanitizer + UndefinedBehaviorSanitizer) of the
# input framer, the media-type negotiation, the engine through the facade and the whole filter in
# a graph. The library is built instrumented too (scripts/bootstrap.sh, VANTREL_FFMPEG_SANITIZER=fuzz).
#
#   scripts/fuzz.sh build                 the fuzz build in build-fuzz/ and the seed corpora
#   scripts/fuzz.sh ci [SECONDS]          each target for SECONDS (default 15), after replaying the
#                                         kept regression inputs; fails on any finding
#   scripts/fuzz.sh run TARGET SECONDS [WORKERS]   a longer run of one target (corpus kept in
#                                         build-fuzz/corpus/TARGET, findings in build-fuzz/findings)
#
# Targets: framer negotiation engine filter.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bdir="$top/build-fuzz"
fuzzdir="$top/tests/fuzz"
targets=(framer negotiation engine filter)
cmd=${1:-ci}

log() { printf 'fuzz: %s\n' "$*" >&2; }

# clang, its libFuzzer runtime and python3 (for the seeds): Debian packages, when missing.
ensure_packages() {
  [ "${VANTREL_SKIP_APT:-0}" = 1 ] && return 0
  command -v dpkg-query >/dev/null || return 0
  local missing=() p
  for p in clang libclang-rt-dev python3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" = 0 ] || { log "missing packages (${missing[*]}); install them as root"; exit 1; }
  log "installing ${missing[*]}"
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# Seeds: the committed ones, plus the start of every generated fixture and of the shared streams
# (cut to their first units), behind a few headers of the engine and filter inputs.
make_corpora() { # folder
  local out=$1 fixtures="$top/build/fixtures" testdata=${VANTREL_TESTDATA_DIR:-$top/../shared/testdata/h264}
  [ -f "$fixtures/manifest.tsv" ] || "$top/scripts/make-fixtures.sh" "$fixtures" >&2
  local t
  for t in "${targets[@]}"; do
    mkdir -p "$out/$t"
    [ -d "$fuzzdir/seeds/$t" ] && cp -n "$fuzzdir/seeds/$t"/* "$out/$t/" 2>/dev/null || true
  done
  python3 "$fuzzdir/make_seeds.py" "$out" "$fixtures" "$testdata"
}

build() {
  ensure_packages
  local root
  root=$(VANTREL_FFMPEG_SANITIZER=fuzz "$top/scripts/bootstrap.sh")
  CC=clang CXX=clang++ cmake -S "$top" -B "$bdir" -G Ninja -DFFMPEG_ROOT="$root" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_SANITIZER=fuzz \
    -DVANTREL_FIXTURE_DIR="$top/build/fixtures" >/dev/null
  cmake --build "$bdir" -j"${VANTREL_JOBS:-8}" --target "${targets[@]/%/_fuzz}"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allow_user_segv_handler=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export VANTREL_FIXTURE_DIR="$top/build/fixtures"
limits=(-rss_limit_mb=3072 -timeout=25 -max_len=65536)

# Every kept regression input of a target, once.
replay() {
  local t=$1 dir="$fuzzdir/regressions/$1"
  [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] || return 0
  "$bdir/tests/fuzz/${t}_fuzz" "${limits[@]}" "$dir"/* >/dev/null 2>"$bdir/logs/$t-replay.log" \
    || { log "$t: a regression input fails again:"; tail -40 "$bdir/logs/$t-replay.log" >&2; return 1; }
}

run() { # target seconds workers corpus-folder
  local t=$1 secs=$2 workers=${3:-1} corpus=${4:-$bdir/corpus}
  mkdir -p "$bdir/findings/$t" "$bdir/logs" "$corpus/$t"
  local extra=()
  # Several workers keep going after a finding (each one is kept in findings/); one stops at it.
  [ "$workers" -gt 1 ] && extra=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  "$bdir/tests/fuzz/${t}_fuzz" "${limits[@]}" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$bdir/findings/$t/" "${extra[@]}" "$corpus/$t" \
    > "$bdir/logs/$t.log" 2>&1
}

case "$cmd" in
  build) build; make_corpora "$bdir/corpus" ;;
  ci)
    secs=${2:-15}
    build
    mkdir -p "$bdir/logs"
    # A fresh corpus of the seeds alone, so that the bounded run does not spend its time loading
    # what longer runs have gathered.
    rm -rf "$bdir/corpus-ci"
    make_corpora "$bdir/corpus-ci"
    fail=0
    for t in "${targets[@]}"; do
      replay "$t" || fail=1
      if run "$t" "$secs" 1 "$bdir/corpus-ci"; then
        log "$t: $(grep -E '^#[0-9]+.*(DONE|pulse)' "$bdir/logs/$t.log" | tail -1)"
      else
        log "$t: finding (log: $bdir/logs/$t.log, input in $bdir/findings/$t/)"
        grep -E 'ERROR|SUMMARY|runtime error|==[0-9]+==' "$bdir/logs/$t.log" | head -20 >&2
        fail=1
      fi
    done
    exit $fail
    ;;
  run)
    [ $# -ge 3 ] || { echo "usage: scripts/fuzz.sh run TARGET SECONDS [WORKERS]" >&2; exit 2; }
    [ -x "$bdir/tests/fuzz/$2_fuzz" ] || { build; make_corpora "$bdir/corpus"; }
    run "$2" "$3" "${4:-1}"
    ;;
  *) echo "usage: scripts/fuzz.sh build | ci [SECONDS] | run TARGET SECONDS [WORKERS]" >&2; exit 2 ;;
esac
