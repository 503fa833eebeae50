# Sourced by run.sh and wine-run.sh: default_output TOP INPUT [vantrel decode options...] sets the
# array `output` to the -o option that puts the pictures into TOP/out/, in the form of the chosen
# layout (y4m for YV12, raw YUY2, one bitmap per frame for RGB), or to nothing when the options
# name an output of their own.
default_output() {
  local top=$1 input=$2 name prev= a
  shift 2
  name=$(basename "${input%.*}")
  output=("-o" "$top/out/$name.y4m")
  for a in "$@"; do
    case "$a" in -o|--output) output=() ;; esac
    if [ "$prev" = --format ] && [ ${#output[@]} -gt 0 ]; then
      case "$a" in
        [Yy][Vv]12) ;;
        [Yy][Uu][Yy]2) output=("-o" "$top/out/$name.yuy2") ;;
        *) output=("-o" "$top/out/${name}_%06d.bmp") ;;
      esac
    fi
    prev=$a
  done
}
