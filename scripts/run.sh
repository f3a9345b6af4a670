#!/usr/bin/env bash
# Starts tillerd on the default sandbox under the user's data folder: its
# engine directory, a token file made once (mode 0600) and a loopback port.
# Prints where they are, never the token itself. The engine's log lines go
# to this terminal; Ctrl-C (SIGINT) retires it.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/dev/engine/tillerd
engine_dir="${XDG_DATA_HOME:-$HOME/.local/share}/quorrin/engine"
token_file="$engine_dir/tillerd-token"
port="${QUORRIN_RUN_PORT:-47811}"

mkdir -p "$engine_dir"
chmod 700 "$engine_dir"
if [ ! -e "$token_file" ]; then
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
