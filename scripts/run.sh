#!/usr/bin/env bash
# make run: starts the desktop app, quorrin, on a default sandbox under the
# user's data folder, and says where its window is: a Chromium window in
# app mode when a display is there, else the page's address (its window key
# stays in a file only this user can read, never on the terminal). The app
# is the release flavour (quorrin-nightly: agents.json moves into the
# engine's store). The app makes its own Linux distribution on its first
# start (its "Set up This PC" checklist), and registers its keeper task
# through the PowerShell stand-in. When it ends (Ctrl-C, or its window
# closed) its engine, kept by that task, and the agents' harnesses and
# shells keep running; this script then says which, and how to stop them.
#
# ENGINE_PORT (make run ENGINE_PORT=4044) moves the app's engine from 3044
# (and 3045, its second slot) to that port and the next one, for a machine
# where another sandbox holds 3044.
#
# scripts/run.sh engine: starts tillerd alone on its own sandbox, as before.
# scripts/run.sh stop: ends the app's ssh masters to its hosts, saying for
# each what keeps running there (its engine, harnesses and shells) and the
# command that stops it, and asks the same of every other host the app's
# document holds over a connection of its own; then stops the keeper task's run, the sandbox's
# engine (its own retirement, which releases its agents) and the sandbox's
# tmux server (the terminal agents' shells), found by the pids they
# recorded or the port they listen on, never by name.
set -euo pipefail
cd "$(dirname "$0")/.."

data_root="${XDG_DATA_HOME:-$HOME/.local/share}/quorrin"
sandbox="$data_root/sandbox"
# The build tree whose programs run: the dev tree, or the tree a test names.
tree="${QUORRIN_TEST_BUILD_DIR:-$PWD/build/dev}"
distro_dir="$sandbox/quorrin/wsl-standin/Quorrin"
ps_root="$sandbox/powershell"
task_name="Engine-channels"

# The app's two engine ports: ENGINE_PORT and the next one, else those a
# test gave the app (QUORRIN_TEST_ENGINE_PORTS), else 3044 and 3045. The
# app is given them the same way.
engine_ports_pick() {
  if [ -n "${ENGINE_PORT:-}" ]; then
    case "$ENGINE_PORT" in *[!0-9]*) echo "ENGINE_PORT must be a port number, not '$ENGINE_PORT'" >&2; exit 2 ;; esac
    if [ "$ENGINE_PORT" -lt 1024 ] || [ "$ENGINE_PORT" -gt 65534 ]; then
      echo "ENGINE_PORT must lie between 1024 and 65534, not $ENGINE_PORT" >&2
      exit 2
    fi
    port1=$((10#$ENGINE_PORT))
    port2=$((port1 + 1))
    export QUORRIN_TEST_ENGINE_PORTS="$port1,$port2"
  elif [[ "${QUORRIN_TEST_ENGINE_PORTS:-}" =~ ^([0-9]+),([0-9]+)$ ]]; then
    port1=${BASH_REMATCH[1]}
    port2=${BASH_REMATCH[2]}
  else
    port1=3044
    port2=3045
  fi
}
engine_ports_pick

# Every port the sandbox's engine may listen on: those picked now, and those
# the app was last given (a `make run ENGINE_PORT=...` that a later
# `scripts/run.sh stop` without it must still find).
ports_record="$sandbox/engine-ports"
engine_ports_all() {
  { echo "$port1"; echo "$port2"; [ -f "$ports_record" ] && tr ' ' '\n' <"$ports_record"; } | grep -x '[0-9][0-9]*' | awk '!seen[$0]++'
}

# The sandbox's own Linux distribution, "Quorrin": to the wsl.exe stand-in
# a distribution is a folder, which the app makes itself (its checklist's
# "Quorrin engine" step). The app's engine and its terminal agents run in it.
# The stand-ins for the Windows programs the app runs come first on PATH:
# wsl.exe, and PowerShell with its scheduled tasks in the sandbox (the
# keeper task that keeps the engine running without the app).
distro_prepare() {
  mkdir -p "$sandbox"
  chmod 700 "$sandbox"
  export XDG_DATA_HOME="$sandbox"
  # Windows' local application data: the distribution's disk folder,
  # creation record and create lock go there, inside the sandbox.
  export LOCALAPPDATA="$sandbox/local"
  export QUORRIN_POWERSHELL_STANDIN_ROOT="$ps_root"
  mkdir -p "$LOCALAPPDATA" "$ps_root"
  export PATH="$tree/standins:$tree/standins/powershell:$PATH"
  distro_take_over
  distro_one_home
}

# Why $1 is no real folder of this user's (a link, no folder, another
# user's); nothing when it is one.
not_own_folder() {
  if [ -L "$1" ]; then echo "it is a link"
  elif [ ! -d "$1" ]; then echo "it is not a folder"
  elif [ ! -O "$1" ]; then echo "another user owns it"
  fi
}

# Why the distribution's place, or its etc or etc/quorrin (where the app's
# marker and notes go), is no real folder of this user's at that very place
# inside the sandbox; nothing when all are.
distro_place_refusal() {
  local why sub
  why=$(not_own_folder "$distro_dir")
  if [ -z "$why" ] && [ "$(cd -P "$distro_dir" && pwd)" != "$(cd -P "$sandbox" && pwd)/quorrin/wsl-standin/Quorrin" ]; then
    why="it is reached through a link"
  fi
  [ -z "$why" ] || { echo "$why"; return 0; }
  for sub in etc etc/quorrin; do
    [ -e "$distro_dir/$sub" ] || [ -L "$distro_dir/$sub" ] || continue
    why=$(not_own_folder "$distro_dir/$sub")
    [ -z "$why" ] || { echo "its $sub: $why"; return 0; }
  done
}

# Enters the distribution's folder and then each folder named below it
# (made when missing) one by one, each with `cd -P` and found at its very
# place inside the sandbox, so what the caller then writes by relative names
# lands in the folders that were judged, whatever is swapped for a link
# meanwhile. Run it in a subshell; it says why and fails when a folder is
# not where it should be.
distro_enter() {
  local place rel="" sub
  place="$(cd -P "$sandbox" && pwd -P)/quorrin/wsl-standin/Quorrin"
  cd -P "$distro_dir" 2>/dev/null && [ "$(pwd -P)" = "$place" ] || { echo "it is reached through a link"; return 1; }
  for sub in "$@"; do
    place="$place/$sub" rel="${rel:+$rel/}$sub"
    [ -d "$sub" ] || mkdir "$sub" 2>/dev/null || { echo "its $rel could not be made"; return 1; }
    cd -P "$sub" 2>/dev/null && [ "$(pwd -P)" = "$place" ] || { echo "its $rel: it is a link"; return 1; }
  done
}

# The distribution's etc/quorrin, where the marker and the notes go.
distro_etc_enter() { distro_enter etc quorrin; }

# An earlier make run laid the distribution's folder out itself, without
# the marker the app's creation leaves: the app took it for a foreign one.
# Such a folder (never made from the stand-in's image, no marker, no
# creation of the app under way) gets the marker and stays the app's
# distribution as it is, never made again, but only when it holds nothing
# but what make run and the stand-ins lay out there (the users' homes, the
# stand-in's own folders) and shows a trace of an earlier run: a home the
# stand-in made, or the engine the app installed into the sandbox. Any
# other folder there is someone's own: it is left unstamped and untouched,
# and this says so.
distro_take_over() {
  [ -e "$distro_dir" ] || [ -L "$distro_dir" ] || return 0
  [ -e "$distro_dir/.standin-image" ] && return 0
  [ -e "$distro_dir/etc/quorrin/distro.json" ] && return 0
  [ -e "$LOCALAPPDATA/quorrin/wsl/Quorrin.creating" ] && return 0
  # Only a real folder of this user's own, at that very place inside the
  # sandbox: a link (to anywhere) or a folder another user owns is never
  # written into, nor is one whose etc or etc/quorrin, where the marker
  # goes, is such a thing.
  local why entry name others=() trace=0
  why=$(distro_place_refusal)
  if [ -z "$why" ]; then
    for entry in "$distro_dir"/* "$distro_dir"/.[!.]* "$distro_dir"/..?*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      name=${entry##*/}
      case "$name" in
        home | root | tmp | etc | usr | .work) [ -d "$entry" ] && [ ! -L "$entry" ] || others+=("$name") ;;
        *) others+=("$name") ;;
      esac
    done
    [ -d "$distro_dir/home" ] && [ ! -L "$distro_dir/home" ] && trace=1
    [ -d "$sandbox/quorrin/engines/channels" ] && trace=1
    if [ "${#others[@]}" -gt 0 ]; then why="it holds what no make run laid out: ${others[*]}"
    elif [ "$trace" -eq 0 ]; then why="it shows no trace of an earlier make run"
    fi
  fi
  if [ -n "$why" ]; then
    echo "not taking over the folder at the distribution's place, $distro_dir: $why." \
      "It is left as it is; the app takes it for a distribution it did not make (move it away to let the app make its own)."
    return 0
  fi
  # The provisioning revision this app writes (its creation's marker), by
  # names relative to etc/quorrin as entered (the checks above may be raced).
  # A link left at the temporary name is removed, not written through.
  if ! why=$(
    distro_etc_enter || exit 1
    rm -f distro.json.tmp
    (set -C && printf '{"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":%s,"image":"Ubuntu-24.04"}' \
      "$(date +%s%3N)" >distro.json.tmp) && mv -T distro.json.tmp distro.json || { echo "its marker could not be written"; exit 1; }
  ); then
    echo "not taking over the folder at the distribution's place, $distro_dir: $why." \
      "It is left as it is; the app takes it for a distribution it did not make (move it away to let the app make its own)."
    return 0
  fi
  echo "took over the distribution an earlier make run laid out: $distro_dir"
}

# A distribution make run took over runs every command as this user, as one
# the app makes runs them as its own account, and has one home, its default
# user's, where the terminals, the app and its agents keep their files
# (Claude Code's transcripts among them). The keeper task's `wsl.exe -u`
# gives this user's name, so that name's home there (root's, for root) is a
# link to that home: what an earlier run left in it is merged into the home
# first (a file the home has already stays as it is) and the folder put
# aside, never deleted. Its root then holds no transcripts for the app to
# move, and the distribution says so. Done at every run, in a real folder of
# this user's bearing the app's marker and not made from the image (the app
# makes those itself, one account and one home each).
distro_one_home() {
  [ -d "$distro_dir" ] && [ ! -L "$distro_dir" ] && [ -O "$distro_dir" ] || return 0
  [ -e "$distro_dir/.standin-image" ] && return 0
  [ -f "$distro_dir/etc/quorrin/distro.json" ] || return 0
  local user=quorrin me own target why
  # Its etc/quorrin, where the note below goes, at that very place too.
  why=$(distro_place_refusal)
  if [ -n "$why" ]; then
    echo "the distribution $distro_dir is not made one home: $why. Nothing is written in it."
    return 0
  fi
  [ -f "$distro_dir/etc/default-user" ] && { read -r user <"$distro_dir/etc/default-user" || true; }
  case "$user" in '' | */* | . | ..) user=quorrin ;; esac
  me=$(id -un)
  if [ "$me" != "$user" ]; then
    if [ "$me" = root ]; then own="$distro_dir/root" target="home/$user"; else own="$distro_dir/home/$me" target="$user"; fi
    if [ -L "$distro_dir/home" ] || [ -L "$distro_dir/home/$user" ]; then
      echo "the distribution's home $distro_dir/home/$user is reached through a link: $own is left as it is."
      return 0
    fi
    # Each folder is entered as it was judged and worked on by relative
    # names from there: the home merged into, the folder holding $own (the
    # distribution's own root for root, its home folder otherwise) and $own
    # itself, so a link swapped in meanwhile is never written through.
    local parent=() name=$me
    [ "$me" = root ] || parent=(home)
    if ! why=$(
      why=$(distro_enter home "$user") || { echo "its home/$user: $why"; exit 1; }
      distro_enter "${parent[@]}" || exit 1
      here=$(pwd -P)
      if [ -L "$name" ]; then
        [ "$(readlink "$name")" = "$target" ] && exit 0
        echo "$own links elsewhere than the distribution's home $distro_dir/home/$user: it is left as it is."
        exit 0
      fi
      if [ -d "$name" ]; then
        (cd -P "$name" && [ "$(pwd -P)" = "$here/$name" ] && tar cf - .) |
          (distro_enter home "$user" >/dev/null && tar xf - --skip-old-files) || {
          echo "what $own holds could not be merged into $distro_dir/home/$user: it is left as it is."
          exit 0
        }
        mv -T "$name" "$name.moved-$(date +%s)"
      elif [ -e "$name" ]; then
        echo "$own is no folder: it is left as it is."
        exit 0
      fi
      ln -s "$target" "$name"
      echo "$own is now the distribution's one home, $distro_dir/home/$user"
    ); then
      echo "the distribution $distro_dir is not made one home: $why. $own is left as it is."
      return 0
    fi
    [ -z "$why" ] || echo "$why"
    case "$why" in *"is now the distribution's one home"*) ;; ?*) return 0 ;; esac
  fi
  # The note goes into etc/quorrin as entered; a link at its name is never
  # written through.
  local note="$distro_dir/etc/quorrin/root-transcripts-moved"
  if ! why=$(
    distro_etc_enter || exit 1
    if [ -L root-transcripts-moved ]; then
      echo "$note is a link: it is left as it is."
    elif [ ! -e root-transcripts-moved ]; then
      (set -C && : >root-transcripts-moved) 2>/dev/null || { echo "its note could not be written"; exit 1; }
    fi
  ); then
    echo "the distribution $distro_dir is not told its root's transcripts were seen to: $why."
  elif [ -n "$why" ]; then
    echo "$why"
  fi
}

# Whether the folder at the distribution's place is the app's: made from the
# stand-in's image, or bearing the app's marker. Nothing of this script runs
# in any other folder there.
distro_is_apps() {
  [ -e "$distro_dir/.standin-image" ] || [ -e "$distro_dir/etc/quorrin/distro.json" ]
}

# The engine folder inside the distribution, as the app computes it for a
# release build: the distribution's data home, then quorrin/engines/channels.
# Nothing when there is no distribution of the app's yet.
distro_engine_dir() {
  distro_is_apps || return 0
  wsl.exe -d Quorrin -e bash -c 'd="${XDG_DATA_HOME:-}"; d="${d%"${d##*[![:space:]]}"}"; d="${d#"${d%%[![:space:]]*}"}"
    while [ "${d%/}" != "$d" ]; do d="${d%/}"; done
    if [ -z "$d" ]; then h="$HOME"; while [ "${h%/}" != "$h" ]; do h="${h%/}"; done; d="$h/.local/share"; fi
    printf "%s\n%s\n" "$d/quorrin/engines/channels" "${HOME%/}/.cache/quorrin/tillerd-history"' 2>/dev/null || true
}

# A path of the distribution as this machine sees it: an installed
# distribution's /home and /root are folders of its own (a plain one's
# paths are this machine's).
host_path() {
  if [ -e "$distro_dir/.standin-image" ]; then
    case "$1" in /home/* | /root | /root/*) printf '%s%s' "$distro_dir" "$1"; return ;; esac
  fi
  printf '%s' "$1"
}

# An engine the app installed from an earlier build keeps its port (the
# build number does not move between dev builds): when the built engine
# differs from the installed one, the keeper task's run and that engine are
# ended and its record dropped, so the app installs and launches the new
# build.
engine_refresh_after_rebuild() {
  local engine_dir="$1" host_dir
  [ -n "$engine_dir" ] || return 0
  host_dir=$(host_path "$engine_dir")
  [ -f "$host_dir/current.json" ] || return 0
  local file
  file=$(sed -n 's/.*"file":"\([^"]*\)".*/\1/p' "$host_dir/current.json")
  if [ -n "$file" ] && cmp -s "$tree/engine/tillerd" "$host_dir/bin/$file"; then return 0; fi
  keeper_stop >/dev/null
  local port pid
  for port in $(engine_ports_all); do
    pid=$(engine_pid "$port" "$engine_dir")
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    gone_within "$pid" 30 || kill -KILL "$pid" 2>/dev/null || true
  done
  wsl.exe -d Quorrin -e tmux -L quorrin kill-session -t "=qr-eng-$port1" 2>/dev/null || true
  wsl.exe -d Quorrin -e tmux -L quorrin kill-session -t "=qr-eng-$port2" 2>/dev/null || true
  rm -f "$host_dir/current.json"
  # Until the old engine has let go of its port (5 s at most).
  local i
  for i in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port1") 2>/dev/null || break
    sleep 0.1
  done
}

run_engine() {
  # Starts the app's own engine in the sandbox's distribution on its first
  # port, where the app finds it (and then launches none): its engine
  # directory and token file are the ones the app uses (the token made once,
  # mode 0600). Prints where they are, never the token itself. The engine's
  # log lines go to this terminal; Ctrl-C (SIGINT) retires it.
  distro_prepare
  local bin="$tree/engine/tillerd"
  local dirs engine_dir cache_dir
  dirs=$(distro_engine_dir)
  engine_dir=$(printf '%s\n' "$dirs" | sed -n 1p)
  cache_dir=$(printf '%s\n' "$dirs" | sed -n 2p)
  if [ -z "$engine_dir" ]; then
    echo "The sandbox has no distribution yet: start the app (make run) and set up This PC first." >&2
    return 1
  fi
  local token_file="$engine_dir/tillerd-token" host_dir
  host_dir=$(host_path "$engine_dir")
  local port=$port1

  mkdir -p "$host_dir/bin" "$host_dir/store" "$host_dir/logs" "$(host_path "$cache_dir")"
  if [ ! -s "$host_dir/tillerd-token" ]; then
    local token
    token=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
    # noclobber: a token file that appeared meanwhile is kept as it is.
    (umask 077 && set -C && printf '%s\n' "$token" > "$host_dir/tillerd-token") 2>/dev/null || true
    unset token
  fi
  chmod 600 "$host_dir/tillerd-token"

  echo "tillerd (the app's engine, in the sandbox's distribution)"
  echo "  engine dir: $engine_dir"
  echo "  port:       $port (http://127.0.0.1:$port/health, ws://127.0.0.1:$port/ws)"
  echo "  token file: $token_file"

  unset QUORRIN_TILLERD_TOKEN
  exec wsl.exe -d Quorrin -e env QUORRIN_TILLERD_TOKEN_FILE="$token_file" QUORRIN_TILLERD_FLAVOR=channels \
    QUORRIN_TILLERD_CACHE_DIR="$cache_dir" "$bin" --port "$port" --engine-dir "$engine_dir" --owner-claims
}

# The pid of the sandbox's engine on loopback port $1, wherever it runs (in
# the app's tmux session "qr-eng-<port>", under the keeper task's hold
# script, or started by `scripts/run.sh engine`): the listener on that port,
# taken only when its command line names the engine folder $2. Empty when
# there is none.
engine_pid() {
  local port=$1 dir=$2 pid
  [ -n "$dir" ] || return 0
  for pid in $(ss -Hltnp "sport = :$port" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
    if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$dir"; then
      echo "$pid"
      return 0
    fi
  done
}

# The keeper task's running instance, as the PowerShell stand-in records
# it: its pid (the hold script, which restarts the engine when it ends).
keeper_pid() {
  local f="$ps_root/tasks/Quorrin/$task_name" pid
  [ -f "$f" ] || return 0
  pid=$(sed -n 's/^pid=\([0-9][0-9]*\)$/\1/p' "$f")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
  return 0
}

# Ends the keeper task's run as the app's own stop does (Stop-ScheduledTask
# through PowerShell), so nothing starts the engine again; the task stays
# registered and the next app start runs it again.
keeper_stop() {
  local pid
  pid=$(keeper_pid)
  [ -n "$pid" ] || return 0
  echo "stopping the keeper task \"$task_name\" (its hold script, pid $pid)"
  local script="Stop-ScheduledTask -TaskPath '\\Quorrin\\' -TaskName '$task_name' -ErrorAction SilentlyContinue"
  powershell.exe -NoProfile -NonInteractive -EncodedCommand \
    "$(printf '%s\n' "$script" | iconv -f UTF-8 -t UTF-16LE | base64 -w0)" </dev/null >/dev/null 2>&1 || true
  gone_within "$pid" 10 || { echo "the keeper task's hold script (pid $pid) did not stop" >&2; return 1; }
}

# The pid of the distribution's tmux server "quorrin", as it reports it.
tmux_server_pid() {
  distro_is_apps || return 0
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
  distro_is_apps || return 0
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
    done; true' </dev/null 2>/dev/null || true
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

# The aliases of the hosts the app's document holds, one a line, whichever
# of its two homes the app keeps it in: agents.json in the app's data
# folder, or the engine's store in the distribution. Only aliases that can
# stand in a command as they are (the app's own rule for a socket's name);
# any other is named on stderr as one to look at by hand.
document_host_aliases() {
  local files=() f engine_dir
  f="$sandbox/quorrin/apps/agents/agents.json"
  [ -f "$f" ] && files+=("$f")
  engine_dir=$(distro_engine_dir | sed -n 1p)
  if [ -n "$engine_dir" ]; then
    f="$(host_path "$engine_dir")/store/store.json"
    [ -f "$f" ] && files+=("$f")
  fi
  [ "${#files[@]}" -gt 0 ] || return 0
  command -v node >/dev/null 2>&1 || { echo "node is not installed: the app's hosts are not asked what runs there" >&2; return 0; }
  node -e '
    const fs = require("fs");
    const seen = new Set();
    for (const f of process.argv.slice(1)) {
      let d;
      try { d = JSON.parse(fs.readFileSync(f, "utf8")); } catch { continue; }
      for (const h of Array.isArray(d?.hosts) ? d.hosts : []) if (typeof h?.alias === "string") seen.add(h.alias);
      for (const e of Object.values(d?.store?.catalog?.hosts ?? {}))
        if (e && !e.deleted && typeof e.fields?.alias?.value === "string") seen.add(e.fields.alias.value);
    }
    for (const a of seen) {
      if (/^[A-Za-z0-9._@+,][A-Za-z0-9._@+,-]*$/.test(a) && a !== "." && a !== "..") console.log(a);
      else console.error(`the host ${JSON.stringify(a)} is not checked here: look at what runs there by hand`);
    }' "${files[@]}"
}

# The command, for the user's own terminal, that runs ssh to the host the
# distribution's ssh reaches as $1: the alias lives in the distribution's
# ssh config, so the command names what that config makes of it (host,
# port, user, its keys and known hosts as paths of this machine).
host_ssh_command() {
  local dest="$1" cfg home key known="" hostname="" port="" user="" opts=""
  cfg=$(wsl.exe -d Quorrin -e ssh -G "$dest" </dev/null 2>/dev/null) || cfg=""
  home=$(wsl.exe -d Quorrin -e sh -c 'printf %s "$HOME"' </dev/null 2>/dev/null) || home=""
  hostname=$(printf '%s\n' "$cfg" | sed -n 's/^hostname //p' | head -n 1)
  port=$(printf '%s\n' "$cfg" | sed -n 's/^port //p' | head -n 1)
  user=$(printf '%s\n' "$cfg" | sed -n 's/^user //p' | head -n 1)
  if [ -z "$hostname" ]; then
    printf 'ssh %s' "$dest"
    return 0
  fi
  while read -r key; do
    case "$key" in "~/"*) key="$home/${key#"~/"}" ;; esac
    key=$(host_path "$key")
    [ -f "$key" ] && opts="$opts -i $(printf '%q' "$key")"
  done < <(printf '%s\n' "$cfg" | sed -n 's/^identityfile //p')
  [ -n "$opts" ] && opts="$opts -o IdentitiesOnly=yes"
  known=$(printf '%s\n' "$cfg" | sed -n 's/^userknownhostsfile //p' | head -n 1)
  known=${known%% *}
  case "$known" in "~/"*) known="$home/${known#"~/"}" ;; esac
  if [ -n "$known" ]; then
    known=$(host_path "$known")
    [ -f "$known" ] && opts="$opts -o UserKnownHostsFile=$(printf '%q' "$known")"
  fi
  [ -n "$port" ] && [ "$port" != 22 ] && opts="-p $port$opts"
  [ -n "$opts" ] && opts="$opts "
  printf 'ssh %s%s' "$opts" "${user:+$user@}$hostname"
}

# The stop of what the app runs on a host whose engine's pid is not known:
# its engine (found as the pane of its tmux session), then the tmux server.
host_stop_any='e=$(tmux -L quorrin list-panes -a -F "#{session_name} #{pane_pid}" 2>/dev/null | sed -n "s/^quorrin-engine-[^ ]* //p" | head -n 1); [ -n "$e" ] && kill -TERM "$e"; sleep 2; tmux -L quorrin kill-server'

# The bound, in seconds, of one host's run as a whole (its connect, its
# key exchange and its command): a host that sends its banner and then
# nothing, or whose command hangs, must not hold up the stop of what runs
# here. ssh's ConnectTimeout bounds only the connect. A test whose hosts
# answer on a busy machine gives them room (QUORRIN_TEST_HOST_DEADLINE).
host_deadline=20
[[ "${QUORRIN_TEST_HOST_DEADLINE:-}" =~ ^[1-9][0-9]{0,3}$ ]] && host_deadline=$QUORRIN_TEST_HOST_DEADLINE

# What keeps running on host $1, reached by ssh as $2 with the ssh options
# that follow (through its master, or over a connection of its own): its
# engine's pid and its harnesses, and the tmux sessions of its shells; then
# the command that stops them there. A host that does not answer (within
# host_deadline) is said to, with the command that stops whatever runs
# there. Nothing here reads the caller's input.
host_report() {
  local host="$1" dest="$2" out engine harnesses shells rc=0
  shift 2
  # timeout runs ssh in a process group of its own and ends the whole group.
  out=$(timeout -k 2 "$host_deadline" wsl.exe -d Quorrin -e ssh -n "$@" "$dest" \
    'e=$(tmux -L quorrin list-panes -a -F "#{session_name} #{pane_pid}" 2>/dev/null | sed -n "s/^quorrin-engine-[^ ]* //p" | head -n 1)
     echo "ENGINE $e"
     [ -n "$e" ] && echo "HARNESSES $(ps -o pid= --ppid "$e" 2>/dev/null | wc -l)"
     tmux -L quorrin list-sessions -F "#S" 2>/dev/null | grep -v "^quorrin-engine-" | sed "s/^/SHELL /"; true' </dev/null 2>/dev/null) || rc=$?
  # A run cut short answered only in part: that is no answer either.
  local late=
  [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && late=" within $host_deadline s"
  if [ -n "$late" ] || ! printf '%s\n' "$out" | grep -q '^ENGINE'; then
    echo "  $host did not answer$late, so what of the app runs there is not known"
    echo "    to stop it there: $(host_ssh_command "$dest") '$host_stop_any'"
    return 0
  fi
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
  echo "    to stop them there: $(host_ssh_command "$dest") '$stop'"
}

# Ends the app's ssh masters, each after saying what keeps running on its
# host (the next app start reconnects, and resumes the host's agents); then
# asks every other host of the app's document, over a connection of its
# own, what still runs there: a host's engine and shells outlive its
# master. The lists are read whole first: nothing run for one of them
# reads them.
hosts_stop() {
  local sock pid host line dest
  local -a masters aliases
  local -A asked=()
  mapfile -t masters < <(ssh_masters)
  mapfile -t aliases < <(document_host_aliases)
  [ "${#masters[@]}" -eq 0 ] && echo "No ssh master of the app to a host is open."
  for line in "${masters[@]}"; do
    read -r sock pid <<<"$line"
    [ -n "$sock" ] || continue
    host=$(master_host "$sock")
    dest=$(master_dest "$sock")
    asked[$dest]=1
    echo "ending the ssh master to $host (pid $pid)"
    host_report "$host" "$dest" -o "ControlPath=$sock" -o ControlMaster=no -o BatchMode=yes
    wsl.exe -d Quorrin -e ssh -n -O exit -o "ControlPath=$sock" "$dest" </dev/null >/dev/null 2>&1 || true
    gone_within "$pid" 10 || { echo "the ssh master to $host (pid $pid) did not end" >&2; return 1; }
  done
  for dest in "${aliases[@]}"; do
    [ -n "$dest" ] && [ -z "${asked[$dest]:-}" ] || continue
    asked[$dest]=1
    echo "asking $dest, which has no ssh master of the app open, what still runs there"
    host_report "$dest" "$dest" -o ControlMaster=no -o ControlPath=none -o BatchMode=yes -o ConnectTimeout=10
  done
  return 0
}

# What of the sandbox runs on once the app has ended.
sandbox_report() {
  local engine_dir="$1" port pid any=0
  say_running() {
    [ "$any" -eq 1 ] || echo "Still running in the sandbox's distribution:"
    any=1
  }
  pid=$(keeper_pid)
  if [ -n "$pid" ]; then
    say_running
    echo "  the keeper task \"$task_name\": its hold script, pid $pid (it starts the engine again when it ends)"
  fi
  for port in $(engine_ports_all); do
    pid=$(engine_pid "$port" "$engine_dir")
    [ -n "$pid" ] || continue
    say_running
    echo "  tillerd, the app's engine: pid $pid, port $port (its chat agents' harnesses run under it)"
  done
  pid=$(tmux_server_pid)
  if [ -n "$pid" ]; then
    say_running
    echo "  the tmux server \"quorrin\": pid $pid (the terminal agents' shells)"
  fi
  # Each master's host is asked through it what of the app runs there:
  # that one outlives the app only where something ran.
  local sock line host
  local -a masters
  mapfile -t masters < <(ssh_masters)
  for line in "${masters[@]}"; do
    read -r sock pid <<<"$line"
    [ -n "$sock" ] || continue
    say_running
    host=$(master_host "$sock")
    echo "  the ssh master to $host: pid $pid"
    host_report "$host" "$(master_dest "$sock")" -o "ControlPath=$sock" -o ControlMaster=no -o BatchMode=yes | sed 's/^/  /'
  done
  if [ "$any" -eq 1 ]; then
    echo "To stop the sandbox's engine and its agents: scripts/run.sh stop"
  else
    echo "Nothing of the sandbox keeps running."
  fi
}

run_stop() {
  distro_prepare
  if [ ! -d "$distro_dir" ]; then
    echo "The sandbox has no distribution: nothing of it runs."
    return 0
  fi
  if ! distro_is_apps; then
    echo "The folder at the distribution's place is not the app's: nothing runs in it that this would stop."
    return 0
  fi
  local port pid engine_dir
  engine_dir=$(distro_engine_dir | sed -n 1p)
  # The hosts first: what runs there is asked through their masters.
  hosts_stop || return 1
  # Then the keeper, which would start the engine again.
  keeper_stop || return 1
  for port in $(engine_ports_all); do
    pid=$(engine_pid "$port" "$engine_dir")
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
  local bin="$tree/app/quorrin-nightly"
  # The app keeps its folders (shell config folder, app config folder, the
  # browser window's profile) under the sandbox, not in the user's own.
  local runtime="${XDG_RUNTIME_DIR:-/tmp/quorrin-$(id -u)}"
  distro_prepare
  local engine_dir
  engine_dir=$(distro_engine_dir | sed -n 1p)
  engine_refresh_after_rebuild "$engine_dir"
  printf '%s %s\n' "$port1" "$port2" >"$ports_record"

  echo "quorrin"
  echo "  sandbox:  $sandbox"
  echo "  log file: $sandbox/com.quorrin.nightly/logs/vuvudazid.log"
  echo "  settings: $sandbox/quorrin/vuvudazid.json"
  if [ -n "$engine_dir" ]; then
    echo "  engine:   $engine_dir (port $port1, in the distribution $distro_dir)"
  else
    echo "  engine:   port $port1, in the distribution $distro_dir, which the app makes on its first start (\"Set up This PC\")"
  fi
  echo "  window:   $runtime/com.quorrin.nightly-window-url (the page's address with its window key)"
  echo "  engine alone: scripts/run.sh engine"
  echo "  stop the engine and agents after the app: scripts/run.sh stop"
  # The app installs its shipped engine ($tree/app/tillerd/...) into the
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
  # The distribution may have been made while the app ran.
  sandbox_report "$(distro_engine_dir | sed -n 1p)"
  return "$rc"
}

case "${1:-app}" in
  engine) shift; run_engine "$@" ;;
  stop) run_stop ;;
  app) [ $# -gt 0 ] && shift; run_app "$@" ;;
  *) run_app "$@" ;;
esac
