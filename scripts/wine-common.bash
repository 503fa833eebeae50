# What the Wine scripts share (sourced by scripts/wine-run.sh and scripts/wine-test.sh).
#   wine_install      installs what is missing for the Windows build and Wine (needs root)
#   wine_env          the private, headless 32-bit prefix of this clone (under the project's cache)
#                     and the overrides every Wine command uses
#   wine_prefix       makes the prefix once
#   wine_server_up    one persistent wineserver for this job (wine_server_down ends it)
#   wine_exe PROG ARGS...   runs a Windows program; stdout without the CR of text mode
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VANTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kov-vantrel}

wine_log() { printf 'wine: %s\n' "$*" >&2; }
wine_die() { printf 'wine: error: %s\n' "$*" >&2; exit 1; }

WINE_PACKAGES=(wine wine32:i386 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix nasm make patch
               xz-utils googletest cmake ninja-build)

wine_install() {
  [ "${VANTREL_SKIP_APT:-0}" = 1 ] && return 0
  command -v dpkg-query >/dev/null || return 0
  local missing=() p
  for p in "${WINE_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" = 0 ] || wine_die "missing packages (${missing[*]}); install them as root or set VANTREL_SKIP_APT=1"
  mkdir -p "$cache"
  (
    flock 8
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      wine_log "adding the i386 architecture"
      dpkg --add-architecture i386
    fi
    wine_log "installing ${missing[*]}"
    apt-get update -qq >&2 || wine_die "apt-get update failed"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 \
      || wine_die "apt-get install failed"
  ) 8>"$cache/.lock"  # the lock of scripts/bootstrap.sh, which installs packages too
}

wine_env() {
  # One prefix per clone: its registry names this clone's module, and its server is this clone's.
  export WINEPREFIX=${VANTREL_WINEPREFIX:-$cache/wine-prefix-$(printf '%s' "$top" | sha256sum | cut -c1-12)}
  export WINEARCH=win32
  export WINEDEBUG=${WINEDEBUG:--all}
  # No Mono or Gecko installer, no GStreamer decoders (the pictures must be ours), no ALSA
  # messages, and no debugger that would print a crash dump on stdout.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winegstreamer=d;winealsa.drv=d;winedbg.exe=d"
  export DISPLAY=
}

# Prefixes of other clones that nothing has used for a day go (each is about 600 MB; every clone
# that ran the tests made one).
wine_prune_prefixes() {
  local p
  for p in "$cache"/wine-prefix-*; do
    [ -d "$p" ] && [ "$p" != "$WINEPREFIX" ] || continue
    [ -n "$(find "$p" -maxdepth 0 -mmin +1440)" ] && rm -rf "$p"
  done
  return 0
}

wine_prefix() {
  wine_env
  wine_prune_prefixes
  if [ -f "$WINEPREFIX/.vantrel-ready" ]; then
    touch "$WINEPREFIX"
    return 0
  fi
  wine_log "making the prefix $WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || wine_die "wineboot failed"
  wineserver -w
  touch "$WINEPREFIX/.vantrel-ready"
}

wine_server_up() {
  wine_env
  # Detached from our output (a server that holds a pipe keeps its reader waiting); it exits 2
  # when a server runs already.
  wineserver -p </dev/null >/dev/null 2>&1 || true
}

wine_server_down() { wine_env; wineserver -k 2>/dev/null || true; }

# Runs a Windows program with its own exit status; stdout has the CR of text mode removed.
wine_exe() {
  local rc=0 out
  out=$(mktemp)
  wine "$@" > "$out" || rc=$?
  tr -d '\r' < "$out"
  rm -f "$out"
  return $rc
}
