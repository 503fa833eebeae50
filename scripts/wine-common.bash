# What the Wine scripts share (sourced by scripts/wine-run.sh and scripts/wine-test.sh).
#   wine_install      installs what is missing for the Windows build and Wine (needs root)
#   wine_env          the private, headless 32-bit prefix of this clone (under the project's cache)
#                     and the overrides every Wine command uses
#   wine_prefix       makes the prefix once
#   wine_server_up    the persistent wineserver of this clone's prefix, held for as long as the
#                     calling script runs (a shared lock)
#   wine_server_down  ends that server, unless another script of this clone still holds it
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
  # Wine turns arguments and file names between Unix bytes and UTF-16 in the locale's character
  # set: UTF-8, so that names outside ASCII arrive and land as they are.
  case "$(locale charmap 2>/dev/null)" in UTF-8) ;; *) export LC_ALL=C.UTF-8 ;; esac
  WINE_SERVER_LOCK=$WINEPREFIX.server-lock
}

# Prefixes of other clones that nothing has used for a day go (each is about 600 MB; every clone
# that ran the tests made one).
wine_prune_prefixes() {
  local p
  for p in "$cache"/wine-prefix-*; do
    [ -d "$p" ] && [ "$p" != "$WINEPREFIX" ] || continue
    [ -n "$(find "$p" -maxdepth 0 -mmin +1440)" ] && rm -rf "$p" "$p.server-lock"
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

# Every script that uses the server holds a shared lock on $WINE_SERVER_LOCK while it runs: a
# helper process (flock -o: the lock's descriptor reaches no child, so neither the server nor a
# Windows program keeps it) that lives as long as the script. Ending the server takes the lock
# exclusively without waiting; while any other script of the clone holds it, the server stays.
wine_server_up() {
  wine_env
  if [ -z "${WINE_SERVER_HOLDER:-}" ]; then
    : >> "$WINE_SERVER_LOCK"
    flock -s -o "$WINE_SERVER_LOCK" tail --pid=$$ -f /dev/null </dev/null >/dev/null 2>&1 &
    WINE_SERVER_HOLDER=$!
    # Held once the helper's flock has the lock: an exclusive try fails from then on.
    local i
    for i in $(seq 100); do
      flock -n -x "$WINE_SERVER_LOCK" true 2>/dev/null || break
      sleep 0.02
    done
  fi
  # Detached from our output (a server that holds a pipe keeps its reader waiting); it exits 2
  # when a server runs already.
  wineserver -p </dev/null >/dev/null 2>&1 || true
}

wine_server_down() {
  wine_env
  if [ -n "${WINE_SERVER_HOLDER:-}" ]; then
    kill "$WINE_SERVER_HOLDER" 2>/dev/null || true
    wait "$WINE_SERVER_HOLDER" 2>/dev/null || true
    WINE_SERVER_HOLDER=
  fi
  [ -e "$WINE_SERVER_LOCK" ] || : >> "$WINE_SERVER_LOCK"
  # A script that has just ended lets go of its hold within a second.
  if flock -w 2 -x "$WINE_SERVER_LOCK" wineserver -k 2>/dev/null; then
    return 0
  fi
  # Either another script of this clone uses the server, or no server ran (-k then fails).
  flock -n -x "$WINE_SERVER_LOCK" true 2>/dev/null || wine_log "the wineserver of $WINEPREFIX is in use: left running"
  return 0
}

# The Unix socket of a running server of the prefix (Wine names its folder after the prefix's
# device and inode, under /tmp/.wine-UID or, in Debian's build, /tmp/wine-XXXXXX); empty when
# none runs.
wine_server_socket() {
  wine_env
  local dev ino s
  dev=$(stat -c %d "$WINEPREFIX" 2>/dev/null) && ino=$(stat -c %i "$WINEPREFIX" 2>/dev/null) || return 0
  for s in /tmp/.wine-"$(id -u)"/server-"$(printf '%x-%x' "$dev" "$ino")"/socket \
           /tmp/wine-*/server-"$(printf '%x-%x' "$dev" "$ino")"/socket; do
    [ -S "$s" ] && [ -O "$s" ] && { printf '%s\n' "$s"; break; }
  done
  return 0
}

# Runs a Windows program with its own exit status; stdout has the CR of text mode removed.
wine_exe() {
  local rc=0 out
  out=$(mktemp)
  wine "$@" > "$out" || rc=$?
  tr -d '\r' < "$out"
  rm -f "$out"
  return $rc
}
