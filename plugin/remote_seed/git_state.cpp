/*
 * Asks a clone about its git state with one generated shell script and folds the printed lines
 * into a struct. The clone's path yields the path of its base checkout; that path, or none, goes
 * into the script builder, the transport runs the script, and the parser reads the keyed lines
 * back. The key words printed by the script and those in the parser's table have to match, since
 * the parsing loop passes over a line with an unknown key. A field whose line does not arrive
 * keeps its default.
 */
#include "plugin/remote_seed/git_state.h"

#include <cctype>

#include "base/text/utf8.h"
#include "plugin/remote_seed/tree_copy.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/remote_paths.h"
#include "base/text/lines.h"

namespace quorrin::remote_seed {

namespace {


// Cuts at both kinds of slash and drops empty pieces, so "/srv//clones/app/" gives srv, clones and
// app. The pieces are views into p, which has to outlive them.
std::vector<std::string_view> path_parts(std::string_view p) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = p.size();
    if (end > at) out.push_back(p.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The project part is put into a new path, so "..", which would lead out of the base folder, is
// refused, as is a part with a colon.
bool ordinary_part(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find(':') == std::string_view::npos;
}

// Porcelain entries of desktop junk only are no change.
bool porcelain_junk(std::string_view entry) {
  auto blank = [](std::string_view s) {
    for (char c : s)
      if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
  };
  if (blank(entry)) return true;
  std::string_view path = entry.size() > 3 ? entry.substr(3) : std::string_view();
  // A rename reads "old -> new", and the new name decides.
  if (auto arrow = path.find(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.remove_suffix(1);
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.front()))) path.remove_prefix(1);
  auto slash = path.rfind('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == ".DS_Store" || last == "Thumbs.db" || last == "Desktop.ini";
}

bool flag_value(std::string_view rest) {
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  // Anything but a lone 1, the empty value included, counts as false.
  return rest == "1";
}

}  // namespace

// Compares part by part rather than as text, so doubled or trailing slashes make no difference.
// With the root "/srv/q" the clones folder has three parts; "/srv/q/clones/app/a1" has five, so
// app is the project and the result is "/srv/q/base/app".
std::optional<std::string> clone_base_path(std::string_view clone, std::string_view root) {
  const auto tree = transport::remote_path_join(transport::PathFlavour::Transport, root, {"clones"}).generic_string();
  auto want = path_parts(tree);
  auto have = path_parts(clone);
  // The clones folder itself, a project folder and anything below an agent's folder fail here. The
  // indexing further down relies on this exact count.
  if (have.size() != want.size() + 2) return std::nullopt;
  for (size_t i = 0; i < want.size(); ++i)
    if (have[i] != want[i]) return std::nullopt;
  const auto project = have[want.size()], agent = have[want.size() + 1];
  // Only the project is checked for UTF-8, because the agent part does not enter the result.
  if (!ordinary_part(project) || !ordinary_part(agent) || !text::utf8_valid(project)) return std::nullopt;
  return transport::remote_path_join(transport::PathFlavour::Transport, root, {"base", std::string(project)})
      .generic_string();
}

std::string clone_git_state_script(std::string_view clone, const std::optional<std::string>& base) {
  std::string s = qr_git_dirs_definition();
  s += "CLONE=" + sq(clone) + "\n";
  // BASE is set even when there is no base: empty, it turns off the base report and the comparison
  // with the base, and NOUNIQUE comes out 0.
  s += base ? "BASE=" + sq(*base) + "\n" : std::string("BASE=''\n");
  s += qr_git_dirs_report_line("CLONE", "clone", "\\n");
  // The closing "; }" has to follow on the same line, since a shell line cannot begin with a
  // semicolon; so the trailing line break is cut off first.
  std::string base_line = qr_git_dirs_report_line("BASE", "base", "\\n");
  while (!base_line.empty() && std::isspace(static_cast<unsigned char>(base_line.back()))) base_line.pop_back();
  s += "[ -z \"$BASE\" ] || { " + base_line + "; }\n";
  // This does not exit. For a folder that is not there the cd below fails as well, so missing and
  // unreadable both end up true.
  s += "[ -e " + sq(clone) + " ] || echo 'MISSING 1'\n";
  // The git calls and file tests below use paths relative to the clone, so the script ends here
  // unless it could enter it. It ends with code 0 and leaves the answer to the printed lines.
  s += "cd " + sq(clone) + " 2>/dev/null || { echo 'UNREADABLE 1'; echo 'REPO 0'; exit 0; }\n";
  // The process substitutions and arrays need bash. AHEAD is also 0 when there is no upstream, so
  // it has to be read together with UPSTREAM. MERGED tests HEAD against origin's default branch,
  // then origin/main or origin/master, and failing those the current branch's name. NOUNIQUE
  // starts at 0 and turns 1 only after the commit test passes and no compared file differs; names
  // containing ".quorrin-" are not compared. The nested search finds .git at most four levels down
  // and stops at the first repository with changes, unpushed commits or commits without an
  // upstream.
  s += R"SH(command -v git >/dev/null 2>&1 || { echo 'NOGIT 1'; echo 'REPO 0'; exit 0; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then echo 'REPO 1'; else echo 'REPO 0'; exit 0; fi
b=$(git rev-parse --abbrev-ref HEAD 2>/dev/null)
if [ -n "$b" ] && [ "$b" != HEAD ]; then printf 'BRANCH %s\n' "$b"; fi
if git rev-parse --abbrev-ref --symbolic-full-name '@{u}' >/dev/null 2>&1; then echo 'UPSTREAM 1'; else echo 'UPSTREAM 0'; fi
if [ -n "$(git rev-list '@{u}..HEAD' 2>/dev/null)" ]; then echo 'AHEAD 1'; else echo 'AHEAD 0'; fi
has_remote=0; git remote get-url origin >/dev/null 2>&1 && has_remote=1
echo "REMOTE $has_remote"
def=$(git symbolic-ref --short refs/remotes/origin/HEAD 2>/dev/null); def=${def#origin/}
if [ -z "$def" ]; then for c in main master; do git rev-parse -q --verify "origin/$c" >/dev/null 2>&1 && { def=$c; break; }; done; fi
[ -n "$def" ] || def=$b
if [ "$has_remote" = 1 ]; then ref="origin/$def"; else ref="$def"; fi
merged=0
[ -n "$def" ] && git merge-base --is-ancestor HEAD "$ref" >/dev/null 2>&1 && merged=1
echo "MERGED $merged"
git status --porcelain 2>/dev/null | while IFS= read -r l; do printf 'P %s\n' "$l"; done
junk() { grep -v -E '(^|/)(\.DS_Store|Thumbs\.db|Desktop\.ini)$'; }
nu=0
ch=$(git rev-parse -q --verify 'HEAD^{commit}' 2>/dev/null)
if [ -n "$BASE" ] && [ -n "$ch" ] && [ "$(git -C "$BASE" rev-parse --is-inside-work-tree 2>/dev/null)" = true ]; then
  bh=$(git -C "$BASE" rev-parse -q --verify 'HEAD^{commit}' 2>/dev/null)
  # Every commit of the clone is the base's: its HEAD is the base's, or one
  # in the base's history (the project moved on since the clone was made).
  if [ "$ch" = "$bh" ] || { [ -n "$bh" ] && git -C "$BASE" merge-base --is-ancestor "$ch" "$bh" 2>/dev/null; }; then
    # Each tracked file the clone changed, and each untracked one, is in
    # the base as it is here: the same bytes and executable bit, or a link
    # to the same target; one the clone deleted is gone there too. What the
    # base holds besides (the project's own later edits) is not the clone's.
    qr_same() {
      if [ -L "$1" ] || [ -L "$BASE/$1" ]; then
        [ -L "$1" ] && [ -L "$BASE/$1" ] && [ "$(readlink -- "$1")" = "$(readlink -- "$BASE/$1")" ]
      elif [ -e "$1" ]; then
        [ -f "$1" ] && [ -f "$BASE/$1" ] && { [ -x "$1" ] && [ -x "$BASE/$1" ] || { [ ! -x "$1" ] && [ ! -x "$BASE/$1" ]; }; } &&
          cmp -s -- "$1" "$BASE/$1"
      else
        [ ! -e "$BASE/$1" ]
      fi
    }
    X=(':(exclude,glob)**/.DS_Store' ':(exclude,glob)**/Thumbs.db' ':(exclude,glob)**/Desktop.ini')
    nu=1
    # A listing that fails ends in a name no listing gives (git's paths
    # never begin with a slash).
    while IFS= read -r -d '' f; do
      case "$f" in /*) nu=0; break ;; *.quorrin-*) continue ;; esac
      qr_same "$f" || { nu=0; break; }
    done < <(git --no-pager diff --no-renames --name-only -z HEAD -- . "${X[@]}" 2>/dev/null || printf '/failed\0'
             git ls-files --others --exclude-standard -z -- . "${X[@]}" 2>/dev/null || printf '/failed\0')
  fi
fi
echo "NOUNIQUE $nu"
nun=0; nrepo=
while IFS= read -r -d '' gd; do
  [ "$gd" = "$CLONE/.git" ] && continue
  case "$gd" in */node_modules/*|*/vendor/*|*/target/*) continue ;; esac
  repo=${gd%/.git}
  st=$(git -C "$repo" status --porcelain 2>/dev/null | while IFS= read -r l; do p=${l:3}; p=${p##* -> }; printf '%s\n' "$p"; done | junk | grep -v '^$')
  unsafe=0
  [ -n "$st" ] && unsafe=1
  if [ "$unsafe" = 0 ] && git -C "$repo" rev-parse -q --verify HEAD >/dev/null 2>&1; then
    if ! git -C "$repo" rev-parse --abbrev-ref --symbolic-full-name '@{u}' >/dev/null 2>&1; then unsafe=1
    elif [ -n "$(git -C "$repo" rev-list '@{u}..HEAD' 2>/dev/null)" ]; then unsafe=1; fi
  fi
  if [ "$unsafe" = 1 ]; then nun=1; nrepo=${repo#"$CLONE"/}; break; fi
done < <(find "$CLONE" -maxdepth 4 -name .git \( -type d -o -type f \) -print0 2>/dev/null)
echo "NESTEDUNSAFE $nun"
if [ -n "$nrepo" ]; then nrepo=${nrepo//$'\r'/}; nrepo=${nrepo//$'\n'/}; printf 'NESTEDREPO %s\n' "$nrepo"; fi
true
)SH";
  return s;
}

CloneGitState clone_git_state_parse(std::string_view out) {
  repaired_git_parse(out, "close_assessment.repaired_git");
  CloneGitState st;
  std::vector<std::string_view> porcelain;
  for (auto line : text::lines(out)) {
    // The table points into st, so a match writes the field directly. Each key ends in a blank,
    // which keeps one key from matching a longer word that begins with it. If a key comes twice,
    // the later line wins.
    struct Flag {
      std::string_view key;
      bool* dst;
    } flags[] = {{"REPO ", &st.repo},         {"UPSTREAM ", &st.upstream}, {"AHEAD ", &st.ahead},
                 {"REMOTE ", &st.remote},     {"MERGED ", &st.merged},     {"OPENPR ", &st.open_pr},
                 {"NOUNIQUE ", &st.no_unique}, {"NESTEDUNSAFE ", &st.nested_unsafe},
                 {"MISSING ", &st.missing},   {"UNREADABLE ", &st.unreadable}, {"NOGIT ", &st.no_git}};
    bool matched = false;
    for (const auto& f : flags)
      if (line.starts_with(f.key)) {
        *f.dst = flag_value(line.substr(f.key.size()));
        matched = true;
      }
    if (matched) continue;
    // The cut lengths cover the key and its one blank. For "P  M a.txt" this keeps " M a.txt",
    // whose leading blank is a status column that the cut at three in porcelain_junk counts on.
    if (line.starts_with("BRANCH ")) st.branch = std::string(line.substr(7));
    else if (line.starts_with("P ")) porcelain.push_back(line.substr(2));
    else if (line.starts_with("NESTEDREPO ") && line.size() > 11) st.nested.push_back(std::string(line.substr(11)));
  }
  // One entry that is not junk is enough to make the clone dirty.
  for (auto p : porcelain)
    if (!porcelain_junk(p)) st.dirty = true;
  return st;
}

// Only the run can fail here; the parser has no error result, so an empty but successful reply
// gives a state with every flag at its default.
std::expected<CloneGitState, std::string> clone_git_state_probe(const transport::HostTransport& t,
                                                                std::string_view clone,
                                                                const std::optional<std::string>& base,
                                                                uint64_t timeout_secs) {
  auto out = transport::transport_run_script(t, clone_git_state_script(clone, base), timeout_secs);
  if (!out) return std::unexpected(out.error());
  return clone_git_state_parse(*out);
}

}  // namespace quorrin::remote_seed
