#include "plugin/remote_seed/script.h"

#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

namespace {

std::string q(std::string_view s) { return transport::transport_shell_quote(s); }

std::string trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

template <class F>
void each_line(std::string_view text, F&& f) {
  size_t a = 0;
  while (a <= text.size()) {
    auto b = text.find('\n', a);
    if (b == std::string_view::npos) b = text.size();
    f(text.substr(a, b - a));
    if (b == text.size()) break;
    a = b + 1;
  }
}

// A step: its subshell, then its progress line.
std::string step(std::string_view name, std::string_view body, bool read_output) {
  std::string s = "(\n" + std::string(body) + "\n) </dev/null";
  if (!read_output) s += " 1>&2";
  s += "\nprintf '##QUORRIN step=%s rc=%s\\n' " + std::string(name) + " \"$?\"\n";
  return s;
}

}  // namespace

std::map<std::string, SeedStep> remote_seed_step_parse(std::string_view out) {
  std::map<std::string, SeedStep> steps;
  constexpr std::string_view kMark = "##QUORRIN step=";
  std::string pending;
  each_line(out, [&](std::string_view line) {
    if (line.starts_with(kMark)) {
      auto rest = line.substr(kMark.size());
      auto sp = rest.find(" rc=");
      if (sp != std::string_view::npos) {
        std::string name(rest.substr(0, sp));
        auto code = trim_line(rest.substr(sp + 4));
        int32_t rc = 0;
        bool ok = !code.empty();
        bool neg = false;
        size_t i = 0;
        if (ok && (code[0] == '-' || code[0] == '+')) neg = code[i++] == '-';
        if (i >= code.size()) ok = false;
        for (; ok && i < code.size(); ++i) {
          if (code[i] < '0' || code[i] > '9' || rc > 100000) ok = false;
          else rc = rc * 10 + (code[i] - '0');
        }
        if (ok) {
          steps[name] = SeedStep{neg ? -rc : rc, std::move(pending)};
          pending.clear();
          return;
        }
      }
    }
    pending.append(line);
    pending.push_back('\n');
  });
  return steps;
}

std::string_view seed_claim_name(SeedClaim c) {
  switch (c) {
    case SeedClaim::Spare: return "spare";
    case SeedClaim::None: return "none";
    case SeedClaim::Reused: return "reused";
    case SeedClaim::Unknown: break;
  }
  return "unknown";
}

SeedClaim seed_claim_parse(std::string_view text) {
  std::optional<SeedClaim> found;
  each_line(text, [&](std::string_view raw) {
    if (found) return;
    auto line = trim_line(raw);
    if (!line.starts_with("QUORRIN_CLAIM=")) return;
    auto v = std::string_view(line).substr(14);
    found = v == "spare" ? SeedClaim::Spare : v == "none" ? SeedClaim::None : v == "reused" ? SeedClaim::Reused
                                                                                              : SeedClaim::Unknown;
  });
  return found.value_or(SeedClaim::Unknown);
}

HostLayout host_layout(std::string_view root_in, std::string_view project_id, std::string_view agent_id) {
  std::string root(root_in);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  HostLayout l;
  l.root = root;
  l.base = root + "/base/" + std::string(project_id);
  l.clones = root + "/clones";
  l.clone = l.clones + "/" + std::string(project_id) + "/" + std::string(agent_id);
  l.spare = l.clones + "/" + std::string(project_id) + "/.spare";
  return l;
}

std::string_view freshen_outcome_name(FreshenOutcome o) {
  switch (o) {
    case FreshenOutcome::skipped: return "skipped";
    case FreshenOutcome::fetched: return "fetched";
    case FreshenOutcome::timeout: return "timeout";
    case FreshenOutcome::failed: return "failed";
    case FreshenOutcome::none: break;
  }
  return "-";
}

std::string remote_base_freshen_script(const HostLayout& l, std::string_view origin) {
  std::string s = "set -u\nBASE=" + q(l.base) + "\nSPARE=" + q(l.spare) + "\nORIGIN=" + q(origin) + "\n";
  s += R"SH(if [ -d "$BASE/.git" ] && [ "$(git -C "$BASE" config --get remote.origin.url 2>/dev/null)" = "$ORIGIN" ]; then
  QUORRIN_MARK="$BASE/.git/quorrin-last-fetch"
  QUORRIN_NOW=$(date +%s 2>/dev/null || echo 0)
  QUORRIN_LAST=$(cat "$QUORRIN_MARK" 2>/dev/null || echo 0)
  case "$QUORRIN_LAST" in *[!0-9]*|'') QUORRIN_LAST=0;; esac
  QUORRIN_FRESHEN=skipped
  if [ "$QUORRIN_NOW" -lt "$QUORRIN_LAST" ] || [ "$((QUORRIN_NOW - QUORRIN_LAST))" -ge 90 ]; then
    timeout 10 git -C "$BASE" fetch --prune origin >/dev/null 2>&1
    case $? in
      0) QUORRIN_FRESHEN=fetched; date +%s > "$QUORRIN_MARK" 2>/dev/null || true;;
      124) QUORRIN_FRESHEN=timeout;;
      *) QUORRIN_FRESHEN=failed;;
    esac
  fi
  printf '%s%s\n' QUORRIN_FRESHEN= "$QUORRIN_FRESHEN"
  QUORRIN_RC=0
else
  # Cloned beside the base and renamed into place: a clone killed half way
  # leaves only its staging folder, which the next run sweeps.
  PARENT="$(dirname "$BASE")"
  NAME="$(basename "$BASE")"
  mkdir -p "$PARENT"
  for d in "$PARENT"/.cloning-"$NAME"-*; do
    [ -d "$d" ] || continue
    pid=${d##*-}
    case "$pid" in *[!0-9]*|'') continue;; esac
    kill -0 "$pid" 2>/dev/null || rm -rf "$d"
  done
  rm -rf "$BASE" "$SPARE"
  STAGE="$PARENT/.cloning-$NAME-$$"
  git clone -q "$ORIGIN" "$STAGE" 1>&2
  QUORRIN_RC=$?
  if [ "$QUORRIN_RC" = 0 ]; then
    date +%s > "$STAGE/.git/quorrin-last-fetch"
    mv -T "$STAGE" "$BASE" || QUORRIN_RC=1
  fi
  [ "$QUORRIN_RC" = 0 ] || rm -rf "$STAGE"
fi
printf 'QUORRIN_RC=%s\n' "$QUORRIN_RC"
)SH";
  return s;
}

FreshenOutcome freshen_outcome_parse(std::string_view out) {
  FreshenOutcome o = FreshenOutcome::none;
  bool seen = false;
  each_line(out, [&](std::string_view raw) {
    if (seen) return;
    auto line = trim_line(raw);
    if (!line.starts_with("QUORRIN_FRESHEN=")) return;
    seen = true;
    auto v = std::string_view(line).substr(16);
    o = v == "skipped" ? FreshenOutcome::skipped : v == "fetched" ? FreshenOutcome::fetched
        : v == "timeout" ? FreshenOutcome::timeout : v == "failed" ? FreshenOutcome::failed : FreshenOutcome::none;
  });
  return o;
}

std::optional<int32_t> script_rc_parse(std::string_view out) {
  std::optional<int32_t> rc;
  each_line(out, [&](std::string_view raw) {
    auto line = trim_line(raw);
    if (!line.starts_with("QUORRIN_RC=")) return;
    auto v = std::string_view(line).substr(11);
    if (v.empty() || v.size() > 4) return;
    int32_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return;
      n = n * 10 + (c - '0');
    }
    rc = n;
  });
  return rc;
}

std::string remote_setup_script(const HostLayout& l, const std::vector<std::string>& seeded) {
  std::string s = "set -u\nBASE=" + q(l.base) + "\nCLONE=" + q(l.clone) + "\nSPARE=" + q(l.spare) + "\nSEEDED=(";
  for (const auto& rel : seeded) s += " " + q(rel);
  s += " )\n";
  // Staging folders of builds that died half way (their builder gone).
  s += step("gc", R"SH(for d in "$(dirname "$CLONE")"/.building-*; do
  [ -d "$d" ] || continue
  pid=${d##*-b}
  case "$pid" in *[!0-9]*|'') continue;; esac
  kill -0 "$pid" 2>/dev/null || rm -rf "$d"
done
true)SH",
            false);
  // The clone: there already, claimed from the spare, or copied from the
  // base through a staging folder, so a half copy never has the clone's name.
  s += step("clone", R"SH(mkdir -p "$(dirname "$CLONE")" || exit 1
if [ -d "$CLONE/.git" ] || [ -d "$CLONE" ]; then
  echo QUORRIN_CLAIM=reused
elif [ -d "$SPARE/.git" ] && mv -T "$SPARE" "$CLONE" 2>/dev/null; then
  echo QUORRIN_CLAIM=spare
  # The spare was built from an older base: its seeded files are brought
  # up to the base's, each by a rename, never through a link.
  for rel in "${SEEDED[@]}"; do
    [ -f "$BASE/$rel" ] && [ ! -L "$BASE/$rel" ] || continue
    cur="$CLONE"; ok=1
    IFS=/ read -r -a parts <<< "$(dirname "$rel")"
    for part in "${parts[@]}"; do
      [ "$part" = . ] && continue
      cur="$cur/$part"
      if [ -L "$cur" ]; then ok=0; break; fi
      [ -d "$cur" ] || mkdir "$cur" || { ok=0; break; }
    done
    [ "$ok" = 1 ] || continue
    [ -d "$CLONE/$rel" ] && [ ! -L "$CLONE/$rel" ] && continue
    tmp="$(dirname "$CLONE/$rel")/.quorrin-seed.$$"
    cp -p "$BASE/$rel" "$tmp" && mv -fT "$tmp" "$CLONE/$rel" || rm -f "$tmp"
  done
else
  [ -d "$BASE" ] || exit 3
  STAGE="$(dirname "$CLONE")/.building-$(basename "$CLONE")-b$$"
  rm -rf "$STAGE"
  cp -a "$BASE" "$STAGE" || { rm -rf "$STAGE"; exit 4; }
  rm -f "$STAGE/.quorrin-seed-complete"
  mv -T "$STAGE" "$CLONE" || { rm -rf "$STAGE"; exit 5; }
  echo QUORRIN_CLAIM=none
fi)SH",
            true);
  return s;
}

std::string remote_spare_build_script(const HostLayout& l) {
  std::string s = "set -u\nBASE=" + q(l.base) + "\nSPARE=" + q(l.spare) + "\n";
  s += step("spare", R"SH([ -d "$BASE" ] || exit 3
[ -d "$SPARE" ] && exit 0
mkdir -p "$(dirname "$SPARE")" || exit 1
STAGE="$(dirname "$SPARE")/.building-spare-b$$"
rm -rf "$STAGE"
cp -a "$BASE" "$STAGE" || { rm -rf "$STAGE"; exit 4; }
rm -f "$STAGE/.quorrin-seed-complete"
mv -T "$STAGE" "$SPARE" || { rm -rf "$STAGE"; exit 5; })SH",
            false);
  return s;
}

}  // namespace quorrin::remote_seed
