# Sourced by setup.sh: waits while another package manager (an unattended
# upgrade on a freshly booted machine, a software centre, another apt-get)
# holds dpkg's or apt's locks, and says which lock and who holds it, rather
# than letting apt-get fail at once.
#
# Locks are seen in /proc/locks, which every user can read, so this works
# for the POSIX locks apt and dpkg take as well as for flock(1) locks.

# The locks apt-get update and apt-get install take, in the order they do.
package_locks_default=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# The pid holding a lock on file $1, or nothing when it is free.
package_lock_holder() {
  local file=$1 dev ino key
  [ -e "$file" ] || return 0
  dev=$(stat -L -c %d "$file" 2>/dev/null) || return 0
  ino=$(stat -L -c %i "$file" 2>/dev/null) || return 0
  # /proc/locks names a file as MAJOR:MINOR:INODE, the device numbers in hex.
  key=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
  # Lines with "->" are processes waiting for a lock, not holding it.
  awk -v key="$key" '$2 != "->" && $6 == key { print $5; exit }' /proc/locks
}

# Waits until none of the locks (the arguments, else the default list) is
# held, at most QUORRIN_SETUP_LOCK_WAIT seconds (600 by default). Returns 1,
# after saying what is still held, when the time runs out.
package_locks_wait() {
  local locks=("$@")
  ((${#locks[@]})) || locks=("${package_locks_default[@]}")
  local limit=${QUORRIN_SETUP_LOCK_WAIT:-600} start=$SECONDS said="" lock pid what
  while :; do
    pid="" lock=""
    for lock in "${locks[@]}"; do
      pid=$(package_lock_holder "$lock")
      [ -n "$pid" ] && break
    done
    if [ -z "$pid" ]; then
      [ -n "$said" ] && echo "setup: $said is free now, after $((SECONDS - start))s"
      return 0
    fi
    what=$(ps -o args= -p "$pid" 2>/dev/null | cut -c1-80)
    what="$lock (held by pid $pid${what:+: $what})"
    if ((SECONDS - start >= limit)); then
      echo "setup: gave up after ${limit}s waiting for $what; run make again once it has finished" >&2
      return 1
    fi
    if [ "$what" != "$said" ]; then
      echo "setup: another package manager is at work; waiting up to ${limit}s for $what"
      said=$what
    fi
    sleep 1
  done
}
