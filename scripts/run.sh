#!/usr/bin/env bash
# make run: starts the desktop app, quorrin, on a default sandbox under the
# user's data folder, and says where its window is: a Chromium window in
# app mode when a display is there, else the page's address (its window key
# stays in a file only this user can read, never on the terminal).
#
# scripts/run.sh engine: starts tillerd alone on its own sandbox, as before.
set -euo pipefail
cd "$(dirname "$0")/.."

data_root="${XDG_DATA_HOME:-$HOME/.local/share}/quorrin"

run_engine() {
  # Starts tillerd on the default sandbox under the user's data folder: its
  # engine directory, a token file made once (mode 0600) and a loopback port.
  # Prints where they are, never the token itself. The engine's log lines go
  # to this terminal; Ctrl-C (SIGINT) retires it.
  local bin=build/dev/engine/tillerd
  local engine_dir="$data_root/engine"
  local token_file="$engine_dir/tillerd-token"
  local port="${QUORRIN_RUN_PORT:-47811}"

  mkdir -p "$engine_dir"
  chmod 700 "$engine_dir"
  if [ ! -e "$token_file" ]; then
    local token
    token=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    # noclobber: a token file that appeared meanwhile is kept as it is.
    (umask 077 && set -C && printf '%s\n' "$token" > "$token_file") 2>/dev/null || true
    unset token
  fi
  chmod 600 "$token_file"

  echo "tillerd"
  echo "  engine dir: $engine_dir"
  echo "  port:       $port (http://127.0.0.1:$port/health, ws://127.0.0.1:$port/ws)"
  echo "  token file: $token_file"

  export QUORRIN_TILLERD_TOKEN_FILE="$token_file"
  unset QUORRIN_TILLERD_TOKEN
  # This folder's name gives the engine no family of its own: it is a
  # development build's sandbox.
  export QUORRIN_TILLERD_FLAVOR="${QUORRIN_TILLERD_FLAVOR:-dev}"
  exec "$bin" serve --port "$port" --engine-dir "$engine_dir"
}

run_app() {
  local bin=build/dev/app/quorrin
  # The app keeps its folders (shell config folder, app config folder, the
  # browser window's profile) under the sandbox, not in the user's own.
  local sandbox="$data_root/sandbox"
  mkdir -p "$sandbox"
  chmod 700 "$sandbox"
  local runtime="${XDG_RUNTIME_DIR:-/tmp/quorrin-$(id -u)}"

  echo "quorrin"
  echo "  sandbox:  $sandbox"
  echo "  log file: $sandbox/com.quorrin.nightly/logs/vuvudazid.log"
  echo "  settings: $sandbox/quorrin/vuvudazid.json"
  echo "  window:   $runtime/com.quorrin.nightly-window-url (the page's address with its window key)"
  echo "  engine alone: scripts/run.sh engine"
  export XDG_DATA_HOME="$sandbox"
  # The sandbox's own Linux distribution: to the wsl.exe stand-in a
  # distribution is a folder, and the app's terminal agents run in its tmux.
  # The app does not make it itself (distribution creation is not built).
  mkdir -p "$sandbox/quorrin/wsl-standin/Quorrin"
  # The engine the app starts is the one built beside it, unless one is
  # named; the stand-ins for the Windows programs it runs come first on PATH.
  export QUORRIN_TILLERD_BIN="${QUORRIN_TILLERD_BIN:-$PWD/build/dev/engine/tillerd}"
  export PATH="$PWD/build/dev/standins:$PATH"
  exec "$bin" "$@"
}

case "${1:-app}" in
  engine) shift; run_engine "$@" ;;
  app) [ $# -gt 0 ] && shift; run_app "$@" ;;
  *) run_app "$@" ;;
esac
