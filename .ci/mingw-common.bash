# What the Windows compile checks share; sourced by .ci/mingw-*.sh (its name keeps it out of
# that pattern, so it is not run as a check itself).
#   top                         the top of the tree
#   mingw_require NAME CXX RC   ends the check NAME with RC when the cross compiler CXX is missing
#   mingw_scratch               a temporary folder for objects in $out, removed on exit
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

mingw_require() {
  if ! command -v "$2" >/dev/null 2>&1; then
    echo "$1: $2 not found (apt-get install g++-mingw-w64-i686)" >&2
    exit "$3"
  fi
}

mingw_scratch() {
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
}
