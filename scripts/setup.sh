#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Checks first, so a second run only costs a dpkg query.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # build
  cmake ninja-build g++ clang-19 libclang-rt-19-dev lld pkg-config make
  # the sanitizers' symbolizer, /usr/lib/llvm-19/bin/llvm-symbolizer: clang-19's
  # runtimes look for it there, and print bare addresses without it
  llvm-19
  # libraries
  libboost1.81-dev libboost-json1.81-dev libssl-dev libbrotli-dev
  # the self-updater's manifest check and download
  libcurl4-openssl-dev
  # pasted and dropped images: stb decodes PNG and BMP, zlib deflates the PNGs we write
  libstb-dev zlib1g-dev
  # the engine's allocator, linked statically into tillerd
  libjemalloc-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real things the tests drive
  procps psmisc git tmux openssh-server openssh-client mosh rsync curl perl bash
  # the update feed's signatures
  minisign
  # harness CLIs, the web UI's build and the browser tests from npm
  nodejs
  # the app: its window and the browser tests (chromium), the UI's fonts
  # (the monospace base, the faces of the interface symbols it lacks, and
  # fontTools with brotli for app/mono_font_gen.py, which reads the
  # symbols' WOFF2)
  chromium fonts-jetbrains-mono fonts-dejavu-core fonts-symbola python3-fonttools python3-brotli
  # a display for the test of the app's Chromium window, and xwininfo to
  # read that window's size
  xvfb x11-utils
  # the display's clipboard picture, which a paste into a host's terminal sends
  xclip
  # notifications on the desktop: gdbus hands them to the session's service;
  # the test's own session bus and a real notification service (dunst)
  libglib2.0-bin dbus dunst
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another package manager at work (as on a freshly booted machine) is
  # waited for, within a bound, instead of failing at once; apt-get itself
  # waits the same time for a lock taken between the check and its start.
  . "$here/scripts/package_locks.sh"
  package_locks_wait
  apt_wait=(-o "DPkg::Lock::Timeout=${QUORRIN_SETUP_LOCK_WAIT:-600}")
  "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" update -qq
  "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# The suite starts its own sshd with its own config; make sure the daemon's
# privilege-separation directory exists even where the service never ran.
if [ -x /usr/sbin/sshd ] && [ ! -d /run/sshd ]; then
  if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; else sudo mkdir -p /run/sshd; fi
fi

# npm packages, each folder pinned by its package-lock.json. npm ci runs
# only when node_modules is missing or the lock changed since the last run.
npm_ci() {
  local dir="$here/$1" probe="$2"
  [ -f "$dir/package-lock.json" ] && command -v npm >/dev/null || return 0
  local lock_sum stamp
  lock_sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  stamp="$dir/node_modules/.quorrin-lock-sha256"
  if [ ! -e "$dir/node_modules/$probe" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
    echo "setup: npm ci in $1"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" >"$stamp"
  fi
}
# The harness CLIs the end-to-end tests drive (Claude Code, Codex).
npm_ci tests/harness .bin/claude
npm_ci tests/harness .bin/codex
# The web UI's build and its unit tests (React, TypeScript, Vite, Vitest).
npm_ci app/ui .bin/vitest
# Playwright's client library for the browser tests (it drives Debian's chromium).
npm_ci tests/browser playwright-core/package.json
# The Node.js relay the fan-out benchmark measures the engine against.
npm_ci bench/relay_baseline ws/package.json

echo "setup: ok ($here)"
