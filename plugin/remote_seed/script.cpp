/*
 * Builds the shell scripts that prepare a project's folders on a host and parses the text those
 * scripts print; nothing here runs a script itself. A base folder is cloned from the origin, a
 * spare is copied from it ahead of need, and an agent's clone is the renamed spare or a fresh copy
 * of the base. The builders assign BASE, SPARE and CLONE first, because the root guard and the
 * shared shell functions read them. The setup script is a chain of steps whose printed markers
 * remote_seed_step_parse splits back into outputs and exit codes. Scripts that run at different
 * times share state through small files in .git: the seed manifest, the stamp, the baseline
 * digests and the time of the last fetch.
 */
#include "plugin/remote_seed/script.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <initializer_list>

#include "base/text/utf8.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/git.h"
#include "plugin/clone/reopen.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/shell_guard.h"
#include "plugin/transport/transport.h"
#include "base/text/digits.h"

namespace quorrin::remote_seed {

namespace {

// Paths, URLs and names from outside go through here before they become script text, so blanks and
// quotes in them stay data. What is inserted without it, such as a step name or the branch to
// reopen, has to be a plain word by some other rule.
std::string q(std::string_view s) { return transport::transport_shell_quote(s); }

// Strips blanks and tabs at both ends but a carriage return only at the end. A line feed is not
// removed, so callers split the text first or, like seed_alive_parse, strip it themselves.
std::string trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// Hands each line to f as a view without its line feed. The callback cannot stop the walk, which
// is why callers that want the first match test a flag on entry. Text that ends in a line feed
// gives one more, empty line: "a\n" calls f with "a" and then with "", and empty text calls it
// once.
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
  // The subshell keeps an exit in the body from ending the whole script, so later steps still run
  // after a failure. It also means a variable set in one step is gone in the next; only what
  // stands outside the steps is shared. The empty stdin stops a command in the body from reading
  // input meant for the shell, such as the script itself.
  std::string s = "(\n" + std::string(body) + "\n) </dev/null";
  // Output nobody parses goes to stderr, so stdout holds just the markers and the output of steps
  // that are read.
  if (!read_output) s += " 1>&2";
  // This must directly follow the subshell, since $? is the subshell's exit status. The marker is
  // recognised only at the start of a line, so a body whose output is read has to end that output
  // with a line feed.
  s += "\nprintf '##QUORRIN step=%s rc=%s\\n' " + std::string(name) + " \"$?\"\n";
  return s;
}

// Before a script removes anything below the host's root: no folder
// between the root and the project's folders may be a link, or a removal
// of a spare, a base or a staging folder would land where it leads.
std::string root_guard(const HostLayout& l, std::initializer_list<std::string_view> vars) {
  // The named variables must be assigned before this text runs. It stands outside any step, so its
  // exit 1 ends the whole script before the first removal, where the same exit inside a step would
  // end just that step.
  std::string s(transport::kShellBelowRoot);
  s += "for qr_t in";
  for (auto v : vars) s += " \"$" + std::string(v) + "\"";
  s += "; do quorrin_below " + transport::transport_shell_quote(l.root) + " \"$qr_t\" || { echo QUORRIN_REFUSED=rootEscapes; exit 1; }; done\n";
  return s;
}

}  // namespace

// Gathers lines until a marker arrives and then files them as that step's output, since a step
// prints first and its marker follows. A name seen twice keeps the later result. For example
// "spare\n##QUORRIN step=claim rc=0\n" gives claim the code 0 and the output "spare\n".
std::map<std::string, SeedStep> remote_seed_step_parse(std::string_view out, std::string* tail) {
  std::map<std::string, SeedStep> steps;
  constexpr std::string_view kMark = "##QUORRIN step=";
  std::string pending;
  if (tail) tail->clear();
  size_t a = 0;
  while (a < out.size()) {
    auto b = out.find('\n', a);
    const size_t end = b == std::string_view::npos ? out.size() : b;
    auto line = trim_line(out.substr(a, end - a));
    if (std::string_view(line).starts_with(kMark)) {
      auto rest = std::string_view(line).substr(kMark.size());
      auto sp = rest.find(" rc=");
      // A marker with an empty name, no code or a code out of range is not an error: it falls
      // through and is kept as ordinary output of the step that is still open.
      if (sp != std::string_view::npos && sp > 0) {
        std::string name(rest.substr(0, sp));
        auto code = trim_line(rest.substr(sp + 4));
        std::string_view magnitude = code;
        const bool neg = magnitude.starts_with('-');
        if (neg || magnitude.starts_with('+')) magnitude.remove_prefix(1);
        // An int32_t's range: one more below zero than above.
        if (auto rc = text::digits_value(magnitude, neg ? 2147483648ULL : 2147483647ULL)) {
          // The sign is applied in 64 bits, because 2147483648 does not fit an int32_t until it is
          // negated.
          const auto v = static_cast<int64_t>(*rc);
          steps[name] = SeedStep{static_cast<int32_t>(neg ? -v : v), std::move(pending)};
          pending.clear();
          // The baseline marker comes before its data, unlike the others, and ends the parse. With
          // no line feed after the marker the tail stays empty.
          if (name == "baseline") {
            // Names may hold line breaks: the rest is taken as bytes.
            if (tail && end < out.size()) *tail = std::string(out.substr(end + 1));
            return steps;
          }
          a = end + 1;
          continue;
        }
      }
    }
    // The raw bytes are kept, not the trimmed line, and a line feed is added even where the last
    // line had none.
    pending.append(out.substr(a, end - a));
    pending.push_back('\n');
    a = end + 1;
  }
  // Text after the last marker belongs to a step that did not finish and is dropped. A script cut
  // off during clone therefore shows its steps up to claim and has no clone entry, so a caller
  // must treat a missing name as a step that did not complete.
  return steps;
}

// The three named values use the same words that the claim step prints and seed_claim_parse reads,
// so a change to one of them has to be made in all three places.
std::string_view seed_claim_name(SeedClaim c) {
  switch (c) {
    case SeedClaim::Spare: return "spare";
    case SeedClaim::None: return "none";
    case SeedClaim::Reused: return "reused";
    case SeedClaim::Unknown: break;
  }
  return "unknown";
}

// The first claim line decides, even when its word is not known: that line gives Unknown and later
// ones are ignored. Text with no claim line gives Unknown too, so a caller cannot tell the two
// apart.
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

// Every path of a project on the host is derived here from the root and the two ids, which are
// joined in as they are. With root "/srv/q//", project "p" and agent "a", the base is
// "/srv/q/base/p" and the clone "/srv/q/clones/p/a". A root of just "/" keeps its slash.
HostLayout host_layout(std::string_view root_in, std::string_view project_id, std::string_view agent_id) {
  std::string root(root_in);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  HostLayout l;
  l.root = root;
  l.base = root + "/base/" + std::string(project_id);
  l.clones = root + "/clones";
  l.clone = l.clones + "/" + std::string(project_id) + "/" + std::string(agent_id);
  // The spare lies in the same folder as the project's clones, so taking it is a rename within one
  // folder and not a copy.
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

// Fetches into a base that already has this origin, or removes base and spare and clones anew. A
// fetch that fails or times out still ends with QUORRIN_RC=0, since the base stays usable as it
// was; the freshen line tells what happened. A new clone prints no freshen line and reports git's
// own status in QUORRIN_RC.
std::string remote_base_freshen_script(const HostLayout& l, std::string_view origin) {
  std::string s = "set -u\nBASE=" + q(l.base) + "\nSPARE=" + q(l.spare) + "\nORIGIN=" + q(origin) + "\n";
  // The guard reads the variables set just above and has to come before the rm -rf of base and
  // spare further down. The maker functions must be defined before the sweep of old staging
  // folders calls them.
  s += root_guard(l, {"BASE", "SPARE"}) + maker_gone_definition();
  s += git_ssh_multiplex_block(l.root, {std::string(origin)});
  // The mark file holds the second of the last good fetch, and 90 seconds must pass before the
  // next. With a mark of 1000, a run at 1060 skips and one at 1090 fetches; a clock now showing
  // 900 fetches as well, so a clock set back cannot block fetching. A missing or non-numeric mark
  // counts as 0. Exit code 124 is how timeout reports that it ended the command. The spare goes
  // together with the base because it was copied from it.
  s += R"SH(if [ -d "$BASE/.git" ] && [ "$(git -C "$BASE" config --get remote.origin.url 2>/dev/null)" = "$ORIGIN" ]; then
  QUORRIN_MARK="$BASE/.git/quorrin-last-fetch"
  QUORRIN_NOW=$(date +%s 2>/dev/null || echo 0)
  QUORRIN_LAST=$(cat "$QUORRIN_MARK" 2>/dev/null || echo 0)
  case "$QUORRIN_LAST" in *[!0-9]*|'') QUORRIN_LAST=0;; esac
  QUORRIN_FRESHEN=skipped
  if [ "$QUORRIN_NOW" -lt "$QUORRIN_LAST" ] || [ "$((QUORRIN_NOW - QUORRIN_LAST))" -ge 90 ]; then
    if command -v timeout >/dev/null 2>&1; then
      GIT_TERMINAL_PROMPT=0 timeout 10 git -C "$BASE" fetch -q --prune origin >/dev/null 2>&1
      case $? in
        0) QUORRIN_FRESHEN=fetched; date +%s > "$QUORRIN_MARK" 2>/dev/null || true;;
        124) QUORRIN_FRESHEN=timeout;;
        *) QUORRIN_FRESHEN=failed;;
      esac
    else
      # No timeout program: the fetch runs in the background and is given
      # ten seconds.
      QUORRIN_OK="$BASE/.git/quorrin-last-fetch.ok"
      rm -f "$QUORRIN_OK"
      ( GIT_TERMINAL_PROMPT=0 git -C "$BASE" fetch -q --prune origin >/dev/null 2>&1 && : > "$QUORRIN_OK" ) </dev/null &
      QUORRIN_FPID=$!
      QUORRIN_W=0
      while [ "$QUORRIN_W" -lt 10 ] && kill -0 "$QUORRIN_FPID" 2>/dev/null; do sleep 1; QUORRIN_W=$((QUORRIN_W + 1)); done
      if kill -0 "$QUORRIN_FPID" 2>/dev/null; then QUORRIN_FRESHEN=timeout; else QUORRIN_FRESHEN=failed; fi
      kill "$QUORRIN_FPID" 2>/dev/null || true
      wait "$QUORRIN_FPID" 2>/dev/null || true
      if [ -e "$QUORRIN_OK" ]; then QUORRIN_FRESHEN=fetched; date +%s > "$QUORRIN_MARK" 2>/dev/null || true; fi
      rm -f "$QUORRIN_OK"
    fi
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
    quorrin_maker_gone "$pid" "$d" && rm -rf "$d" "$d.maker"
  done
  for m in "$PARENT"/.cloning-"$NAME"-*.maker; do
    [ -f "$m" ] && [ ! -e "${m%.maker}" ] && rm -f "$m"
  done
  rm -rf "$BASE" "$SPARE"
  STAGE="$PARENT/.cloning-$NAME-$$"
  quorrin_maker_mark "$STAGE"
  GIT_TERMINAL_PROMPT=0 git clone -q -- "$ORIGIN" "$STAGE" 1>&2 </dev/null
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

// The first freshen line decides. The result is none both for an unknown word and for output
// without such a line, which is what a run that cloned the base anew prints.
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

// Expects BASE to be assigned by the script it is added to. The ref is origin's default branch,
// else main or master on origin, else the current branch, and HEAD as the last resort. With no ref
// the two markers are still printed with nothing between them. The -z makes git end names with a
// NUL and leave them unquoted, so a name may hold a line feed.
std::string tracked_list_script() {
  return R"SH(QUORRIN_BRANCH=$(git -C "$BASE" symbolic-ref --short refs/remotes/origin/HEAD 2>/dev/null | sed 's#^origin/##')
if [ -z "$QUORRIN_BRANCH" ]; then
  for QUORRIN_CAND in main master; do
    if git -C "$BASE" rev-parse -q --verify "origin/$QUORRIN_CAND" >/dev/null 2>&1; then QUORRIN_BRANCH=$QUORRIN_CAND; break; fi
  done
fi
[ -n "$QUORRIN_BRANCH" ] || QUORRIN_BRANCH=$(git -C "$BASE" rev-parse --abbrev-ref HEAD 2>/dev/null)
QUORRIN_REF=
if [ -n "$QUORRIN_BRANCH" ] && [ "$QUORRIN_BRANCH" != HEAD ]; then
  if git -C "$BASE" rev-parse -q --verify "origin/$QUORRIN_BRANCH" >/dev/null 2>&1; then QUORRIN_REF="origin/$QUORRIN_BRANCH"
  elif git -C "$BASE" rev-parse -q --verify "$QUORRIN_BRANCH" >/dev/null 2>&1; then QUORRIN_REF=$QUORRIN_BRANCH; fi
fi
if [ -z "$QUORRIN_REF" ] && git -C "$BASE" rev-parse -q --verify HEAD >/dev/null 2>&1; then QUORRIN_REF=HEAD; fi
printf '%s\n' QUORRIN_TRACKED_BEGIN
if [ -n "$QUORRIN_REF" ]; then git -C "$BASE" ls-tree -r --name-only -z "$QUORRIN_REF" -- 2>/dev/null || true; fi
printf '%s\n' QUORRIN_TRACKED_END
)SH";
}

// Returns the names sorted and without duplicates. An empty result means either that nothing is
// tracked or that a marker was missing.
std::vector<std::string> tracked_list_parse(std::string_view out) {
  constexpr std::string_view begin = "QUORRIN_TRACKED_BEGIN\n", end = "QUORRIN_TRACKED_END\n";
  auto b = out.find(begin);
  if (b == std::string_view::npos) return {};
  auto rest = out.substr(b + begin.size());
  // The end marker is searched from the back because a file name may itself contain that text.
  // Without it the listing was cut short, and nothing is returned rather than part of the names.
  auto e = rest.rfind(end);
  if (e == std::string_view::npos) return {};
  std::vector<std::string> names;
  auto body = rest.substr(0, e);
  size_t i = 0;
  while (i < body.size()) {
    auto z = body.find('\0', i);
    if (z == std::string_view::npos) z = body.size();
    if (z > i) names.emplace_back(body.substr(i, z - i));
    i = z + 1;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Here the last valid line wins, unlike the other parsers that stop at the first, because the
// script prints its result at the very end. Without a valid line the result is empty, which a
// caller must not read as 0.
std::optional<int32_t> script_rc_parse(std::string_view out) {
  std::optional<int32_t> rc;
  each_line(out, [&](std::string_view raw) {
    auto line = trim_line(raw);
    if (!line.starts_with("QUORRIN_RC=")) return;
    auto v = std::string_view(line).substr(11);
    // At most four characters are taken, so the value stays below 10000 and the cast cannot
    // overflow. A rejected line leaves an earlier value standing.
    if (v.empty() || v.size() > 4) return;
    if (auto n = text::digits_value(v)) rc = static_cast<int32_t>(*n);
  });
  return rc;
}

namespace {

// The heavy folders as git pathspecs, shell-quoted.
std::string heavy_excludes() {
  std::string s;
  for (auto name : kHeavyFolders) s += " " + q(":(exclude,glob)**/" + std::string(name) + "/**");
  return s;
}

// The first 64 characters of the sha256 of a file; empty when it is missing.
std::string sha_of(std::string_view var_file) {
  // The argument stands in double quotes, not in q(), so that a variable such as $BASE in it is
  // expanded on the host. The second program covers hosts without sha256sum. Callers test the
  // result for emptiness before they compare it, or two missing files would count as equal.
  std::string f = "\"" + std::string(var_file) + "\"";
  return "$( { sha256sum " + f + " 2>/dev/null || shasum -a 256 " + f + " 2>/dev/null; } | cut -c1-64)";
}

// A file written whole through a temporary one beside it: a hook that runs
// while the script is replaced reads either the old text or the new.
std::string heredoc_write(std::string_view path, std::string_view text, std::string_view tag, std::string_view mode) {
  // Leaves its result in QUORRIN_W, 0 when the new file is in place, and the caller has to pass
  // that on as the step's status. A folder that cannot be made exits the surrounding shell at
  // once, so this belongs inside a step.
  const std::string p = q(path);
  std::string s = "mkdir -p \"$(dirname " + p + ")\" || exit 1\nQUORRIN_T=" + p + ".tmp.$$\n";
  // The quoted tag stops the shell from expanding anything in the text. No line of the text may
  // equal the tag, or the document would end there and the rest would run as commands. A line feed
  // is added where the text lacks one, because the tag must stand on a line of its own.
  s += "cat > \"$QUORRIN_T\" <<'" + std::string(tag) + "'\n" + std::string(text) +
       (text.empty() || text.ends_with('\n') ? "" : "\n") + std::string(tag) + "\n";
  // The status of cat is saved before chmod overwrites it, and a failed chmod is ignored on
  // purpose by the lines that follow: QUORRIN_W alone decides about the rename.
  s += "QUORRIN_W=$?\nchmod " + std::string(mode) + " \"$QUORRIN_T\" 2>/dev/null\n";
  s += "if [ \"$QUORRIN_W\" = 0 ]; then mv -f \"$QUORRIN_T\" " + p + " || QUORRIN_W=1; fi\n";
  s += "[ \"$QUORRIN_W\" = 0 ] || rm -f \"$QUORRIN_T\"\n";
  return s;
}

std::string support_conf_hooks(const SupportFiles& f, bool hooks) {
  std::string s;
  // The tmux reload makes a server that is already running take the new settings. It fails where
  // no server runs, so its status is dropped and the step reports QUORRIN_W, the result of the
  // write.
  s += step("conf", "set -u\n" + heredoc_write(f.conf_path, f.conf_text, "QUORRIN_TMUX_CONF_EOF", "644") +
                        "tmux -L quorrin source-file " + q(f.conf_path) + " >/dev/null 2>&1\nexit \"$QUORRIN_W\"",
            false);
  // The settings only go with a script that went in: they name it.
  if (hooks)
    s += step("hooks", "set -u\n" + heredoc_write(f.hook_path, f.hook_text, "QUORRIN_HOOK_SH_EOF", "755") +
                           "[ \"$QUORRIN_W\" = 0 ] || exit \"$QUORRIN_W\"\n" +
                           heredoc_write(f.settings_path, f.settings_text, "QUORRIN_HOOK_JSON_EOF", "644") +
                           "exit \"$QUORRIN_W\"",
              false);
  return s;
}

std::string support_steps(const SupportFiles& f) {
  std::string s = support_conf_hooks(f, true);
  // The "=" makes tmux match the session name exactly and not by prefix. The answer is the printed
  // status, read by seed_alive_parse; the step's own code is that of echo and tells nothing about
  // the session.
  s += step("probe", "tmux -L quorrin has-session -t " + q("=" + f.session) + " >/dev/null 2>&1\necho \"$?\"", true);
  return s;
}

// The default branch of a folder (origin's HEAD, else main or master where
// origin has it, else the current branch), a fresh checkout of it, and the
// exclude lines of a new copy.
std::string checkout_functions() {
  // With "fetch", quorrin_checkout takes the branch from the BASE folder on the same host, not
  // over the network. Lock files go first because one copied from a busy base would make git
  // refuse to work. The forced checkout and the clean drop local changes and untracked files that
  // are not ignored, so seeded files have to be carried in afterwards. Git failures are swallowed,
  // and the folder then stays on whatever it had.
  return R"SH(quorrin_default_branch() {
  b=$(git -C "$1" symbolic-ref --short refs/remotes/origin/HEAD 2>/dev/null | sed 's#^origin/##')
  if [ -z "$b" ]; then
    for c in main master; do
      if git -C "$1" rev-parse --verify -q "origin/$c" >/dev/null 2>&1; then b=$c; break; fi
    done
  fi
  [ -n "$b" ] || b=$(git -C "$1" rev-parse --abbrev-ref HEAD 2>/dev/null)
  printf '%s' "$b"
}
quorrin_checkout() {
  find "$1/.git" -type f -name '*.lock' -delete 2>/dev/null || true
  BRANCH=$(quorrin_default_branch "$1")
  [ -n "$BRANCH" ] && [ "$BRANCH" != HEAD ] || return 0
  if [ "$2" = fetch ]; then
    git -C "$1" fetch -q -- "$BASE" "+refs/remotes/origin/$BRANCH:refs/remotes/origin/$BRANCH" >/dev/null 2>&1 || true
  fi
  if git -C "$1" rev-parse --verify -q "origin/$BRANCH" >/dev/null 2>&1; then
    git -C "$1" checkout -q -f -B "$BRANCH" "origin/$BRANCH" >/dev/null 2>&1 || true
  else
    git -C "$1" checkout -q -f -B "$BRANCH" >/dev/null 2>&1 || true
  fi
  git -C "$1" clean -fdq >/dev/null 2>&1 || true
}
quorrin_exclude() {
  printf '%s\n' '.quorrin-*' '.DS_Store' 'Thumbs.db' >> "$1/.git/info/exclude" 2>/dev/null || true
}
)SH";
}

// The helpers every clone script of a host uses: the checkout ones, and
// the copy of seeded files from the base that never writes through a link
// on the way.
std::string clone_script_functions() {
  // quorrin_carry has two modes: "absent" leaves a file that is already there, any other word
  // replaces it. For "a/b/.env" it checks a and then a/b, making missing folders, and skips the
  // file if either is a link. The copy goes to a temporary name in the target folder and is then
  // renamed. A skipped or failed file does not fail the step. The arrays and the here-string need
  // bash.
  return links_drop_definition() + maker_gone_definition() + checkout_functions() + R"SH(quorrin_carry() {
  dst="$1"; mode="$2"; shift 2
  for rel in "$@"; do
    [ -f "$BASE/$rel" ] && [ ! -L "$BASE/$rel" ] || continue
    if [ "$mode" = absent ] && { [ -e "$dst/$rel" ] || [ -L "$dst/$rel" ]; }; then continue; fi
    cur="$dst"; ok=1
    IFS=/ read -r -a parts <<< "$(dirname "$rel")"
    for part in "${parts[@]}"; do
      [ "$part" = . ] && continue
      cur="$cur/$part"
      if [ -L "$cur" ]; then ok=0; break; fi
      [ -d "$cur" ] || mkdir "$cur" 2>/dev/null || { ok=0; break; }
    done
    [ "$ok" = 1 ] || continue
    [ -d "$dst/$rel" ] && [ ! -L "$dst/$rel" ] && continue
    tmp="$(dirname "$dst/$rel")/.quorrin-seed.$$"
    cp -p "$BASE/$rel" "$tmp" 2>/dev/null && mv -fT "$tmp" "$dst/$rel" 2>/dev/null || rm -f "$tmp"
  done
  true
}
)SH";
}

// The spare's build started detached.
std::string spare_build_detached(const HostLayout& l) {
  // The build script travels as one quoted argument. Because of the final & the status covers just
  // the launch, so a spare step with rc=0 does not mean that a spare was built.
  return "nohup bash -c " + q(remote_spare_build_script(l)) + " >/dev/null 2>&1 </dev/null &";
}

}  // namespace

// Defines the pair that tells whether a staging folder's maker still runs. quorrin_maker_gone
// returns 0 for gone, and the callers delete on that answer, so where /proc cannot settle the
// question it returns 1 and the folder stays. quorrin_maker_mark replaces any EXIT trap of the
// shell it runs in.
std::string maker_gone_definition() {
  // A pid alone can be given to a new process, so the record adds the start time and the boot id.
  // In /proc stat the program name may hold blanks and brackets, so the text is cut after the last
  // ") ". From "812 (a b) S 1 ..." that leaves "S 1 ...", with the state, field 3, as the first
  // word. The start time is field 22 and so the twentieth word, which shift 19 brings to the
  // front. States Z and X are processes that have already ended.
  return R"SH(quorrin_maker_mark() {
  QR_MAKER=$1.maker
  { read -r qr_s < "/proc/$$/stat"; } 2>/dev/null || return 0
  { read -r qr_b < /proc/sys/kernel/random/boot_id; } 2>/dev/null || return 0
  qr_s=${qr_s##*) }
  set -- $qr_s
  [ $# -ge 20 ] || return 0
  shift 19
  printf '%s %s %s\n' "$$" "$1" "$qr_b" > "$QR_MAKER" 2>/dev/null || return 0
  # The record goes with the shell that wrote it, however it leaves.
  trap 'rm -f -- "$QR_MAKER"' EXIT
}
quorrin_maker_gone() {
  qr_d=$2
  [ -r /proc/self/stat ] || { kill -0 "$1" 2>/dev/null && return 1; return 0; }
  qr_p=; qr_t=; qr_b=; qr_x=; qr_r=
  qr_nl='
'
  if [ -f "$qr_d.maker" ]; then
    # A record's size at most, and nothing waited on: a FIFO put there
    # since the test is opened without blocking (a dd without that flag
    # reads nothing). Longer than a record, or more than its one line, is
    # none, as the app reads it.
    { qr_r=$(dd if="$qr_d.maker" bs=257 count=1 iflag=nonblock 2>/dev/null; echo .); } 2>/dev/null
    qr_r=${qr_r%.}
    [ "$(printf '%s' "$qr_r" | wc -c)" -le 256 ] || qr_r=
    qr_r=${qr_r%"$qr_nl"}
    case $qr_r in *"$qr_nl"*) qr_r= ;; esac
  fi
  read -r qr_p qr_t qr_b qr_x <<QUORRIN_MAKER_EOF
$qr_r
QUORRIN_MAKER_EOF
  # A record is its three fields, as the app reads it; anything else is none.
  [ -n "$qr_p" ] && [ -n "$qr_t" ] && [ -n "$qr_b" ] && [ -z "$qr_x" ] || qr_p=x
  case "$qr_p$qr_t" in
    *[!0-9]*|'') ;;
    *)
      # Its maker as the record names it: this boot, that start.
      { read -r qr_nb < /proc/sys/kernel/random/boot_id; } 2>/dev/null || return 1
      [ "$qr_b" = "$qr_nb" ] || return 0
      { read -r qr_s < "/proc/$qr_p/stat"; } 2>/dev/null || { [ -d "/proc/$qr_p" ] && return 1; return 0; }
      qr_s=${qr_s##*) }
      set -- $qr_s
      case "${1:-}" in Z|X) return 0;; esac
      [ $# -ge 20 ] || return 1
      shift 19
      [ "$1" != "$qr_t" ]
      return
      ;;
  esac
  # No record: only a number that ended or waits to be reaped is gone.
  [ -d "/proc/$1" ] || return 0
  { read -r qr_s < "/proc/$1/stat"; } 2>/dev/null || return 1
  qr_s=${qr_s##*) }
  set -- $qr_s
  case "${1:-}" in Z|X) return 0;; esac
  return 1
}
)SH";
}

// Joins folder and marker with a backslash, which on the host is an ordinary character of a name.
// For "/r/base/p" and ".m" it removes the file named "p\.m" in /r/base, not ".m" inside p. The
// trailing "; " lets another command follow.
std::string stray_marker_remove_script(std::string_view folder, std::string_view marker) {
  return "rm -f " + q(std::string(folder) + "\\" + std::string(marker)) + "; ";
}

// Needs SPARE to be set. From ".building-a1-b4321" it takes 4321 as the pid, and a folder whose
// name ends otherwise is left alone. The spare's own staging folder ends in .building and has no
// pid, so it goes by age, after 60 minutes without a change. The final true keeps a failed removal
// from failing the step.
std::string staging_sweep_body() {
  return maker_gone_definition() + R"SH(for d in "$(dirname "$SPARE")"/.building-*; do
  [ -d "$d" ] || continue
  pid=${d##*-b}
  case "$pid" in *[!0-9]*|'') continue;; esac
  quorrin_maker_gone "$pid" "$d" && rm -rf "$d" "$d.maker"
done
# A record whose folder went.
for m in "$(dirname "$SPARE")"/.building-*.maker; do
  [ -f "$m" ] && [ ! -e "${m%.maker}" ] && rm -f "$m"
done
find "$(dirname "$SPARE")" -maxdepth 1 -name '*.building' -mmin +60 -exec rm -rf {} + 2>/dev/null
true)SH";
}

// An absolute link is dropped wherever it leads, since in a copy it would still point at the old
// place. A relative one stays if it resolves inside the folder: in /c/a, "lib/f" stays and
// "../b/f", which is /c/b/f, goes. One that cannot be resolved goes too. The names are listed in a
// file under .git, so the list moves along when the folder is renamed, and quorrin_links_report
// deletes it after printing so that they are reported once.
std::string links_drop_definition() {
  return R"SH(quorrin_links_drop() {
  qr_top=$(cd "$1" 2>/dev/null && pwd -P) || return 0
  qr_rep=/dev/null
  [ -d "$qr_top/.git" ] && [ ! -L "$qr_top/.git" ] && qr_rep="$qr_top/.git/quorrin-links-dropped"
  find "$qr_top" -path "$qr_top/.git" -prune -o -type l -print0 2>/dev/null |
  while IFS= read -r -d '' qr_l; do
    qr_t=$(readlink -- "$qr_l") || continue
    case "$qr_t" in
      /*) ;;
      *)
        qr_r=$(readlink -m -- "$qr_l" 2>/dev/null || realpath -m -- "$qr_l" 2>/dev/null) || qr_r=
        case "$qr_r" in "$qr_top"|"$qr_top"/*) continue;; esac ;;
    esac
    rm -f -- "$qr_l" && printf '%s\0' "${qr_l#"$qr_top"/}" >> "$qr_rep"
  done
  true
}
quorrin_links_report() {
  qr_rep="$1/.git/quorrin-links-dropped"
  [ -f "$qr_rep" ] && [ ! -L "$qr_rep" ] || return 0
  while IFS= read -r -d '' qr_n; do printf 'QUORRIN_LINK_DROPPED=%s\n' "${qr_n//$'\n'/?}"; done < "$qr_rep"
  rm -f -- "$qr_rep"
}
)SH";
}

// Only a carriage return is stripped, not blanks, because a file name may begin or end with one. A
// line feed inside a name arrives as "?", so such a name does not match the one on disk.
std::vector<std::string> links_dropped_parse(std::string_view out) {
  std::vector<std::string> names;
  each_line(out, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("QUORRIN_LINK_DROPPED=")) names.emplace_back(line.substr(21));
  });
  return names;
}

// Returns shell text that lets several git commands share one ssh connection, or nothing when no
// URL goes over ssh or the root is empty. It works by exporting GIT_SSH_COMMAND, so it has to
// stand before the git calls, and a spare build started from the same script inherits it.
std::string git_ssh_multiplex_block(std::string_view root, const std::vector<std::string>& urls) {
  bool ssh = false;
  for (const auto& u : urls) ssh = ssh || clone::ssh_remote_host(u).has_value();
  if (!ssh || root.empty()) return {};
  const std::string dir = std::string(root) + "/ssh";
  // A Unix socket's path has a small length limit, so the folder below the root is used only while
  // it is short enough.
  const bool fits = dir.size() <= kGitSocketDirMax;
  std::string s;
  if (fits) {
    s = "QUORRIN_GIT_SSHDIR=" + q(dir) + "\nmkdir -p \"$QUORRIN_GIT_SSHDIR\" 2>/dev/null || true\n";
  } else {
    // Under a long home ssh could not bind git's socket there: the short
    // private folder the app's own ssh sockets take is picked on the host
    // (this user's, 0700, never a link), or none, and then git's ssh
    // shares no master. Its path goes into the command as it is, so only a
    // plain one is taken.
    s = "QUORRIN_GIT_SSHDIR=$( (\n" + transport::host_wsl_socket_dir_script("git", kGitSocketDirMax) +
        ") </dev/null 2>/dev/null | sed -n 's/^QUORRIN_SOCKDIR=//p' | head -n 1)\n"
        "case \"$QUORRIN_GIT_SSHDIR\" in *[!A-Za-z0-9/._-]*) QUORRIN_GIT_SSHDIR= ;; esac\n"
        "if [ -n \"$QUORRIN_GIT_SSHDIR\" ]; then\n";
  }
  // Keeps the ssh command the host is set up with, trying GIT_SSH_COMMAND, core.sshCommand,
  // GIT_SSH and then plain ssh. From "/usr/bin/ssh -i k" the first word is cut to "ssh" and
  // matches. The cd lets ssh, and a master it leaves behind, run from / and not from the
  // repository folder. Git tells the kind of ssh program by the command's first word, which is now
  // cd, so the variant is named unless the host already names one.
  s += R"SH(QUORRIN_GIT_SSHBASE="${GIT_SSH_COMMAND:-$(git config --get core.sshCommand 2>/dev/null || printf '%s' "${GIT_SSH:-ssh}")}"
QUORRIN_GIT_SSHBIN="${QUORRIN_GIT_SSHBASE%% *}"
case "${QUORRIN_GIT_SSHBIN##*/}" in ssh)
  QUORRIN_GIT_SSHBASE="cd / && exec $QUORRIN_GIT_SSHBASE"
  [ -n "${GIT_SSH_VARIANT:-}" ] || git config --get ssh.variant >/dev/null 2>&1 || export GIT_SSH_VARIANT=ssh
esac
)SH";
  // The fi closes the test opened above for a non-empty folder. When no folder was found, the
  // export is skipped and git's ssh stays as it was.
  if (!fits)
    return s + "export GIT_SSH_COMMAND=\"$QUORRIN_GIT_SSHBASE -o ControlMaster=auto -o ControlPath=$QUORRIN_GIT_SSHDIR/git-%C "
               "-o ControlPersist=600\"\nfi\n";
  // The same words as this PC's git over ssh: the folder is the host's and
  // may hold blanks, quotes or "%", so it is quoted here, never expanded
  // unquoted by the shell git hands the command to.
  s += "export GIT_SSH_COMMAND=\"$QUORRIN_GIT_SSHBASE \"" + q(transport::transport_git_ssh_options(dir + "/git-%C")) + "\n";
  return s;
}

// Turns a clone's path into the folder name looked up under .claude/projects by the conv step:
// "/home/u/.q/p" becomes "-home-u--q-p". Different paths can give the same name, as "/a.b" and
// "/a/b" both do.
std::string conversation_dir_name(std::string_view clone) {
  std::string m(clone);
  for (auto& c : m)
    if (c == '/' || c == '.') c = '-';
  return m;
}

// Puts the whole preparation of one clone into one script. Order matters: install and manifest
// change the base before anything is copied from it, claim runs before clone so that clone copies
// only when no folder is there yet, and the new spare is started after the old one was taken. A
// failed step does not stop the next ones, so the caller has to look at the codes.
std::string remote_setup_script(const HostLayout& l, const std::vector<std::string>& seeded, const SetupExtras& x) {
  std::vector<std::string> urls;
  if (x.origin_url) urls.push_back(*x.origin_url);
  for (const auto& n : x.nested) urls.push_back(n.origin_url);
  std::string s = git_ssh_multiplex_block(l.root, urls);
  // No "set -u" over the whole: the steps that want it say so, and the
  // install loads the host's own shell code (nvm) without it.
  s += "BASE=" + q(l.base) + "\nCLONE=" + q(l.clone) + "\nSPARE=" + q(l.spare) + "\nCLONES=" + q(l.clones) +
       "\nSEEDED=(";
  for (const auto& rel : seeded) s += " " + q(rel);
  // The guard comes before the first step, since gc, claim and clone all remove folders. The
  // functions are defined outside the steps because each subshell inherits them from here.
  s += " )\n" + root_guard(l, {"BASE", "CLONE", "SPARE"}) + clone_script_functions();
  s += step("gc", "set -u\n" + staging_sweep_body(), false);
  if (x.support) s += support_steps(*x.support);
  // Installed once into the base, which every clone is copied from; a failed
  // install leaves no marker, so the next preparation tries again.
  if (x.install && !x.install->empty()) {
    std::string cmd;
    for (const auto& w : *x.install) cmd += (cmd.empty() ? "" : " ") + q(w);
    // The && writes the marker only after the command succeeded, while the last true makes the
    // step report 0 either way. A failed install thus shows in its stderr output and the missing
    // marker, not in rc. Each word of the command is quoted on its own, so an operator such as &&
    // among the words would be a plain argument.
    s += step("install", "export NVM_DIR=\"$HOME/.nvm\"\n[ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\" >/dev/null 2>&1\n" +
                         stray_marker_remove_script(l.base, ".quorrin-deps-installed") + "\n"
                         "if [ ! -e \"$BASE/.quorrin-deps-installed\" ]; then\n"
                         "  cd \"$BASE\" && " + cmd + " && : > \"$BASE/.quorrin-deps-installed\"\nfi\ntrue",
                  false);
  } else {
    // An empty step still prints its marker, which remote_setup_checked_steps counts on by listing
    // install in every case.
    s += step("install", ":", false);
  }
  // Written before claim and spare: the sidecar step and the spare's build both take the digest of
  // this file to tell which seed a spare was made from.
  s += step("manifest", "set -u\n" + seed_manifest_write_script(x.manifest_text), false);
  // A branch to reopen is inserted as it stands, so only a name the app's
  // own rule accepts is taken; any other makes a plain copy.
  std::optional<std::string> reopen;
  if (x.reopen_branch && clone::git_ref_name_is_valid(*x.reopen_branch)) reopen = x.reopen_branch;
  // The clone: there already, the spare taken by one rename (onto the
  // default branch as the base has it, its seeded files brought up to the
  // base's), or, in the next step, copied from the base.
  if (x.reopen_branch) {
    // A spare stands on the default branch, so it is not used when a branch is to be reopened, not
    // even when the branch name was refused. An existing clone is still left alone by the clone
    // step.
    s += step("claim", "echo QUORRIN_CLAIM=none", true);
  } else {
    // Prints one word for seed_claim_parse. The -L test beside -e makes a dangling link count as
    // present. If the rename fails, for instance because another run took the spare first, the
    // word is none and the next step copies the base. In a taken spare the checkout comes before
    // the carry, because its clean would remove untracked seeded files. What is no real spare, a
    // link included, is removed so that a new one can be built.
    s += step("claim", R"SH(set -u
if [ -e "$CLONE" ] || [ -L "$CLONE" ]; then
  echo QUORRIN_CLAIM=reused
elif [ -d "$SPARE/.git" ] && [ ! -L "$SPARE" ]; then
  mkdir -p "$(dirname "$CLONE")" 2>/dev/null
  if mv -T "$SPARE" "$CLONE" 2>/dev/null; then
    quorrin_checkout "$CLONE" fetch
    quorrin_links_drop "$CLONE"
    quorrin_carry "$CLONE" over "${SEEDED[@]}"
    echo QUORRIN_CLAIM=spare
  else
    echo QUORRIN_CLAIM=none
  fi
else
  rm -rf "$SPARE"
  echo QUORRIN_CLAIM=none
fi)SH",
                true);
  }
  // A copy is made in a staging folder and renamed into place, so a half
  // copy never has the clone's name.
  std::string on_branch = "    quorrin_checkout \"$STAGE\" nofetch\n";
  // The branch is fetched from origin itself, for at most 30 seconds where timeout exists. If the
  // fetch fails or the branch is not there, the script takes the else part and checks out the
  // default branch as for a plain copy.
  if (reopen)
    on_branch = "    find \"$STAGE/.git\" -type f -name '*.lock' -delete 2>/dev/null || true\n"
                "    REOPEN_GIT=git\n"
                "    if command -v timeout >/dev/null 2>&1; then REOPEN_GIT=\"timeout 30 git\"; fi\n"
                "    if GIT_TERMINAL_PROMPT=0 $REOPEN_GIT -C \"$STAGE\" fetch -q origin +refs/heads/" + *reopen +
                ":refs/remotes/origin/" + *reopen + " >/dev/null 2>&1 && git -C \"$STAGE\" rev-parse --verify -q origin/" +
                *reopen + " >/dev/null 2>&1; then\n"
                "      git -C \"$STAGE\" checkout -q -f -B " + *reopen + " origin/" + *reopen + " >/dev/null 2>&1 || true\n"
                "      git -C \"$STAGE\" clean -fdq >/dev/null 2>&1 || true\n"
                "    else\n  " + on_branch + "    fi\n";
  // The staging folder is removed first because cp -R into an existing folder would put the base
  // inside it. The second cp serves hosts whose cp does not know --reflink, and a partial first
  // copy is cleared before it. The two marker files describe the base and must not appear in a
  // clone. The staging name carries the agent and the pid, which the sweep reads. The link report
  // stands outside the if so that a claimed spare reports its dropped links too; a reused clone
  // has no list and prints nothing.
  s += step("clone", "set -u\nif [ ! -e \"$CLONE\" ] && [ ! -L \"$CLONE\" ]; then\n"
                     "  [ -d \"$BASE\" ] || exit 1\n"
                     "  mkdir -p \"$(dirname \"$CLONE\")\" || exit 1\n"
                     "  STAGE=\"$(dirname \"$CLONE\")/.building-$(basename \"$CLONE\")-b$$\"\n"
                     "  rm -rf \"$STAGE\"\n"
                     "  quorrin_maker_mark \"$STAGE\"\n"
                     "  cp --reflink=auto -R \"$BASE\" \"$STAGE\" 2>/dev/null || { rm -rf \"$STAGE\"; cp -R \"$BASE\" \"$STAGE\"; } ||"
                     " { rm -rf \"$STAGE\"; exit 1; }\n"
                     "  rm -f \"$STAGE/.quorrin-seed-complete\" \"$STAGE/.quorrin-deps-installed\"\n"
                     "  if [ -d \"$STAGE/.git\" ]; then\n" +
                         on_branch +
                         "    quorrin_exclude \"$STAGE\"\n"
                         "    quorrin_carry \"$STAGE\" absent \"${SEEDED[@]}\"\n"
                         "  fi\n"
                         "  quorrin_links_drop \"$STAGE\"\n"
                         "  mv -T \"$STAGE\" \"$CLONE\" || { rm -rf \"$STAGE\"; exit 1; }\n"
                         "fi\n"
                         // What a new clone (copied, or the spare claimed) lost of
                         // the links that led out of the base.
                         "quorrin_links_report \"$CLONE\"",
            true);
  if (x.nested.empty()) {
    s += step("nested", ":", false);
  } else {
    // A nested repository already there with the same origin is
    // fast-forwarded, anything else at its place is cloned again unless it
    // holds work; a folder on the way that is a link is never entered.
    std::string body = R"SH(set -u
quorrin_nested() {
  d="$1"; u="$2"; rel="$3"
  cur="$CLONE"
  IFS=/ read -r -a parts <<< "$rel"
  for part in "${parts[@]}"; do
    cur="$cur/$part"
    [ -L "$cur" ] && return 1
  done
  if [ -e "$d/.git" ]; then
    if [ "$(git -C "$d" remote get-url origin 2>/dev/null)" = "$u" ]; then
      GIT_TERMINAL_PROMPT=0 git -C "$d" pull -q --ff-only >/dev/null 2>&1
      return 0
    fi
    # Another remote: cloned again, unless it holds work that exists
    # nowhere else (changes, or commits on no remote branch).
    if [ -n "$(git -C "$d" status --porcelain 2>/dev/null)" ] ||
       [ -n "$(git -C "$d" log --branches --not --remotes -1 --format=%H 2>/dev/null)" ]; then
      return 1
    fi
  fi
  n=0
  while :; do
    rm -rf "$d"
    mkdir -p "$(dirname "$d")" && GIT_TERMINAL_PROMPT=0 git clone -q -- "$u" "$d" && return 0
    n=$((n + 1))
    [ "$n" -ge 3 ] && return 1
    sleep 2
  done
}
rc=0
)SH";
    // One repository that fails sets rc and the rest still run, so the step's code says that at
    // least one went wrong but not which. A clone is tried three times with two seconds between,
    // whereas a pull that fails counts as success because the repository is there.
    for (const auto& n : x.nested)
      body += "quorrin_nested \"$CLONE\"/" + q(n.relpath) + " " + q(n.origin_url) + " " + q(n.relpath) + " || rc=1\n";
    body += "exit \"$rc\"";
    s += step("nested", body, false);
  }
  // The next agent's spare is built off the script's way: detached, its
  // output dropped, so the preparation never waits for the copy.
  s += step("spare", spare_build_detached(l), false);
  // Claude Code's settings are replaced whole, by a file made beside them
  // with their mode, so a reader never sees half a file.
  s += step("trust", R"SH(F="$HOME/.claude.json"
[ -e "$F" ] || ( umask 077; printf '{}' > "$F" )
st=already
for r in "$CLONE" "$CLONES"; do
  [ "$(jq -r --arg r "$r" '.projects[$r].hasTrustDialogAccepted // false' "$F" 2>/dev/null)" = true ] && continue
  t=$(mktemp "$F.XXXXXX" 2>/dev/null) && cp -p "$F" "$t" 2>/dev/null &&
    jq --arg r "$r" '.projects[$r].hasTrustDialogAccepted = true' "$F" > "$t" 2>/dev/null && mv -f "$t" "$F"
  if [ $? = 0 ]; then
    [ "$st" = skip ] || st=set
  else
    [ -n "${t:-}" ] && rm -f "$t"
    st=skip
  fi
  t=
done
printf 'QUORRIN_TRUST=%s\n' "$st")SH",
            true);
  // A later launch needs no baseline, so its script ends with the conv step and the parser's tail
  // stays empty.
  if (!x.first_launch) {
    // A conversation Claude Code has kept for the clone, which the harness
    // then goes on with.
    s += step("conv", "if ls \"$HOME/.claude/projects/\"" + q(conversation_dir_name(l.clone)) +
                          "\"/\"*.jsonl >/dev/null 2>&1; then echo 1; else echo 0; fi",
              true);
    return s;
  }
  // A clone claimed from a spare built of the base's current seed takes
  // the digests made when the spare was built; the files go either way,
  // so a sidecar is never read twice.
  s += step("sidecar", "set -u\nQUORRIN_WANT=" + sha_of("$BASE/.git/quorrin-seed-manifest") + "\n" + R"SH(QUORRIN_HAVE=$(cat "$CLONE/.git/quorrin-seed-stamp" 2>/dev/null || true)
rc=1
if [ -n "$QUORRIN_WANT" ] && [ "$QUORRIN_WANT" = "$QUORRIN_HAVE" ] && [ -f "$CLONE/.git/quorrin-baseline" ]; then
  cat "$CLONE/.git/quorrin-baseline" && rc=0
fi
rm -f "$CLONE/.git/quorrin-baseline" "$CLONE/.git/quorrin-seed-stamp"
exit "$rc")SH",
            true);
  // The marker is printed by hand and before the listing, because what follows holds NULs and
  // perhaps line feeds and can only be read as the rest of the output. Nothing may be added to the
  // script after it. The fixed rc=0 says that the listing was reached, not that it worked.
  s += "printf '##QUORRIN step=baseline rc=0\\n'\nQUORRIN_HEAVY=(" + heavy_excludes() + " )\n";
  // The first listing gives untracked files that are ignored, the second those that are not. The
  // cd makes the names relative to the clone, as baseline_names_parse expects. If the clone is
  // missing, the listing is empty.
  s += R"SH(if cd "$CLONE" 2>/dev/null; then
  git ls-files --others --ignored --exclude-standard -z -- . "${QUORRIN_HEAVY[@]}" 2>/dev/null; true
  git ls-files --others --exclude-standard -z -- . "${QUORRIN_HEAVY[@]}" 2>/dev/null; true
fi
)SH";
  return s;
}


// Names the steps whose result a caller checks, in an order that is not the script's. sidecar is
// left out because its code 1 is normal. The conditions must match those in remote_setup_script,
// or a step would be expected that the script did not contain.
std::vector<std::string> remote_setup_checked_steps(const SetupExtras& x) {
  std::vector<std::string> s{"gc", "install", "claim", "nested"};
  s.push_back("trust");
  s.push_back("spare");
  if (x.support) s.insert(s.end(), {"conf", "hooks", "probe"});
  s.push_back("manifest");
  s.push_back(x.first_launch ? "baseline" : "conv");
  return s;
}

// Writes just the support files, outside a full preparation. There is no probe step, and with
// hooks false only the tmux settings go in.
std::string support_files_script(const SupportFiles& f, bool hooks) { return "set -u\n" + support_conf_hooks(f, hooks); }

// Needs BASE to be set and must run inside a step, since its exit 0 for a base without .git would
// end a whole script. The text goes to a temporary file and is renamed, so a digest taken
// meanwhile is that of a whole manifest.
std::string seed_manifest_write_script(const std::string& text) {
  // Every manifest line starts with a digit, so none can end the document.
  return "[ -d \"$BASE/.git\" ] || exit 0\nQUORRIN_MT=\"$BASE/.git/quorrin-seed-manifest.tmp.$$\"\n"
         "cat > \"$QUORRIN_MT\" <<'QUORRIN_SEED_MANIFEST_EOF' || exit 1\n" +
         text + (text.empty() || text.ends_with('\n') ? "" : "\n") +
         "QUORRIN_SEED_MANIFEST_EOF\nmv -f \"$QUORRIN_MT\" \"$BASE/.git/quorrin-seed-manifest\"";
}

// Returns the first trust line's word as it was printed, and "?" when the step gave none.
std::string seed_trust_parse(std::string_view text) {
  std::optional<std::string> found;
  each_line(text, [&](std::string_view raw) {
    if (found) return;
    auto line = trim_line(raw);
    if (line.starts_with("QUORRIN_TRUST=")) found = line.substr(14);
  });
  return found.value_or("?");
}

// Turns the probe step's printed status into "1" for a running session, "0" for none and "?" for
// anything that is not a number. So "0\n" gives "1" and "1\n" gives "0".
std::string seed_alive_parse(std::string_view text) {
  auto v = trim_line(text);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  // A 32-bit number, signed: 0 is the session there, any other is none.
  std::string_view n = v;
  // from_chars takes a minus sign but no plus, so the plus is removed by hand; the second test
  // keeps "+-1" from then passing as a number.
  if (n.starts_with('+')) {
    n.remove_prefix(1);
    if (n.starts_with('-')) return "?";
  }
  int32_t code = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), code);
  // The whole text must be one number: "0 x" stops early and a value beyond 32 bits sets an error,
  // and both give "?".
  if (n.empty() || ec != std::errc() || end != n.data() + n.size()) return "?";
  return code == 0 ? "1" : "0";
}

// Maps file names to lower-case digests. Lines of another shape are skipped without notice, so a
// file missing from the map was not hashed. A name that appears twice keeps the later digest.
std::map<std::string, std::string> sha256sum_lines_parse(std::string_view text) {
  std::map<std::string, std::string> out;
  each_line(text, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // sha256sum puts a backslash before the digest when it had to escape the name. Without this
    // test the digest would start one place late and the line would be refused.
    const bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    // 64 digits, two separator characters and a name of at least one letter make 67. The check
    // also keeps the fixed positions read below within the line.
    if (line.size() < 67) return;
    for (size_t i = 0; i < 64; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return;
    if (line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return;
    std::string hex(line.substr(0, 64));
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto raw = line.substr(66);
    std::string name;
    if (!escaped) {
      name = raw;
    } else {
      for (size_t i = 0; i < raw.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept. Otherwise "\n" and
        // "\r" become their control characters and any other pair gives its second character, so a
        // doubled backslash becomes one.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
          name.push_back(raw[i]);
          continue;
        }
        const char n = raw[++i];
        name.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
      }
    }
    out[std::move(name)] = std::move(hex);
  });
  return out;
}

// Splits the tail after the baseline marker at its NULs, merges both listings and sorts them. Git
// lists an untracked nested repository as a name ending in "/", and such entries are dropped
// because they are not files. Names that are not valid UTF-8 are left out as well, and so have no
// baseline entry.
std::vector<std::string> baseline_names_parse(std::string_view tail) {
  std::vector<std::string> names;
  size_t a = 0;
  while (a < tail.size()) {
    auto b = tail.find('\0', a);
    if (b == std::string_view::npos) b = tail.size();
    auto n = tail.substr(a, b - a);
    // A name the host sent is stored as a relative path of the clone.
    if (!n.empty() && !n.ends_with('/') && text::utf8_valid(n) && agents::relpath_is_safe(n)) names.emplace_back(n);
    a = b + 1;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Reads NUL-separated names, relative to the clone, from stdin. The -r runs nothing for an empty
// list, and the "--" keeps a name that starts with "-" from being taken as an option. The extra sh
// fills $0, so the first name is not lost from "$@". The final true makes the status 0 even when
// files have vanished, so success has to be judged by the lines returned.
std::string baseline_hash_command(std::string_view clone) {
  return "cd " + q(clone) + R"SH( 2>/dev/null && xargs -0 -r sh -c 'if command -v sha256sum >/dev/null 2>&1; then sha256sum -- "$@"; else shasum -a 256 -- "$@"; fi' sh 2>/dev/null; true)SH";
}

// Prints present, stale or absent, and has already deleted the spare when it says stale. A spare
// with a baseline.tmp is still being hashed by its build and has no stamp yet, so it counts as
// present. With no manifest in the base there is nothing to compare, and the spare stays.
std::string remote_spare_probe_script(const HostLayout& l) {
  std::string s = "set -u\nBASE=" + q(l.base) + "\nSPARE=" + q(l.spare) + "\n" + root_guard(l, {"BASE", "SPARE"});
  s += "QUORRIN_WANT=" + sha_of("$BASE/.git/quorrin-seed-manifest") + "\n";
  s += R"SH(if [ -d "$SPARE/.git" ]; then
  QUORRIN_HAVE=$(cat "$SPARE/.git/quorrin-seed-stamp" 2>/dev/null || true)
  if [ -e "$SPARE/.git/quorrin-baseline.tmp" ]; then
    echo QUORRIN_SPARE=present
  elif [ -n "$QUORRIN_WANT" ] && [ "$QUORRIN_WANT" != "$QUORRIN_HAVE" ]; then
    rm -rf "$SPARE"
    echo QUORRIN_SPARE=stale
  else
    echo QUORRIN_SPARE=present
  fi
else
  echo QUORRIN_SPARE=absent
fi
)SH";
  return s;
}

// Returns the first state word unchanged, so a new word in the script reaches the caller as it is;
// "unknown" stands for output without a state line.
std::string spare_state_parse(std::string_view out) {
  std::optional<std::string> found;
  each_line(out, [&](std::string_view raw) {
    if (found) return;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("QUORRIN_SPARE=")) found = std::string(line.substr(14));
  });
  return found.value_or("unknown");
}

// Runs detached and ends quietly with 0 if a spare exists or another build holds the staging
// folder. Both the lock and the copy use the same folder, so removing it also frees the lock.
std::string remote_spare_build_script(const HostLayout& l) {
  std::string s = "set -u\nBASE=" + q(l.base) + "\nSPARE=" + q(l.spare) + "\nSTAGING=\"$SPARE.building\"\nQUORRIN_PUB=0\n";
  // One build at a time: the staging folder is taken by mkdir, and kept
  // younger than the sweep's hour while the build runs.
  s += "[ -e \"$SPARE\" ] && exit 0\nmkdir \"$STAGING\" 2>/dev/null || exit 0\n";
  // The digest is taken before the copy. If the manifest changes while the copy runs, the stamp no
  // longer matches and the probe calls the spare stale, where a digest taken later would pass old
  // files off as current.
  s += "QUORRIN_STAMP=" + sha_of("$BASE/.git/quorrin-seed-manifest") + "\n";
  s += checkout_functions();
  // The heartbeat also ends once the build is gone without its EXIT trap
  // (killed outright): otherwise it would keep that build's staging folder
  // young for ever, and no spare would be built there again. Its touch
  // makes nothing (-c): the folder may be published between its look and
  // its touch.
  s += R"SH(( trap 'kill $(jobs -p) 2>/dev/null; exit 0' TERM; while [ -d "$STAGING" ] && kill -0 $$ 2>/dev/null; do touch -c "$STAGING" 2>/dev/null || true; sleep 120 & wait "$!"; done ) >/dev/null 2>&1 </dev/null &
QUORRIN_HB=$!
trap 'kill "$QUORRIN_HB" 2>/dev/null || true' EXIT
git -C "$BASE" fetch --all --prune >/dev/null 2>&1 && date +%s > "$BASE/.git/quorrin-last-fetch" 2>/dev/null || true
if cp --reflink=auto -R "$BASE/." "$STAGING/" 2>/dev/null || cp -R "$BASE/." "$STAGING/"; then
  if [ -d "$STAGING/.git" ]; then
    quorrin_checkout "$STAGING" nofetch
    quorrin_exclude "$STAGING"
  fi
  # Never into a spare another build published since the look above.
  if [ ! -e "$SPARE" ]; then mv -T "$STAGING" "$SPARE" && QUORRIN_PUB=1 || rm -rf "$STAGING"; else rm -rf "$STAGING"; fi
else
  rm -rf "$STAGING"; exit 0
fi
# What the published spare was made from, and the digests of its untracked
# files, so its first agent need not hash them.
if [ "$QUORRIN_PUB" = 1 ] && [ -n "$QUORRIN_STAMP" ] && [ -d "$SPARE/.git" ]; then
  ( cd "$SPARE" && { git ls-files --others --ignored --exclude-standard -z -- .)SH" + heavy_excludes() +
       "; git ls-files --others --exclude-standard -z -- ." + heavy_excludes() + R"SH(; } |
      xargs -0 -r sh -c 'sha256sum -- "$@" 2>/dev/null || shasum -a 256 -- "$@" 2>/dev/null' sh > .git/quorrin-baseline.tmp &&
      mv -f .git/quorrin-baseline.tmp .git/quorrin-baseline &&
      printf '%s\n' "$QUORRIN_STAMP" > .git/quorrin-seed-stamp.tmp && mv -f .git/quorrin-seed-stamp.tmp .git/quorrin-seed-stamp ) >/dev/null 2>&1 || true
fi
)SH";
  return s;
}

std::string remote_spare_build_start_script(const HostLayout& l, const std::optional<std::string>& origin) {
  // Without an origin no ssh setup is written, and the build's fetch uses git's ssh as the host
  // has it.
  std::string s = origin ? git_ssh_multiplex_block(l.root, {*origin}) : std::string();
  s += "set -u\nBASE=" + q(l.base) + "\nSPARE=" + q(l.spare) + "\n" + root_guard(l, {"BASE", "SPARE"});
  // The build takes its staging folder with a plain mkdir, which fails without the parent and
  // would end the build silently. For "/r/clones/p/.spare" the folder made here is "/r/clones/p".
  const auto cut = l.spare.rfind('/');
  s += "mkdir -p " + q(cut == std::string::npos || cut == 0 ? l.spare : l.spare.substr(0, cut)) + " 2>/dev/null || true\n";
  // The sweep comes first so that a staging folder left by a dead build, once it is old enough,
  // does not make the new build quit.
  s += step("gc", staging_sweep_body(), false);
  s += step("spare", spare_build_detached(l), false);
  return s;
}

}  // namespace quorrin::remote_seed
