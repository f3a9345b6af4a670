#!/usr/bin/env bash
# make run: starts the desktop app, quorrin, on a default sandbox under the
# user's data folder, and says where its window is: a Chromium window in
# app mode when a display is there, else the page's address (its window key
# stays in a file only this user can read, never on the terminal). The app
# is the release flavour (quorrin-nightly: agents.json moves into the
# engine's store). When it ends (Ctrl-C, or its window closed) its engine
# and the agents' harnesses and shells keep running; this script then says
# which, and how to stop them.
#
# scripts/run.sh engine: starts tillerd alone on its own sandbox, as before.
# scripts/run.sh stop: ends the app's ssh masters to its hosts, saying for
# each what keeps running there (its engine, harnesses and shells) and the
# command that stops it; then stops the sandbox's engine (its own
# retirement, which releases its agents) and the sandbox's tmux server (the
# terminal agents' shells), found by the pids they recorded, never by name.
set -euo pipefail
cd "$(dirname "$0")/.."

data_root="${XDG_DATA_HOME:-$HOME/.local/share}/quorrin"
sandbox="$data_root/sandbox"

# The sandbox's own Linux distribution, "Quorrin": to the wsl.exe stand-in
# a distribution is a folder. The app's engine and its terminal agents run
# in it. The stand-ins for the Windows programs the app runs come first on
# PATH.
distro_prepare() {
  mkdir -p "$sandbox"
  chmod 700 "$sandbox"
  export XDG_DATA_HOME="$sandbox"
  mkdir -p "$sandbox/quorrin/wsl-standin/Quorrin"
  # Windows' local application data: the distribution's disk folder,
  # creation record and create lock go there, inside the sandbox.
  export LOCALAPPDATA="$sandbox/local"
  export PATH="$PWD/build/dev/standins:$PATH"
}

# The engine folder inside the distribution, as the app computes it for a
# release build: the distribution's data home, then quorrin/engines/channels.
distro_engine_dir() {
  wsl.exe -d Quorrin -e bash -c 'd="${XDG_DATA_HOME:-}"; d="${d%"${d##*[![:space:]]}"}"; d="${d#"${d%%[![:space:]]*}"}"
    while [ "${d%/}" != "$d" ]; do d="${d%/}"; done
    if [ -z "$d" ]; then h="$HOME"; while [ "${h%/}" != "$h" ]; do h="${h%/}"; done; d="$h/.local/share"; fi
    printf "%s\n%s\n" "$d/quorrin/engines/channels" "${HOME%/}/.cache/quorrin/tillerd-history"'
}

# An engine the app installed from an earlier build keeps its port (the
# build number does not move between dev builds): when the built engine
# differs from the installed one, that engine's session is ended and its
# record dropped, so the app installs and launches the new build.
engine_refresh_after_rebuild() {
  local engine_dir="$1"
  [ -f "$engine_dir/current.json" ] || return 0
  local file
  file=$(sed -n 's/.*"file":"\([^"]*\)".*/\1/p' "$engine_dir/current.json")
  if [ -n "$file" ] && cmp -s build/dev/engine/tillerd "$engine_dir/bin/$file"; then return 0; fi
  wsl.exe -d Quorrin -e tmux -L quorrin kill-session -t =qr-eng-3044 2>/dev/null || true
  wsl.exe -d Quorrin -e tmux -L quorrin kill-session -t =qr-eng-3045 2>/dev/null || true
  rm -f "$engine_dir/current.json"
  # Until the old engine has let go of its port (5 s at most).
  local i
  for i in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/3044) 2>/dev/null || break
    sleep 0.1
  done
}

run_engine() {
  # Starts the app's own engine in the sandbox's distribution on 3044, where
  # the app finds it (and then launches none): its engine directory and token
  # file are the ones the app uses (the token made once, mode 0600). Prints
  # where they are, never the token itself. The engine's log lines go to
  # this terminal; Ctrl-C (SIGINT) retires it.
  distro_prepare
  local bin="$PWD/build/dev/engine/tillerd"
  local dirs engine_dir cache_dir
  dirs=$(distro_engine_dir)
  engine_dir=$(printf '%s\n' "$dirs" | sed -n 1p)
  cache_dir=$(printf '%s\n' "$dirs" | sed -n 2p)
  local token_file="$engine_dir/tillerd-token"
  local port=3044

  mkdir -p "$engine_dir/bin" "$engine_dir/store" "$engine_dir/logs" "$cache_dir"
  if [ ! -s "$token_file" ]; then
    local token
    token=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    # noclobber: a token file that appeared meanwhile is kept as it is.
    (umask 077 && set -C && printf '%s\n' "$token" > "$token_file") 2>/dev/null || true
    unset token
  fi
  chmod 600 "$token_file"

  echo "tillerd (the app's engine, in the sandbox's distribution)"
  echo "  engine dir: $engine_dir"
  echo "  port:       $port (http://127.0.0.1:$port/health, ws://127.0.0.1:$port/ws)"
  echo "  token file: $token_file"

  unset QUORRIN_TILLERD_TOKEN
  exec wsl.exe -d Quorrin -e env QUORRIN_TILLERD_TOKEN_FILE="$token_file" QUORRIN_TILLERD_FLAVOR=channels \
    QUORRIN_TILLERD_CACHE_DIR="$cache_dir" "$bin" --port "$port" --engine-dir "$engine_dir" --owner-claims
}

# The engine's pid on `port`: the process of its tmux session, the app's
# engine session "qr-eng-<port>" on the distribution's tmux server (the
# session's command execs the engine). Empty when there is none.
engine_pid() {
  wsl.exe -d Quorrin -e tmux -L quorrin list-panes -s -t "=qr-eng-$1" -F '#{pane_pid}' 2>/dev/null | sed -n 1p || true
}

# The pid of the distribution's tmux server "quorrin", as it reports it.
tmux_server_pid() {
  wsl.exe -d Quorrin -e tmux -L quorrin list-sessions -F '#{pid}' 2>/dev/null | sed -n 1p || true
}

# Waits until process $1 is gone, at most $2 seconds; false if it is not.
gone_within() {
  local i
  for i in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}

# The app's ssh masters to its hosts: the sockets in its private socket
# folder of the distribution ("quorrin-<uid>" under $XDG_RUNTIME_DIR, $TMPDIR
# or /tmp, then the first 12 hexadecimal digits of the SHA-256 of the
# distribution's HOME, as plugin/transport/host_wsl picks it), only when that
# folder is this user's; one line per master: "<socket> <pid>". The host's
# forwarded engine sockets (tillerd-*.sock) are no masters.
ssh_masters() {
  wsl.exe -d Quorrin -e bash -c 'u=$(id -u); tag=$(printf %s "$HOME" | sha256sum | cut -c1-12)
    for b in "${XDG_RUNTIME_DIR:-}" "${TMPDIR:-}" /tmp; do
      while [ "${b%/}" != "$b" ]; do b="${b%/}"; done
      case "$b" in /*) ;; *) continue ;; esac
      d="$b/quorrin-$u/$tag"
      [ -d "$d" ] && [ ! -L "$d" ] && [ -O "$d" ] || continue
      for s in "$d"/*; do
        [ -S "$s" ] || continue
        case "${s##*/}" in tillerd-*.sock) continue ;; esac
        pid=$(ssh -O check -o "ControlPath=$s" quorrin-master 2>&1 | sed -n "s/.*(pid=\([0-9]*\)).*/\1/p")
        [ -n "$pid" ] && printf "%s %s
" "$s" "$pid"
      done
    done; true' 2>/dev/null || true
}

# A host's name as its master's socket says it: "<alias>.sock", else the
# socket itself (an alias that is no plain file name has a hashed name).
master_host() {
  local name="${1##*/}"
  case "$name" in *.sock) printf '%s' "${name%.sock}" ;; *) printf 'the host of %s' "$1" ;; esac
}

# The destination to give ssh for master $1: its alias when the socket
# names it (the master answers whatever is given).
master_dest() {
  local name="${1##*/}"
  case "$name" in *.sock) printf '%s' "${name%.sock}" ;; *) printf 'quorrin-master' ;; esac
}

# What keeps running on the host of master $1 (asked through it): its
# engine's pid and its harnesses, and the tmux sessions of its shells; then
# the command that stops them there.
host_report() {
  local sock="$1" host="$2" out engine harnesses shells
  out=$(wsl.exe -d Quorrin -e ssh -o "ControlPath=$sock" -o ControlMaster=no -o BatchMode=yes "$(master_dest "$sock")" \
    'e=$(tmux -L quorrin list-panes -a -F "#{session_name} #{pane_pid}" 2>/dev/null | sed -n "s/^quorrin-engine-[^ ]* //p" | head -n 1)
     echo "ENGINE $e"
     [ -n "$e" ] && echo "HARNESSES $(ps -o pid= --ppid "$e" 2>/dev/null | wc -l)"
     tmux -L quorrin list-sessions -F "#S" 2>/dev/null | grep -v "^quorrin-engine-" | sed "s/^/SHELL /"; true' 2>/dev/null) || true
  engine=$(printf '%s\n' "$out" | sed -n 's/^ENGINE \([0-9][0-9]*\)$/\1/p')
  harnesses=$(printf '%s\n' "$out" | sed -n 's/^HARNESSES *\([0-9]*\)$/\1/p')
  shells=$(printf '%s\n' "$out" | sed -n 's/^SHELL //p' | tr '\n' ' ')
  shells="${shells% }"
  if [ -z "$engine" ] && [ -z "$shells" ]; then
    echo "  nothing of the app runs on $host"
    return 0
  fi
  echo "  still running on $host:"
  [ -n "$engine" ] && echo "    tillerd, its engine: pid $engine, with ${harnesses:-0} harness process(es) of its chat agents"
  [ -n "$shells" ] && echo "    the tmux server \"quorrin\" with the terminal agents' shells: $shells"
  local stop="tmux -L quorrin kill-server"
  # SIGTERM is the engine's retirement: it releases its agents first.
  [ -n "$engine" ] && stop="kill -TERM $engine; sleep 2; $stop"
  echo "    to stop them there: ssh $host '$stop'"
}

# Ends the app's ssh masters, each after saying what keeps running on its
# host (the next app start reconnects, and resumes the host's agents).
hosts_stop() {
  local sock pid host any=0
  while read -r sock pid; do
    [ -n "$sock" ] || continue
    host=$(master_host "$sock")
    any=1
    echo "ending the ssh master to $host (pid $pid)"
    host_report "$sock" "$host"
    wsl.exe -d Quorrin -e ssh -O exit -o "ControlPath=$sock" "$(master_dest "$sock")" >/dev/null 2>&1 || true
    gone_within "$pid" 10 || { echo "the ssh master to $host (pid $pid) did not end" >&2; return 1; }
  done < <(ssh_masters)
  [ "$any" -eq 1 ] || echo "No ssh master of the app to a host is open."
  return 0
}

# What of the sandbox runs on once the app has ended.
sandbox_report() {
  local port pid any=0
  for port in 3044 3045; do
    pid=$(engine_pid "$port")
    [ -n "$pid" ] || continue
    [ "$any" -eq 1 ] || echo "Still running in the sandbox's distribution:"
    any=1
    echo "  tillerd, the app's engine: pid $pid, port $port (its chat agents' harnesses run under it)"
  done
  pid=$(tmux_server_pid)
  if [ -n "$pid" ]; then
    [ "$any" -eq 1 ] || echo "Still running in the sandbox's distribution:"
    any=1
    echo "  the tmux server \"quorrin\": pid $pid (the terminal agents' shells)"
  fi
  local sock
  while read -r sock pid; do
    [ -n "$sock" ] || continue
    [ "$any" -eq 1 ] || echo "Still running in the sandbox's distribution:"
    any=1
    echo "  the ssh master to $(master_host "$sock"): pid $pid (its host's engine and agents keep running there)"
  done < <(ssh_masters)
  if [ "$any" -eq 1 ]; then
    echo "To stop the sandbox's engine and its agents: scripts/run.sh stop"
  else
    echo "Nothing of the sandbox keeps running."
  fi
}

run_stop() {
  distro_prepare
  local port pid
  # The hosts first: what runs there is asked through their masters.
  hosts_stop || return 1
  for port in 3044 3045; do
    pid=$(engine_pid "$port")
    [ -n "$pid" ] || continue
    # SIGTERM is the engine's retire-now: it releases every agent, then
    # ends; a second SIGTERM stops it at once.
    echo "stopping tillerd (pid $pid, port $port)"
    kill -TERM "$pid" 2>/dev/null || true
    if ! gone_within "$pid" 30; then
      kill -TERM "$pid" 2>/dev/null || true
      gone_within "$pid" 10 || { echo "tillerd (pid $pid) did not stop" >&2; return 1; }
    fi
  done
  pid=$(tmux_server_pid)
  if [ -n "$pid" ]; then
    # kill-server is the server's own shutdown request: it hangs up every
    # pane's shell, then exits.
    echo "stopping the tmux server \"quorrin\" (pid $pid)"
    wsl.exe -d Quorrin -e tmux -L quorrin kill-server 2>/dev/null || true
    gone_within "$pid" 10 || { echo "the tmux server (pid $pid) did not stop" >&2; return 1; }
  fi
  echo "The sandbox's engine and agents are stopped."
}

run_app() {
  local bin=build/dev/app/quorrin-nightly
  # The app keeps its folders (shell config folder, app config folder, the
  # browser window's profile) under the sandbox, not in the user's own.
  local runtime="${XDG_RUNTIME_DIR:-/tmp/quorrin-$(id -u)}"
  distro_prepare
  local engine_dir
  engine_dir=$(distro_engine_dir | sed -n 1p)
  engine_refresh_after_rebuild "$engine_dir"

  echo "quorrin"
  echo "  sandbox:  $sandbox"
  echo "  log file: $sandbox/com.quorrin.nightly/logs/vuvudazid.log"
  echo "  settings: $sandbox/quorrin/vuvudazid.json"
  echo "  engine:   $engine_dir (port 3044, in the distribution $sandbox/quorrin/wsl-standin/Quorrin)"
  echo "  window:   $runtime/com.quorrin.nightly-window-url (the page's address with its window key)"
  echo "  engine alone: scripts/run.sh engine"
  echo "  stop the engine and agents after the app: scripts/run.sh stop"
  # The app installs its shipped engine (build/dev/app/tillerd/...) into the
  # distribution and starts it there, unless one of its own already answers.
  # The app runs beside this script, which waits for it: Ctrl-C reaches
  # both (one process group) and is passed on too, and a TERM or HUP sent
  # to the script goes to the app, so the app never outlives the script.
  # Its standard input stays the terminal's.
  local rc=0 app
  "$bin" "$@" 0<&0 &
  app=$!
  trap 'kill -INT "$app" 2>/dev/null || true' INT
  trap 'kill -TERM "$app" 2>/dev/null || true' TERM HUP
  while kill -0 "$app" 2>/dev/null; do wait "$app" || true; done
  wait "$app" || rc=$?
  trap - INT TERM HUP
  echo
  echo "quorrin has ended (exit status $rc)."
  sandbox_report
  return "$rc"
}

case "${1:-app}" in
  engine) shift; run_engine "$@" ;;
  stop) run_stop ;;
  app) [ $# -gt 0 ] && shift; run_app "$@" ;;
  *) run_app "$@" ;;
esac
