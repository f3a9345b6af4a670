#!/usr/bin/env bash
# setup.sh's wait for the package managers' locks, against real locks held
# by other processes on files of our own: a POSIX lock (as apt and dpkg
# take) and a flock(1) lock, released in time and held past the bound.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/scripts/package_locks.sh"
dir=$(mktemp -d)
holders=()
trap 'for p in "${holders[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Holds a POSIX write lock on $1 for $2 seconds, in the background.
hold_posix() {
  # struct flock on LP64 Linux: type, whence, 4 bytes of padding, start, length, pid, padding.
  perl -e 'use Fcntl; open(my $f, ">>", $ARGV[0]) or die;
    my $lock = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0);
    fcntl($f, F_SETLKW, $lock) or die "lock: $!";
    open(my $h, ">", "$ARGV[0].held"); close $h; sleep $ARGV[1]' "$1" "$2" &
  holders+=($!)
  for _ in $(seq 100); do [ -e "$1.held" ] && return; sleep 0.05; done
}
hold_flock() {
  flock "$1" sh -c ": > '$1.held'; sleep $2" &
  holders+=($!)
  for _ in $(seq 100); do [ -e "$1.held" ] && return; sleep 0.05; done
}

touch "$dir/free" "$dir/frontend" "$dir/lists"
# Free locks and a missing file: no wait, no words.
out=$(package_locks_wait "$dir/free" "$dir/none" 2>&1) || fail "free locks refused: $out"
[ -z "$out" ] || fail "free locks said: $out"

for kind in posix flock; do
  rm -f "$dir"/*.held
  "hold_$kind" "$dir/frontend" 2
  start=$SECONDS
  out=$(QUORRIN_SETUP_LOCK_WAIT=20 package_locks_wait "$dir/free" "$dir/frontend" 2>&1) || fail "$kind: gave up: $out"
  took=$((SECONDS - start))
  [[ $out == *"waiting up to 20s for $dir/frontend (held by pid "* ]] || fail "$kind: no word of the wait: $out"
  [[ $out == *"is free now"* ]] || fail "$kind: no word of the end: $out"
  ((took >= 1 && took < 15)) || fail "$kind: waited ${took}s"
  wait
done

# Held past the bound: refused, naming the lock and its holder.
rm -f "$dir"/*.held
hold_posix "$dir/lists" 30
start=$SECONDS
out=$(QUORRIN_SETUP_LOCK_WAIT=2 package_locks_wait "$dir/frontend" "$dir/lists" 2>&1) && fail "held lock accepted: $out"
[[ $out == *"gave up after 2s waiting for $dir/lists (held by pid ${holders[-1]}: "*perl*"run make again"* ]] ||
  fail "no refusal text: $out"
((SECONDS - start < 10)) || fail "bound not kept: $((SECONDS - start))s"

((failed == 0)) && echo "package_locks_test: ok"
exit $failed
