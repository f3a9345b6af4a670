#!/usr/bin/env bash
# `scripts/run.sh stop` with two hosts: two loopback sshds of the test's own
# are the hosts "box" and "box2", reached by the ssh of the sandbox's
# distribution (laid out as an earlier `make run` laid it out) over masters
# in the app's socket folder. On each host run an engine session (with two
# harness processes under it) and a terminal agent's shell in its tmux
# server "quorrin". One stop ends both masters, names what keeps running on
# each host and a command that stops it, and leaves the hosts' processes
# alone. A second stop, the masters gone, asks each host of the app's
# document (one in agents.json, one in the engine's store) over a
# connection of its own and names the same; each command, run as the
# user's own terminal runs it (none of the distribution's ssh config),
# stops them, and a last stop finds nothing running there.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tree="${QUORRIN_TEST_BUILD_DIR:-}"
if [ -z "$tree" ] || [ ! -x "$tree/standins/wsl.exe" ]; then
  echo "FAIL: QUORRIN_TEST_BUILD_DIR names no build tree with the stand-ins (run the test through ctest)" >&2
  exit 1
fi
dir=$(mktemp -d)
sshd_pids=()
cleanup() {
  local p
  # The masters too, which a stop cut short leaves running.
  for p in "${sshd_pids[@]}" ${master[@]+"${master[@]}"} $(cat "$dir/hung.pids" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  XDG_DATA_HOME="$dir/data/quorrin/sandbox" "$tree/standins/wsl.exe" -d Quorrin -e tmux -L quorrin kill-server 2>/dev/null
  for h in 1 2; do TMUX_TMPDIR="$dir/host$h-tmux" tmux -L quorrin kill-server 2>/dev/null; done
  XDG_DATA_HOME="$dir/data/quorrin/sandbox" "$tree/standins/wsl.exe" --terminate Quorrin >/dev/null 2>&1
  # The socket folder, named for this test's distribution, where it lies
  # outside the test's folder.
  [ -n "${sockets:-}" ] && [ -d "$sockets" ] && [ ! -L "$sockets" ] && rm -rf "$sockets"
  [ -n "${KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
. "$here/tests/scripts/lib.sh"

# Its temporary files too in the test's folder, not the machine's /tmp.
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
wsl="$tree/standins/wsl.exe"
user_path="$PATH"
export PATH="$tree/standins:$PATH"
sandbox="$XDG_DATA_HOME/quorrin/sandbox"
distro="$sandbox/quorrin/wsl-standin/Quorrin"
dhome="$distro/home/quorrin"
mkdir -p "$dhome/.ssh" "$distro/usr/local/bin"
chmod 700 "$dhome/.ssh"
# The distribution's ssh reads its user's config, not the caller's passwd home's.
printf '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n' >"$distro/usr/local/bin/ssh"
chmod 755 "$distro/usr/local/bin/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key" || exit 1
# The distribution's key for its hosts, in its own ~/.ssh as the app keeps it.
ssh-keygen -q -t ed25519 -N '' -f "$dhome/.ssh/id_quorrin-nightly" || exit 1
cp "$dhome/.ssh/id_quorrin-nightly.pub" "$dir/authorized_keys"
user=$(id -un)
: >"$dhome/.ssh/config"

# Host N: sshd on a port from the kernel, its sessions' tmux and HOME in
# folders of the test's own (the shell a session starts reads its rc files
# from HOME, and this user's own may run anything: a stale lock one of
# them waits on made every session minutes long), an alias in the
# distribution's config; a third argument is one more line of its sshd's
# config.
host_up() {
  local n=$1 alias=$2 extra=${3:-} port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$dir/host$n-tmux" "$dir/host$n-home"
  cat >"$dir/sshd$n.conf" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
SetEnv TMUX_TMPDIR=$dir/host$n-tmux HOME=$dir/host$n-home
$extra
EOF
  /usr/sbin/sshd -D -e -f "$dir/sshd$n.conf" 2>"$dir/sshd$n.log" &
  sshd_pids+=($!)
  disown $!
  printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$dhome/.ssh/known_hosts"
  cat >>"$dhome/.ssh/config" <<EOF
Host $alias
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $dhome/.ssh/id_quorrin-nightly
  IdentitiesOnly yes
  UserKnownHostsFile $dhome/.ssh/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
EOF
}
host_up 1 box
host_up 2 box2

# The app's masters, in its socket folder as plugin/transport/host_wsl picks
# it in the distribution: "quorrin-<uid>/<12 hex digits of the SHA-256 of its
# HOME>" under the first of $XDG_RUNTIME_DIR, $TMPDIR and /tmp there whose
# folder stays within 68 bytes, so a control path fits ssh's 90 (a long
# TMPDIR puts it outside the test's folder).
sockets=$(XDG_DATA_HOME="$sandbox" "$wsl" -d Quorrin -e bash -c 'u=$(id -u); tag=$(printf %s "$HOME" | sha256sum | cut -c1-12)
  for b in "${XDG_RUNTIME_DIR:-}" "${TMPDIR:-}" /tmp; do
    d="$b/quorrin-$u/$tag"
    [ "${#d}" -le 68 ] && mkdir -p -m 700 "$b/quorrin-$u" "$d" && { printf %s "$d"; exit 0; }
  done; exit 1') || { echo "FAIL: no socket folder for the masters" >&2; exit 1; }
master_up() { XDG_DATA_HOME="$sandbox" "$wsl" -d Quorrin -e ssh -o ControlMaster=yes -o "ControlPath=$sockets/$1.sock" -o ControlPersist=600 -fN "$1" 2>>"$dir/ssh.log"; }
master_pid() { XDG_DATA_HOME="$sandbox" "$wsl" -d Quorrin -e ssh -O check -o "ControlPath=$sockets/$1.sock" "$1" 2>&1 | sed -n 's/.*(pid=\([0-9]*\)).*/\1/p'; }
declare -A master engine
host_tmux() { TMUX_TMPDIR="$dir/host$1-tmux" tmux -L quorrin "${@:2}"; }
n=0
for alias in box box2; do
  n=$((n + 1))
  until_true 10 master_up "$alias" || fail "no master to $alias: $(cat "$dir/ssh.log" "$dir/sshd$n.log")"
  master[$alias]=$(master_pid "$alias")
  [ -n "${master[$alias]}" ] || fail "the master to $alias does not answer"
  # On the host: the engine's session with two harnesses under it, a shell.
  host_tmux "$n" new-session -d -s quorrin-engine-nightly-host "sh -c 'sleep 600 & sleep 600 & wait'"
  host_tmux "$n" new-session -d -s "quorrin-p$n-a1" "sleep 600"
  engine[$alias]=$(host_tmux "$n" list-panes -t =quorrin-engine-nightly-host -F '#{pane_pid}')
  e=${engine[$alias]}
  two() { [ "$(ps -o pid= --ppid "$e" | wc -l)" -eq 2 ]; }
  until_true 5 two || fail "the engine's harnesses on $alias did not start"
done
[ "$failed" -eq 0 ] || exit 1

# A third host, "quiet", with a master open and nothing of the app on it.
# When the app ends, what is left is told host by host as each host says
# it through its master: the engines and shells of box and box2, nothing
# on quiet. The app here is one that ends at once, in a tree of the test's
# own beside the real stand-ins.
host_up 5 quiet
until_true 10 master_up quiet || fail "no master to quiet: $(cat "$dir/ssh.log" "$dir/sshd5.log")"
master[quiet]=$(master_pid quiet)
mkdir -p "$dir/tree/app"
ln -s "$tree/standins" "$dir/tree/standins"
printf '#!/bin/sh\nexit 0\n' >"$dir/tree/app/quorrin-nightly"
chmod 755 "$dir/tree/app/quorrin-nightly"
ended=$(XDG_DATA_HOME="$XDG_DATA_HOME" QUORRIN_TEST_BUILD_DIR="$dir/tree" QUORRIN_TEST_HOST_DEADLINE=120 "$here/scripts/run.sh" app 2>&1) ||
  fail "run.sh with an app that ends at once failed: $ended"
grep -qF "quorrin has ended (exit status 0)." <<<"$ended" || fail "no word of the app's end: $ended"
for alias in box box2 quiet; do
  grep -qF "the ssh master to $alias: pid ${master[$alias]}" <<<"$ended" || fail "the master to $alias is not named at the app's end: $ended"
done
grep -qF "nothing of the app runs on quiet" <<<"$ended" || fail "quiet is not said to run nothing of the app: $ended"
for alias in box box2; do
  grep -qF "tillerd, its engine: pid ${engine[$alias]}, with 2 harness process(es) of its chat agents" <<<"$ended" ||
    fail "the engine on $alias is not named at the app's end: $ended"
done
grep -qF "keep running there" <<<"$ended" && fail "a host is said to keep running what it may not run: $ended"
kill -0 "${master[quiet]}" 2>/dev/null || fail "the app's end ended the master to quiet, which it only names"

# The app's document: "box" in agents.json, "box2" in the engine's store
# in the distribution (where the release flavour keeps it), and one
# deleted there.
mkdir -p "$sandbox/quorrin/apps/agents"
printf '{"schemaVersion":1,"projects":[],"hosts":[{"id":"h1","alias":"box","label":"Box","createdAt":1},%s]}' \
  '{"id":"h4","alias":"dead","label":"Dead","createdAt":1}' >"$sandbox/quorrin/apps/agents/agents.json"
# "dead": a host that refuses every connection.
printf 'Host dead\n  HostName 127.0.0.1\n  Port 1\n  BatchMode yes\n' >>"$dhome/.ssh/config"
engine_dir=$(XDG_DATA_HOME="$sandbox" "$wsl" -d Quorrin -e bash -c 'd="${XDG_DATA_HOME:-$HOME/.local/share}"; printf %s "$d/quorrin/engines/channels"')
mkdir -p "$engine_dir/store"
printf '%s' '{"format":1,"hlcHigh":null,"store":{"schemaVersion":1,"catalog":{"hosts":{' \
  '"h2":{"fields":{"alias":{"value":"box2","hlc":"1"}},"deleted":null},' \
  '"h3":{"fields":{"alias":{"value":"gone-host","hlc":"1"}},"deleted":{"hlc":"2"}}}}}}' >"$engine_dir/store/store.json"

# The hosts that answer are given room on a busy machine (their ssh key
# exchange alone can pass the stop's 20 s there); the stalled hosts below
# meet the stop's own bound.
room=120
out=$(XDG_DATA_HOME="$XDG_DATA_HOME" QUORRIN_TEST_HOST_DEADLINE=$room "$here/scripts/run.sh" stop 2>&1) || fail "run.sh stop failed: $out"
n=0
for alias in box box2; do
  n=$((n + 1))
  grep -qF "ending the ssh master to $alias (pid ${master[$alias]})" <<<"$out" || fail "the master to $alias is not named: $out"
  grep -qF "tillerd, its engine: pid ${engine[$alias]}, with 2 harness process(es) of its chat agents" <<<"$out" ||
    fail "the engine on $alias is not named: $out"
  grep -qF "the terminal agents' shells: quorrin-p$n-a1" <<<"$out" || fail "the shells on $alias are not named: $out"
  kill -0 "${master[$alias]}" 2>/dev/null && fail "the master to $alias (${master[$alias]}) still runs after one run.sh stop"
  [ -e "$sockets/$alias.sock" ] && fail "the master's socket to $alias is left"
  kill -0 "${engine[$alias]}" 2>/dev/null || fail "run.sh stop ended the engine on $alias, which it only names"
  host_tmux "$n" has-session -t "=quorrin-p$n-a1" 2>/dev/null || fail "run.sh stop ended the shell on $alias"
done

# The masters gone, a stop still names what runs on each host of the
# document, asked over a connection of its own, and how to stop it.
later=$(XDG_DATA_HOME="$XDG_DATA_HOME" QUORRIN_TEST_HOST_DEADLINE=$room "$here/scripts/run.sh" stop 2>&1) || fail "the stop after the masters failed: $later"
grep -qF "No ssh master of the app to a host is open." <<<"$later" || fail "the second stop does not say no master is open: $later"
n=0
for alias in box box2; do
  n=$((n + 1))
  grep -qF "asking $alias, which has no ssh master of the app open, what still runs there" <<<"$later" ||
    fail "the second stop does not ask $alias: $later"
  grep -qF "tillerd, its engine: pid ${engine[$alias]}, with 2 harness process(es) of its chat agents" <<<"$later" ||
    fail "the second stop does not name the engine on $alias: $later"
  grep -qF "the terminal agents' shells: quorrin-p$n-a1" <<<"$later" || fail "the second stop does not name the shells on $alias: $later"
  kill -0 "${engine[$alias]}" 2>/dev/null || fail "the second stop ended the engine on $alias, which it only names"
done
grep -q "gone-host" <<<"$later" && fail "a host deleted from the store was asked: $later"
grep -qF "dead did not answer, so what of the app runs there is not known" <<<"$later" ||
  fail "a host that does not answer is not said to: $later"
grep -qF "nothing of the app runs on dead" <<<"$later" && fail "a host that did not answer is said to run nothing: $later"

# Each command it names, pasted into the user's own terminal (this machine's
# ssh, the user's HOME without any ssh config), stops what runs there.
out=$later
n=0
for alias in box box2; do
  n=$((n + 1))
  stop="kill -TERM ${engine[$alias]}; sleep 2; tmux -L quorrin kill-server"
  cmd=$(sed -n "/still running on $alias:/,/to stop them there:/s/^    to stop them there: //p" <<<"$out" | head -n 1)
  [ -n "$cmd" ] || { fail "no command that stops what runs on $alias: $out"; continue; }
  [[ "$cmd" == *"'$stop'" ]] || fail "the command for $alias does not stop its engine and shells: $cmd"
  PATH="$user_path" bash -c "$cmd" </dev/null >"$dir/paste$n.log" 2>&1 || fail "the command for $alias failed: $cmd: $(cat "$dir/paste$n.log")"
  e=${engine[$alias]}
  gone() { ! kill -0 "$e" 2>/dev/null && ! host_tmux "$n" has-session -t "=quorrin-p$n-a1" 2>/dev/null; }
  until_true 10 gone || fail "the command for $alias left its engine or shells running: $cmd"
done

# With nothing open and nothing left, it says so of each host.
again=$(XDG_DATA_HOME="$XDG_DATA_HOME" QUORRIN_TEST_HOST_DEADLINE=$room "$here/scripts/run.sh" stop 2>&1) || fail "a last run.sh stop failed: $again"
grep -qF "No ssh master of the app to a host is open." <<<"$again" || fail "a last stop says nothing of the masters: $again"
for alias in box box2; do
  grep -qF "nothing of the app runs on $alias" <<<"$again" || fail "a last stop says nothing of $alias: $again"
done

# Two hosts that stall: "stalled" sends its ssh banner and then nothing
# (asked over a connection of its own, whose ConnectTimeout is long past
# once the banner came), and "hung" runs every command as one that never
# ends (asked through its master). Each is said not to have answered within
# the stop's bound, and the stop goes on to the sandbox's own tmux server.
python3 -c '
import os, socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1])); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
held = []
while True:
    c, _ = s.accept(); c.sendall(b"SSH-2.0-OpenSSH_9.2\r\n"); held.append(c)' "$dir/stalled.port" &
sshd_pids+=($!)
disown $!
until_true 10 test -s "$dir/stalled.port" || fail "the stalled host's listener did not start"
printf 'Host stalled\n  HostName 127.0.0.1\n  Port %s\n  BatchMode yes\n' "$(cat "$dir/stalled.port")" >>"$dhome/.ssh/config"
sed -i 's/"hosts":\[/"hosts":[{"id":"h5","alias":"stalled","label":"Stalled","createdAt":1},/' "$sandbox/quorrin/apps/agents/agents.json"
host_up 3 hung "ForceCommand echo \$\$ >>$dir/hung.pids; exec sleep 600"
until_true 10 master_up hung || fail "no master to hung: $(cat "$dir/ssh.log" "$dir/sshd3.log")"
master[hung]=$(master_pid hung)
XDG_DATA_HOME="$sandbox" "$wsl" -d Quorrin -e tmux -L quorrin new-session -d -s qr-own "sleep 600" || fail "no tmux server in the distribution"
own_tmux=$(XDG_DATA_HOME="$sandbox" "$wsl" -d Quorrin -e tmux -L quorrin list-sessions -F '#{pid}' | head -n 1)
# The test's own bound, far above the stop's (two hosts of 20 s each): only
# a stop that waits on a host for ever meets it.
stalled=$(XDG_DATA_HOME="$XDG_DATA_HOME" timeout -k 5 200 "$here/scripts/run.sh" stop 2>&1) || fail "the stop with stalled hosts failed or did not end: $stalled"
for alias in stalled hung; do
  grep -qF "$alias did not answer within 20 s, so what of the app runs there is not known" <<<"$stalled" ||
    fail "$alias is not said to have not answered: $stalled"
done
grep -qF "stopping the tmux server \"quorrin\" (pid $own_tmux)" <<<"$stalled" || fail "the distribution's tmux server was not stopped: $stalled"
grep -qF "The sandbox's engine and agents are stopped." <<<"$stalled" || fail "the stop did not go on past the hosts: $stalled"
kill -0 "$own_tmux" 2>/dev/null && fail "the distribution's tmux server (pid $own_tmux) still runs"
kill -0 "${master[hung]}" 2>/dev/null && fail "the master to hung still runs"

printf '%s\n' "--- at the app's end:" "$ended" "--- run.sh stop:" "$out" "--- and the last:" "$again" "--- with stalled hosts:" "$stalled"
[ "$failed" -eq 0 ] && echo "run_stop_hosts_test: ok"
exit "$failed"
