# Sourced by the tests of the tree checks (include layers, page imports):
# small trees made in a temporary folder and the check's verdict on each.
# The test defines `tree_line <dir>/<file> <reference>` (what one file of a
# tree holds) and `run_check <tree>` (the check run on a tree).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# tree <name> <file> <reference> ...: a tree with those files.
tree() {
  local dir="$tmp/$1"; shift
  while (( $# )); do
    mkdir -p "$dir/$(dirname "$1")"
    tree_line "$dir/$1" "$2"
    shift 2
  done
  echo "$dir"
}
expect() {  # expect <ok|fail> <what> <tree>
  local out rc=0
  out=$(run_check "$3" 2>&1) || rc=$?
  if [[ "$1" == ok && $rc -ne 0 ]] || [[ "$1" == fail && $rc -eq 0 ]]; then
    echo "FAIL: $2: exit $rc"; echo "$out"; exit 1
  fi
  echo "ok: $2"
}
