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
# scripts/run.sh stop: stops the sandbox's engine (its own retirement, which
# releases its agents) and then the sandbox's tmux server (the terminal
# agents' shells), found by the pids they recorded there, never by name.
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
  if [ "$any" -eq 1 ]; then
    echo "To stop the sandbox's engine and its agents: scripts/run.sh stop"
  else
    echo "Nothing of the sandbox keeps running."
  fi
}

run_stop() {
  distro_prepare
  local port pid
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
