#!/usr/bin/env bash
# What `make run`'s script takes over at the distribution's place: a folder
# an earlier make run laid out (the stand-in's home in it, or the engine the
# app installed into the sandbox) gets the app's marker and keeps its
# files; any other folder there (someone's own files, a link, a bare empty
# folder) stays unstamped, untouched and is named as left alone. Each case
# runs `scripts/run.sh stop` on a sandbox of its own, which takes over
# before it looks for anything to stop.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tree="${QUORRIN_TEST_BUILD_DIR:-}"
if [ -z "$tree" ] || [ ! -x "$tree/standins/wsl.exe" ]; then
  echo "FAIL: QUORRIN_TEST_BUILD_DIR names no build tree with the stand-ins (run the test through ctest)" >&2
  exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
. "$here/tests/scripts/lib.sh"

# case name, expected (taken | left), the layout (run in the case's sandbox,
# with $d the distribution's folder and $s the sandbox)
cases=(
  "someone's project|left|mkdir -p \$d/projects && echo mine >\$d/projects/mine.txt"
  "an empty folder|left|mkdir -p \$d"
  "a home beside a file of the user's|left|mkdir -p \$d/home/quorrin && echo note >\$d/notes.txt"
  "home as a link to elsewhere|left|mkdir -p \$d \$s/elsewhere && ln -s \$s/elsewhere \$d/home"
  "an earlier run's home with a clone|taken|mkdir -p \$d/home/quorrin/.quorrin/clones/p/a && echo work >\$d/home/quorrin/.quorrin/clones/p/a/mine.txt"
  "an earlier run's engine in the sandbox|taken|mkdir -p \$d/tmp \$s/quorrin/engines/channels/bin"
  # What would pass for an earlier run's layout, but at a place that is no
  # real folder of this user's in the sandbox.
  "the place a link to a layout outside the sandbox|left|mkdir -p \$root/outside/home/quorrin \$(dirname \$d) && ln -s \$root/outside \$d"
  "the place reached through a linked folder|left|mkdir -p \$root/elsewhere/Quorrin/home/quorrin \$s/quorrin && ln -s \$root/elsewhere \$s/quorrin/wsl-standin"
  # An earlier run's layout whose etc or etc/quorrin, where the marker
  # goes, leads out of it; \$root/outside must stay as it is in every case.
  "etc a link to a folder outside|left|mkdir -p \$d/home/quorrin \$root/outside && ln -s \$root/outside \$d/etc"
  "etc/quorrin a link to a folder outside|left|mkdir -p \$d/home/quorrin \$d/etc \$root/outside && ln -s \$root/outside \$d/etc/quorrin"
  # Links at the names of the files it writes are not written through.
  "the marker's temporary name a link outside|taken|mkdir -p \$d/home/quorrin \$d/etc/quorrin \$root/outside && ln -s \$root/outside/stolen \$d/etc/quorrin/distro.json.tmp"
  "the note's name a link outside|taken|mkdir -p \$d/home/quorrin \$d/etc/quorrin \$root/outside && ln -s \$root/outside/stolen \$d/etc/quorrin/root-transcripts-moved"
  # A marker read through etc/quorrin linked out: nothing is written in it.
  "a marker through etc/quorrin linked outside|marked|mkdir -p \$d/home/quorrin \$d/etc \$root/outside && echo '{}' >\$root/outside/distro.json && ln -s \$root/outside \$d/etc/quorrin"
)
# A folder another user owns (only root can give one away).
[ "$(id -u)" -eq 0 ] && cases+=("a layout nobody owns|left|mkdir -p \$d/home/quorrin && chown -R nobody \$d")
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name want layout <<<"$c"
  n=$((n + 1))
  root="$dir/$n"
  s="$root/data/quorrin/sandbox"
  d="$s/quorrin/wsl-standin/Quorrin"
  mkdir -p "$root/home" "$root/run" "$root/tmp"
  eval "$layout"
  seen() { (cd "$d" && find . | sort; find . -type f -exec cat {} + 2>/dev/null); }
  whole=$(seen)
  outside=$(cd "$root" && find outside 2>/dev/null | sort)
  out=$(env HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp" \
    QUORRIN_TEST_ENGINE_PORTS=1,2 "$here/scripts/run.sh" stop 2>&1) || fail "$name: run.sh stop failed: $out"
  [ "$outside" = "$(cd "$root" && find outside 2>/dev/null | sort)" ] ||
    fail "$name: written outside the distribution: $(cd "$root" && find outside)"
  if [ "$want" = taken ]; then
    [ -f "$d/etc/quorrin/distro.json" ] && [ ! -L "$d/etc/quorrin/distro.json" ] || fail "$name: not stamped: $out"
    grep -q "took over the distribution an earlier make run laid out" <<<"$out" || fail "$name: no word of the take-over: $out"
  elif [ "$want" = marked ]; then
    grep -q "is not made one home: its etc/quorrin: it is a link" <<<"$out" || fail "$name: not said to be left alone: $out"
    # (The stand-in lays its own files out there when it runs a command.)
    [ -e "$d/root" ] || [ -e "$d/home/$(id -un)" ] && [ "$(id -un)" != quorrin ] && fail "$name: a home was made one: $(ls -a "$d" "$d/home")"
  else
    grep -q "not taking over the folder at the distribution's place" <<<"$out" || fail "$name: not said to be left alone: $out"
    grep -q "took over" <<<"$out" && fail "$name: said to be taken over: $out"
    # Nothing of the user's is changed, nor stamped: not one entry more or less.
    [ "$whole" = "$(seen)" ] || fail "$name: the folder changed: before [$whole] after [$(seen)]"
  fi
done
# The checks raced: etc/quorrin is swapped for a link to a folder outside
# after it was judged and before a file is written into it, by a program
# the script runs between the two (once: the `date` that gives the
# take-over's marker its time, once etc/quorrin is entered; the `id` of the
# one-home step of a distribution taken over already, before it enters
# etc/quorrin for its note). Nothing goes through the link: the marker goes
# into the folder entered, wherever it is now; the note, whose folder is a
# link by the time it is entered, is not written, and that is said.
for race in "marker|date|+%s%3N|distro.json||" \
  "note|id|-un||{}|is not told its root's transcripts were seen to: its etc/quorrin: it is a link"; do
  IFS='|' read -r what prog args file marker said <<<"$race"
  n=$((n + 1))
  root="$dir/$n"
  s="$root/data/quorrin/sandbox"
  d="$s/quorrin/wsl-standin/Quorrin"
  mkdir -p "$root/home" "$root/run" "$root/tmp" "$root/bin" "$root/outside" "$d/home/quorrin" "$d/etc/quorrin"
  [ -n "$marker" ] && echo "$marker" >"$d/etc/quorrin/distro.json"
  printf '%s\n' '#!/usr/bin/env bash' \
    "if [ \"\$*\" = '$args' ] && [ ! -e \"\$SWAP_ROOT/swapped\" ]; then" \
    '  : >"$SWAP_ROOT/swapped"' \
    '  mv "$SWAP_DIR/etc/quorrin" "$SWAP_DIR/etc/quorrin.away" && ln -s "$SWAP_ROOT/outside" "$SWAP_DIR/etc/quorrin"' \
    'fi' \
    "exec $(command -v "$prog") \"\$@\"" >"$root/bin/$prog"
  chmod +x "$root/bin/$prog"
  out=$(env PATH="$root/bin:$PATH" SWAP_ROOT="$root" SWAP_DIR="$d" HOME="$root/home" XDG_DATA_HOME="$root/data" \
    XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp" QUORRIN_TEST_ENGINE_PORTS=1,2 "$here/scripts/run.sh" stop 2>&1) ||
    fail "$what raced: run.sh stop failed: $out"
  [ -e "$root/swapped" ] || fail "$what raced: $prog $args was not run: $out"
  [ -z "$(ls -A "$root/outside")" ] || fail "$what raced: written through the link: $(ls -A "$root/outside")"
  [ -z "$file" ] || [ -f "$d/etc/quorrin.away/$file" ] || fail "$what raced: $file is not in the folder entered: $out"
  [ -z "$said" ] || grep -qF "$said" <<<"$out" || fail "$what raced: not said to be left unwritten: $out"
done

# The one-home step raced: the distribution's home folder is swapped for a
# link to a folder outside after it was judged, by the `mkdir` that makes
# the default user's home in it. What this user's own home there holds is
# merged into no folder outside, and that home is neither moved aside nor
# replaced by a link.
if [ "$(id -un)" != quorrin ]; then
  n=$((n + 1))
  root="$dir/$n"
  s="$root/data/quorrin/sandbox"
  d="$s/quorrin/wsl-standin/Quorrin"
  mkdir -p "$root/home" "$root/run" "$root/tmp" "$root/bin" "$root/outside/quorrin" "$d/home" "$d/etc/quorrin"
  echo '{}' >"$d/etc/quorrin/distro.json"
  if [ "$(id -u)" -eq 0 ]; then own="$d/root"; else own="$d/home/$(id -un)"; fi
  mkdir -p "$own/.claude"
  echo earlier >"$own/.claude/old.jsonl"
  printf '%s\n' '#!/usr/bin/env bash' \
    'case "${@: -1}" in quorrin | */home/quorrin)' \
    '  if [ ! -e "$SWAP_ROOT/swapped" ]; then' \
    '    : >"$SWAP_ROOT/swapped"' \
    "    $(command -v mkdir) \"\$@\" || exit" \
    '    mv "$SWAP_DIR/home" "$SWAP_DIR/home.away" && ln -s "$SWAP_ROOT/outside" "$SWAP_DIR/home"' \
    '    exit' \
    '  fi ;;' \
    'esac' \
    "exec $(command -v mkdir) \"\$@\"" >"$root/bin/mkdir"
  chmod +x "$root/bin/mkdir"
  out=$(env PATH="$root/bin:$PATH" SWAP_ROOT="$root" SWAP_DIR="$d" HOME="$root/home" XDG_DATA_HOME="$root/data" \
    XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp" QUORRIN_TEST_ENGINE_PORTS=1,2 "$here/scripts/run.sh" stop 2>&1) ||
    fail "home raced: run.sh stop failed: $out"
  [ -e "$root/swapped" ] || fail "home raced: the home's mkdir was not run: $out"
  # (The stand-in lays its own files out in the home when it later runs a
  # command, through whatever the home is by then.)
  [ ! -e "$root/outside/quorrin/.claude" ] || fail "home raced: merged through the link: $(ls -A "$root/outside/quorrin")"
  [ -d "$own" ] && [ ! -L "$own" ] || own="$d/home.away/$(id -un)"
  [ "$(cat "$own/.claude/old.jsonl" 2>/dev/null)" = earlier ] && [ ! -L "$own" ] ||
    fail "home raced: this user's own home was moved or replaced: $(ls -la "$(dirname "$own")")"
  grep -qF "is not made one home" <<<"$out" || fail "home raced: not said to be left alone: $out"
fi

# A taken-over distribution has one home on every road: the keeper task's
# `wsl.exe -u` (this user's name) reaches the default user's home, which a
# terminal opens. What an earlier keeper left in this user's own home there
# is merged into it (the home's own files stay) and put aside, and the app
# is told nothing is left there to move. A second run changes nothing.
if [ "$(id -un)" != quorrin ]; then
  n=$((n + 1))
  root="$dir/$n"
  s="$root/data/quorrin/sandbox"
  d="$s/quorrin/wsl-standin/Quorrin"
  mkdir -p "$root/home" "$root/run" "$root/tmp" "$d/home/quorrin/.claude/projects/-w"
  echo mine >"$d/home/quorrin/.claude/projects/-w/both.jsonl"
  if [ "$(id -u)" -eq 0 ]; then own="$d/root"; else own="$d/home/$(id -un)"; fi
  mkdir -p "$own/.claude/projects/-w"
  echo earlier >"$own/.claude/projects/-w/old.jsonl"
  echo theirs >"$own/.claude/projects/-w/both.jsonl"
  for round in 1 2; do
    out=$(env HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp" \
      QUORRIN_TEST_ENGINE_PORTS=1,2 "$here/scripts/run.sh" stop 2>&1) || fail "one home, run $round: run.sh stop failed: $out"
  done
  [ -L "$own" ] || fail "one home: $own is no link to the distribution's home"
  h="$d/home/quorrin/.claude/projects/-w"
  [ "$(cat "$h/old.jsonl" 2>/dev/null)" = earlier ] || fail "one home: the earlier transcript is not in the home"
  [ "$(cat "$h/both.jsonl")" = mine ] || fail "one home: the home's own transcript was overwritten"
  aside=("$own".moved-*)
  [ "$(cat "${aside[0]}/.claude/projects/-w/both.jsonl" 2>/dev/null)" = theirs ] || fail "one home: the earlier folder was not put aside whole"
  [ "${#aside[@]}" -eq 1 ] || fail "one home: the second run moved again: ${aside[*]}"
  [ -e "$d/etc/quorrin/root-transcripts-moved" ] || fail "one home: the app is not told root's transcripts were seen to"
  w() { env QUORRIN_WSL_STANDIN_ROOT="$s/quorrin/wsl-standin" "$tree/standins/wsl.exe" -d Quorrin "$@"; }
  user=$(w -e id -un)
  w -u "$user" -e sh -c 'echo from-the-keeper >"$HOME/.claude/projects/-w/kept.jsonl"' || fail "one home: the keeper's user cannot write"
  [ "$(w -e sh -c 'cat "$HOME/.claude/projects/-w/kept.jsonl"')" = from-the-keeper ] ||
    fail "one home: what the keeper's user ($user) wrote is not in the terminal's home"
fi
[ "$failed" -eq 0 ] && echo "run_take_over_test: ok"
exit "$failed"
