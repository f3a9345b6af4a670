#!/usr/bin/env bash
# `scripts/run.sh stop` with a host: a loopback sshd of the test's own is the
# host, reached by the ssh of the sandbox's distribution (laid out as
# `make run` lays it out) over a master in the app's socket folder. On the
# host run an engine session (with two harness processes under it) and a
# terminal agent's shell in its tmux server "quorrin". The stop ends the
# master, names what keeps running on the host and the command that stops
# it, and leaves the host's processes alone; that command stops them.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
sshd_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill -KILL "$sshd_pid" 2>/dev/null
  TMUX_TMPDIR="$dir/host-tmux" tmux -L quorrin kill-server 2>/dev/null
  XDG_DATA_HOME="$dir/data/quorrin/sandbox" "$here/build/dev/standins/wsl.exe" --terminate Quorrin >/dev/null 2>&1
  [ -n "${KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
. "$here/tests/scripts/lib.sh"

export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$dir/host-tmux"
mkdir -m 700 "$XDG_RUNTIME_DIR"
wsl="$here/build/dev/standins/wsl.exe"
export PATH="$here/build/dev/standins:$PATH"
sandbox="$XDG_DATA_HOME/quorrin/sandbox"
distro="$sandbox/quorrin/wsl-standin/Quorrin"
dhome="$distro/home/quorrin"
mkdir -p "$dhome/.ssh" "$distro/usr/local/bin"
chmod 700 "$dhome/.ssh"
# The distribution's ssh reads its user's config, not the caller's passwd home's.
printf '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n' >"$distro/usr/local/bin/ssh"
chmod 755 "$distro/usr/local/bin/ssh"

# The host: sshd on a port from the kernel, its sessions' tmux in a folder of
# the test's own.
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key" || exit 1
ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key" || exit 1
cp "$dir/user_key.pub" "$dir/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
SetEnv TMUX_TMPDIR=$dir/host-tmux
EOF
/usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
sshd_pid=$!
disown "$sshd_pid"
user=$(id -un)
printf '127.0.0.1 %s\n' "$(cut -d' ' -f1,2 "$dir/host_key.pub")" | sed "s/^127.0.0.1/[127.0.0.1]:$port/" >"$dhome/.ssh/known_hosts"
cat >"$dhome/.ssh/config" <<EOF
Host box
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $dir/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $dhome/.ssh/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
EOF

# The app's master, in its socket folder (plugin/transport/host_wsl: under
# XDG_RUNTIME_DIR, named by the uid and a hash of the distribution's home).
sockets="$XDG_RUNTIME_DIR/quorrin-$(id -u)/$(printf %s "$dhome" | sha256sum | cut -c1-12)"
mkdir -p -m 700 "$XDG_RUNTIME_DIR/quorrin-$(id -u)" "$sockets"
sock="$sockets/box.sock"
master_up() { XDG_DATA_HOME="$sandbox" "$wsl" -d Quorrin -e ssh -o ControlMaster=yes -o "ControlPath=$sock" -o ControlPersist=600 -fN box 2>>"$dir/ssh.log"; }
until_true 10 master_up || fail "no master to the host: $(cat "$dir/ssh.log" "$dir/sshd.log")"
master=$(XDG_DATA_HOME="$sandbox" "$wsl" -d Quorrin -e ssh -O check -o "ControlPath=$sock" box 2>&1 | sed -n 's/.*(pid=\([0-9]*\)).*/\1/p')
[ -n "$master" ] || fail "the master does not answer"

# On the host: the engine's session with two harnesses under it, a shell.
host_tmux() { TMUX_TMPDIR="$dir/host-tmux" tmux -L quorrin "$@"; }
host_tmux new-session -d -s quorrin-engine-nightly-host "sh -c 'sleep 600 & sleep 600 & wait'"
host_tmux new-session -d -s quorrin-p1-a1 "sleep 600"
engine=$(host_tmux list-panes -t =quorrin-engine-nightly-host -F '#{pane_pid}')
two() { [ "$(ps -o pid= --ppid "$engine" | wc -l)" -eq 2 ]; }
until_true 5 two || fail "the engine's harnesses did not start"

out=$(XDG_DATA_HOME="$XDG_DATA_HOME" "$here/scripts/run.sh" stop 2>&1) || fail "run.sh stop failed: $out"
grep -qF "ending the ssh master to box (pid $master)" <<<"$out" || fail "the master is not named: $out"
grep -qF "tillerd, its engine: pid $engine, with 2 harness process(es) of its chat agents" <<<"$out" || fail "the host's engine is not named: $out"
grep -qF "the terminal agents' shells: quorrin-p1-a1" <<<"$out" || fail "the host's shells are not named: $out"
stop="kill -TERM $engine; sleep 2; tmux -L quorrin kill-server"
grep -qF "to stop them there: ssh box '$stop'" <<<"$out" || fail "no command that stops them: $out"
kill -0 "$master" 2>/dev/null && fail "the master $master still runs after run.sh stop"
[ -e "$sock" ] && fail "the master's socket is left"
kill -0 "$engine" 2>/dev/null || fail "run.sh stop ended the host's engine, which it only names"
host_tmux has-session -t =quorrin-p1-a1 2>/dev/null || fail "run.sh stop ended the host's shell"

# The command it names does stop them (run from the distribution, as said).
XDG_DATA_HOME="$sandbox" "$wsl" -d Quorrin -e ssh box "$stop" >/dev/null 2>&1
gone() { ! kill -0 "$engine" 2>/dev/null && ! host_tmux has-session -t =quorrin-p1-a1 2>/dev/null; }
until_true 10 gone || fail "the named command left the host's engine or shells running"

# With nothing open, it says so.
again=$(XDG_DATA_HOME="$XDG_DATA_HOME" "$here/scripts/run.sh" stop 2>&1) || fail "a second run.sh stop failed: $again"
grep -qF "No ssh master of the app to a host is open." <<<"$again" || fail "a second stop says nothing of the hosts: $again"

printf '%s\n' "--- run.sh stop:" "$out"
[ "$failed" -eq 0 ] && echo "run_stop_hosts_test: ok"
exit "$failed"
