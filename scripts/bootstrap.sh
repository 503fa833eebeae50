#!/usr/bin/env bash
# Sets up everything the build needs and prints the FFmpeg build directory (FFMPEG_ROOT) on stdout.
#
#  1. Debian packages (only those missing; apt-get update only when something must be fetched).
#  2. FFmpeg 5.1.9's orig tarball from Debian's source package (or $VANTREL_FFMPEG_TARBALL), verified.
#  3. A minimal static libavcodec/libavutil with the project's patches and C files carried in,
#     cached under $VANTREL_CACHE keyed by a hash of everything that goes into it.
#
# Environment:
#   VANTREL_CACHE           cache folder (default: ${XDG_CACHE_HOME:-$HOME/.cache}/kov-vantrel)
#   VANTREL_FFMPEG_TARBALL  path of ffmpeg_5.1.9.orig.tar.xz, for machines without apt
#   VANTREL_SKIP_APT=1      do not install packages (they must be there already)
#   VANTREL_JOBS            parallel build jobs (default: nproc)
#   VANTREL_FFMPEG_SANITIZER=asan  an AddressSanitizer build of the library
#   VANTREL_FFMPEG_SANITIZER=tsan  a ThreadSanitizer build of the library
#   VANTREL_TARGET=win32    the library for 32-bit Windows (i686 mingw-w64, posix threads variant
#                           of the toolchain, w32threads inside FFmpeg), cached beside the native one
#   VANTREL_FFMPEG_SANITIZER=fuzz  the same built with clang, with libFuzzer's coverage
set -euo pipefail

FFMPEG_VERSION=5.1.9
DEB_VERSION=7:5.1.9-0+deb12u1
TARBALL_NAME=ffmpeg_${FFMPEG_VERSION}.orig.tar.xz
TARBALL_SHA256=d9b593bb2ba93d4b50f74177e0cdcd41747e708596367deed0c30348a71dd176

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
cache=${VANTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kov-vantrel}
jobs=${VANTREL_JOBS:-$(nproc)}
mkdir -p "$cache"

log() { printf 'bootstrap: %s\n' "$*" >&2; }
die() { printf 'bootstrap: error: %s\n' "$*" >&2; exit 1; }

# One bootstrap at a time per cache (several builds may start together).
exec 9>"$cache/.lock"
flock 9

# ---------------------------------------------------------------------------------------------
# 1. Packages
PACKAGES=(build-essential cmake ninja-build nasm pkg-config xz-utils patch
          libgtest-dev libgmock-dev libbenchmark-dev
          ffmpeg x264 libswscale-dev libyuv-dev g++-mingw-w64-i686)
target=${VANTREL_TARGET:-native}
case "$target" in
  native) ;;
  win32) PACKAGES+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest) ;;
  *) die "VANTREL_TARGET must be native or win32" ;;
esac
apt_updated=0
apt_update() {
  if [ $apt_updated = 0 ]; then
    log "apt-get update"
    apt-get update -qq >&2 || die "apt-get update failed"
    apt_updated=1
  fi
}
if [ "${VANTREL_SKIP_APT:-0}" != 1 ] && command -v dpkg-query >/dev/null; then
  missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" = 0 ] || die "missing packages (${missing[*]}); install them as root or set VANTREL_SKIP_APT=1"
    apt_update
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 \
      || die "apt-get install failed"
  fi
fi

# ---------------------------------------------------------------------------------------------
# 2. The source tarball
tarball="$cache/$TARBALL_NAME"
verify() { [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$TARBALL_SHA256" ]; }

# Writes deb-src entries for every deb entry of the machine's apt configuration into $1.
derive_deb_src() {
  local out=$1 f
  mkdir -p "$out/parts" "$out/lists/partial"
  : > "$out/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >> "$out/sources.list"
  fi
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$out/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822: a stanza whose Types name "deb" becomes a deb-src stanza; others are dropped.
    awk 'BEGIN { RS=""; ORS="\n\n" }
         {
           keep = 0; n = split($0, lines, "\n"); out = ""
           for (i = 1; i <= n; i++) {
             l = lines[i]
             if (l ~ /^Types:/) { if (l ~ /[ \t]deb([ \t]|$)/) keep = 1; l = "Types: deb-src" }
             if (l ~ /^Enabled:[ \t]*no/) keep = 0
             out = out l "\n"
           }
           if (keep) printf "%s\n", out
         }' "$f" > "$out/parts/$(basename "$f")"
  done
}

fetch_tarball() {
  if [ -n "${VANTREL_FFMPEG_TARBALL:-}" ]; then
    [ -f "$VANTREL_FFMPEG_TARBALL" ] || die "VANTREL_FFMPEG_TARBALL=$VANTREL_FFMPEG_TARBALL does not exist"
    cp "$VANTREL_FFMPEG_TARBALL" "$tarball.tmp"
  else
    command -v apt-get >/dev/null || die "no apt-get here: set VANTREL_FFMPEG_TARBALL to $TARBALL_NAME"
    local tmp
    tmp=$(mktemp -d "$cache/aptsrc.XXXXXX")
    derive_deb_src "$tmp"
    local opts=(-o "Dir::Etc::SourceList=$tmp/sources.list" -o "Dir::Etc::SourceParts=$tmp/parts"
                -o "Dir::State::Lists=$tmp/lists" -o "APT::Sandbox::User=root")
    log "fetching Debian source package ffmpeg=$DEB_VERSION"
    apt-get "${opts[@]}" update -qq >&2 || die "apt-get update of the source lists failed"
    (cd "$tmp" && apt-get "${opts[@]}" source --download-only -qq "ffmpeg=$DEB_VERSION" >&2) \
      || die "could not download Debian's source package ffmpeg=$DEB_VERSION"
    [ -f "$tmp/$TARBALL_NAME" ] || die "the source package did not contain $TARBALL_NAME"
    mv "$tmp/$TARBALL_NAME" "$tarball.tmp"
    rm -rf "$tmp"
  fi
  if ! verify "$tarball.tmp"; then
    rm -f "$tarball.tmp"
    die "$TARBALL_NAME has the wrong sha256 (expected $TARBALL_SHA256); refusing to build it"
  fi
  mv "$tarball.tmp" "$tarball"
}

if [ ! -f "$tarball" ] || ! verify "$tarball"; then
  rm -f "$tarball"
  fetch_tarball
fi

# ---------------------------------------------------------------------------------------------
# 3. The library build
CONFIGURE_FLAGS=(--enable-static --disable-shared
  --disable-programs --disable-doc --disable-autodetect --disable-iconv --disable-everything
  --disable-avdevice --disable-avformat --disable-swscale --disable-swresample --disable-postproc
  --disable-avfilter --disable-network --disable-hwaccels
  --enable-decoder=h264 --enable-parser=h264 --enable-x86asm)
# PE images are relocated by the loader, not position-independent: no PIC for Windows.
if [ "$target" = win32 ]; then
  CROSS_CC=i686-w64-mingw32-gcc-posix
  CONFIGURE_FLAGS+=(--enable-cross-compile --target-os=mingw32 --arch=x86
    --cross-prefix=i686-w64-mingw32- --cc=$CROSS_CC --enable-w32threads --pkg-config=false)
  command -v "$CROSS_CC" >/dev/null || die "$CROSS_CC not found (apt-get install gcc-mingw-w64-i686-posix)"
else
  CROSS_CC=cc
  CONFIGURE_FLAGS+=(--enable-pic)
fi
# VANTREL_FFMPEG_SANITIZER=asan builds the library (and so the project's files inside it) with
# AddressSanitizer, for the sanitizer build of the tests; tsan does the same with ThreadSanitizer,
# so that the threaded build sees the pipeline's jobs and the record copies, which run inside
# libavcodec. The x86 assembly (external, and inline such as the CABAC readers) is not
# instrumented: the sanitizer does not see the accesses made there (the bitstream reads and much
# of the pixel work), only those of the C code around them.
# The flags go into the configured build, not to configure itself, whose symbol-prefix probe
# misreads the sanitizer's extra symbols.
# VANTREL_FFMPEG_SANITIZER=fuzz does the same with clang and adds the coverage instrumentation
# that libFuzzer steers by (scripts/fuzz.sh).
SANITIZE_FLAGS=
case "${VANTREL_FFMPEG_SANITIZER:-none}" in
  none) ;;
  asan) SANITIZE_FLAGS="-fsanitize=address" ;;
  tsan) SANITIZE_FLAGS="-fsanitize=thread" ;;
  fuzz) SANITIZE_FLAGS="-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer"
        command -v clang >/dev/null || die "the fuzzing build of the library needs clang"
        CONFIGURE_FLAGS+=(--cc=clang) ;;
  *) die "VANTREL_FFMPEG_SANITIZER must be none, asan, tsan or fuzz" ;;
esac

# Everything that goes into the build, in a stable order. The project's sources inside libavcodec
# live in engine/libavcodec and transforms/libavcodec (with objs.mak fragments naming their
# objects, and an x86/ subfolder for libavcodec/x86); patches in engine/patches, in name order.
inputs() {
  echo "tarball $TARBALL_SHA256"
  echo "configure ${CONFIGURE_FLAGS[*]} sanitize=$SANITIZE_FLAGS"
  echo "cc $("$CROSS_CC" --version | head -1)"
  case " ${CONFIGURE_FLAGS[*]} " in *" --cc=clang "*) echo "clang $(clang --version | head -1)" ;; esac
  sha256sum "$here/bootstrap.sh" | cut -d' ' -f1
  local d dirs=()
  for d in engine/patches engine/libavcodec transforms/libavcodec; do
    [ -d "$top/$d" ] && dirs+=("$d")
  done
  [ ${#dirs[@]} -gt 0 ] || return 0
  (cd "$top" && find "${dirs[@]}" -type f | LC_ALL=C sort \
     | while read -r f; do echo "$f $(sha256sum "$f" | cut -d' ' -f1)"; done)
}
key=$(inputs | sha256sum | cut -c1-16)
stem=ffmpeg-$FFMPEG_VERSION
[ "$target" = win32 ] && stem=ffmpeg-win32-$FFMPEG_VERSION
root="$cache/$stem-$key"

if [ -f "$root/.done" ]; then
  log "FFmpeg build is cached: $root"
  touch "$root"  # in use: the pruning below keeps the builds used last, not only those made last
  echo "$root"
  exit 0
fi

log "building FFmpeg $FFMPEG_VERSION into $root"
t0=$(date +%s)
# An unfinished build (no .done) is thrown away; configure records absolute paths, so the
# build happens in its final place.
rm -rf "$root"
mkdir -p "$root"
tar -xf "$tarball" -C "$root"
mv "$root/ffmpeg-$FFMPEG_VERSION" "$root/src"
src="$root/src"

shopt -s nullglob
for p in "$top"/engine/patches/*.patch; do
  log "applying $(basename "$p")"
  patch -d "$src" -p1 --forward --batch --no-backup-if-mismatch -s < "$p" >&2 \
    || die "patch $(basename "$p") does not apply to FFmpeg $FFMPEG_VERSION"
done
for room in engine transforms; do
  d="$top/$room/libavcodec"
  [ -d "$d" ] || continue
  for f in "$d"/*.c "$d"/*.h; do cp "$f" "$src/libavcodec/"; done
  if [ -d "$d/x86" ]; then
    for f in "$d"/x86/*.c "$d"/x86/*.h "$d"/x86/*.asm; do cp "$f" "$src/libavcodec/x86/"; done
  fi
  if [ -f "$d/objs.mak" ]; then
    { echo; echo "# $room (Kov Vantrel)"; cat "$d/objs.mak"; } >> "$src/libavcodec/Makefile"
  fi
  if [ -f "$d/x86/objs.mak" ]; then
    { echo; echo "# $room (Kov Vantrel)"; cat "$d/x86/objs.mak"; } >> "$src/libavcodec/x86/Makefile"
  fi
done
shopt -u nullglob

mkdir -p "$root/build"
(cd "$root/build" && "$src/configure" --prefix="$root/prefix" "${CONFIGURE_FLAGS[@]}" > configure.log 2>&1) \
  || { tail -30 "$root/build/configure.log" >&2; die "FFmpeg configure failed"; }
if [ -n "$SANITIZE_FLAGS" ]; then
  sed -i -e "s|^CFLAGS=|CFLAGS= $SANITIZE_FLAGS |" -e "s|^LDFLAGS=|LDFLAGS= $SANITIZE_FLAGS |" \
    "$root/build/ffbuild/config.mak"
fi
t1=$(date +%s)
make -C "$root/build" -j"$jobs" > "$root/build/make.log" 2>&1 \
  || { grep -E 'error|Error' "$root/build/make.log" | head -40 >&2; die "FFmpeg build failed (log: $root/build/make.log)"; }
t2=$(date +%s)
make -C "$root/build" install > "$root/build/install.log" 2>&1 || die "FFmpeg install failed"
t3=$(date +%s)
inputs > "$root/inputs.txt"
log "configure $((t1 - t0)) s, build $((t2 - t1)) s, install $((t3 - t2)) s"
touch "$root/.done"

# Other build folders may still link against older builds: several work trees can share this
# cache, each with a plain and sanitizer builds. Keep the eight newest, and any other that was
# used in the last six hours (a cached build is touched on use), up to forty builds in all.
ls -1dt "$cache/$stem"-* 2>/dev/null | tail -n +41 | xargs -r rm -rf
ls -1dt "$cache/$stem"-* 2>/dev/null | tail -n +9 | while read -r old; do
  if [ -n "$(find "$old" -maxdepth 0 -mmin +360)" ]; then rm -rf "$old"; fi
done
echo "$root"
