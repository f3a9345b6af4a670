# Shared by the shell tests of the scripts: the failure mark and a bounded
# wait for a condition (polled every 0.1 s).
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
until_true() {  # seconds, command...
  local limit=$1 i
  shift
  for i in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
