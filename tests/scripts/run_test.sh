#!/usr/bin/env bash
# `make run`'s script against the real build: scripts/run.sh starts the
# release flavour of the app on a sandbox of the test's own, laid out as an
# earlier `make run` laid it out (the distribution's folder without the
# app's marker), which it takes over: the app installs and starts its engine
# there under its keeper task (the PowerShell stand-in's) and moves
# agents.json into the engine's store. Ctrl-C ends the app, and the script
# says what keeps running and how to stop it; the engine, killed while the
# app is closed, is started again by the keeper; `scripts/run.sh stop` then
# stops the keeper's run, that engine and the sandbox's tmux server. It
# checks make run's default ports (3044, 3045), so it runs in a network
# namespace of its own: there those ports are the test's alone, and no other
# program or copy of the suite can hold them.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tree="${QUORRIN_TEST_BUILD_DIR:-}"
if [ -z "$tree" ] || [ ! -x "$tree/app/quorrin-nightly" ]; then
  echo "FAIL: QUORRIN_TEST_BUILD_DIR names no build tree with the app (run the test through ctest)" >&2
  exit 1
fi
if [ -z "${QUORRIN_RUN_TEST_NETNS:-}" ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "SKIP: no network namespace for the fixed engine ports"
    exit 77
  fi
  exec unshare --net env QUORRIN_RUN_TEST_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

dir=$(mktemp -d)
run_pid=""
run_start=""
# A process's start time, in clock ticks since boot ("" once it is gone).
started_at() { awk '{ sub(/^.*\) /, ""); print $20 }' "/proc/$1/stat" 2>/dev/null; }
# Whatever the test leaves, however it ends: the script's process group
# (while its leader is still the script this test started: a pid that ended
# is soon another process's), then every process of the sandbox's
# distribution (the stand-in's --terminate ends those whose environment
# names its folder).
cleanup() {
  [ -n "$run_pid" ] && [ "$(started_at "$run_pid")" = "$run_start" ] && kill -KILL -- "-$run_pid" 2>/dev/null
  XDG_DATA_HOME="$dir/data/quorrin/sandbox" "$tree/standins/wsl.exe" --terminate Quorrin >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
. "$here/tests/scripts/lib.sh"

# Its temporary files too (the app's elevated runs' scripts among them) in
# the test's folder, not the machine's /tmp.
export XDG_DATA_HOME="$dir/data" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp"
unset DISPLAY WAYLAND_DISPLAY QUORRIN_PORT_BASE
mkdir -p "$XDG_DATA_HOME" "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
sandbox="$XDG_DATA_HOME/quorrin/sandbox"
log="$sandbox/com.quorrin.nightly/logs/vuvudazid.log"
mkdir -p "$sandbox/quorrin/apps/agents"
cp "$here/plugin/vuvudazid/testdata/agents.json" "$sandbox/quorrin/apps/agents/agents.json"
# An earlier make run's distribution: its folder, no marker of the app.
distro="$sandbox/quorrin/wsl-standin/Quorrin"
# (the home the stand-in made in it when that run ran its first command).
mkdir -p "$distro/home/quorrin"

# Job control: the script gets a process group of its own, as a terminal's
# foreground job has, and Ctrl-C is a SIGINT to that group.
set -m
"$here/scripts/run.sh" >"$dir/out" 2>&1 &
run_pid=$!
run_start=$(started_at "$run_pid")
set +m

in_log() { grep -q -- "$1" "$log" 2>/dev/null; }
until_true 120 in_log "store.backend kind=engine reason=cutover" ||
  fail "the app did not move agents.json into its engine's store: $(cat "$log" 2>/dev/null | tail -40)"
in_log "store.cutover decision=stayFile reason=cutoverNotEnabled" && fail "the app ran the development store decision"
health() { curl -s --max-time 2 http://127.0.0.1:3044/health; }
health | grep -q '"status":"ok"' || fail "the engine does not answer on 3044"
grep -q "took over the distribution an earlier make run laid out" "$dir/out" || fail "run.sh did not say it took the distribution over: $(cat "$dir/out")"
[ -f "$distro/etc/quorrin/distro.json" ] || fail "the taken-over distribution has no marker"
# The keeper task keeps the engine: registered through the PowerShell
# stand-in, its hold script running.
task="$sandbox/powershell/tasks/Quorrin/Engine-channels"
keeper_runs() { [ -f "$task" ] && grep -q '^pid=[0-9]' "$task"; }
until_true 60 keeper_runs || fail "no keeper task runs: $(tail -40 "$log")"
in_log "keeper.task op=register mode=startup outcome=ok" || fail "the keeper task was not registered: $(grep keeper "$log")"
# The page answers on the address the app published.
url=$(cat "$XDG_RUNTIME_DIR/com.quorrin.nightly-window-url" 2>/dev/null)
origin=${url%%/#*}
origin=${origin%/}
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$origin/")
[ "$code" = 200 ] || fail "the page at $origin/ answered $code"

kill -INT -- "-$run_pid"
wait "$run_pid"
rc=$?
run_pid=""
out=$(cat "$dir/out")
[ "$rc" -eq 0 ] || fail "run.sh ended with $rc after Ctrl-C: $out"
grep -q "quorrin has ended" <<<"$out" || fail "no word of the app's end: $out"
engine=$(sed -n 's/.*the app.s engine: pid \([0-9]*\), port 3044.*/\1/p' <<<"$out")
tmux_server=$(sed -n 's/.*tmux server "quorrin": pid \([0-9]*\).*/\1/p' <<<"$out")
[ -n "$engine" ] && kill -0 "$engine" 2>/dev/null || fail "the exit message names no running engine: $out"
# The keeper runs the engine outside tmux: a tmux server is there only
# when something of the app's made one, and then it must be named rightly.
[ -z "$tmux_server" ] || kill -0 "$tmux_server" 2>/dev/null || fail "the exit message names a tmux server that does not run: $out"
grep -q "To stop the sandbox's engine and its agents: scripts/run.sh stop" <<<"$out" || fail "no stop command named: $out"
hold=$(sed -n 's/.*the keeper task "Engine-channels": its hold script, pid \([0-9]*\).*/\1/p' <<<"$out")
[ -n "$hold" ] && kill -0 "$hold" 2>/dev/null || fail "the exit message names no running keeper: $out"
health | grep -q '"status":"ok"' || fail "the engine did not keep running after the app"

# The engine killed while the app is closed: the keeper starts it again.
kill -KILL "$engine" 2>/dev/null
dead() { ! kill -0 "$engine" 2>/dev/null; }
until_true 10 dead || fail "the engine $engine did not end"
back() { health | grep -q '"status":"ok"'; }
until_true 60 back || fail "the keeper did not start the engine again: $(tail -20 "$sandbox/quorrin/engines/channels/logs/keeper-hold.log" 2>/dev/null)"
engine=$(ss -Hltnp 'sport = :3044' | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2)
[ -n "$engine" ] || fail "no engine listens on 3044 after the keeper's restart"

stop_out=$("$here/scripts/run.sh" stop 2>&1) || fail "run.sh stop failed: $stop_out"
grep -q "stopping the keeper task \"Engine-channels\"" <<<"$stop_out" || fail "run.sh stop did not stop the keeper: $stop_out"
for p in $hold $engine $tmux_server; do kill -0 "$p" 2>/dev/null && fail "pid $p still runs after run.sh stop: $stop_out"; done
health >/dev/null && fail "the engine still answers after run.sh stop"
# A second stop finds nothing to stop and says so.
again=$("$here/scripts/run.sh" stop 2>&1) || fail "a second run.sh stop failed: $again"
grep -q "stopping" <<<"$again" && fail "a second stop found something to stop: $again"

printf '%s\n' "--- what run.sh said at the end:" "$out" "--- run.sh stop:" "$stop_out"
[ "$failed" -eq 0 ] && echo "run_test: ok"
exit "$failed"
