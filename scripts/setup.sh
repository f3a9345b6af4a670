#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Checks first, so a second run only costs a dpkg query.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # build
  cmake ninja-build g++ clang-19 libclang-rt-19-dev pkg-config make
  # libraries
  libboost1.81-dev libboost-json1.81-dev libssl-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real things the tests drive
  procps psmisc git tmux openssh-server openssh-client mosh rsync curl perl bash
  # harness CLIs from npm (tests/harness)
  nodejs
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
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The suite starts its own sshd with its own config; make sure the daemon's
# privilege-separation directory exists even where the service never ran.
if [ -x /usr/sbin/sshd ] && [ ! -d /run/sshd ]; then
  if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; else sudo mkdir -p /run/sshd; fi
fi

# The harness CLIs the end-to-end tests drive (pinned in tests/harness).
# npm ci runs only when node_modules is missing or the lock changed.
harness_dir="$here/tests/harness"
if [ -f "$harness_dir/package-lock.json" ] && command -v npm >/dev/null; then
  lock_sum=$(sha256sum "$harness_dir/package-lock.json" | cut -d' ' -f1)
  stamp="$harness_dir/node_modules/.quorrin-lock-sha256"
  if [ ! -x "$harness_dir/node_modules/.bin/claude" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
    echo "setup: npm ci in tests/harness"
    (cd "$harness_dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" >"$stamp"
  fi
fi

echo "setup: ok ($here)"
