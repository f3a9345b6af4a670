/*
 * Generates one shell script that brings a clone to the state of its base, runs it through the
 * given runner and decodes what it prints into a `CarryOutcome`. The script and the reply parser
 * are a pair: a status line, then NUL-closed records of the form "kind field path", so a change to
 * one side needs the same change in the other. What was already done is remembered in the clone's
 * own `.git` folder, not in this process. Steps the script gives up on leave with codes 4 to 7,
 * and a nonzero code is reported before the reply is read.
 */
#include "plugin/remote_seed/carry.h"

#include <algorithm>
#include <cctype>

#include "plugin/agents/close_assessment.h"
#include "plugin/remote_seed/remote_clone_side.h"
#include "plugin/remote_seed/script.h"
#include "plugin/remote_seed/tree_copy.h"
#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

namespace {


// The app's markers and the folders a carry neither copies nor prunes.
std::string carry_excludes() {
  // The same list filters the base's listing and the clone's. A folder left out of the base's
  // listing alone would have the clone's own files there deleted as no longer in the base.
  std::vector<std::string> x;
  agents::carry_exclude_pathspec(x, ".quorrin-*");
  for (std::string_view n : {"target", ".build", ".next", ".nuxt", ".svelte-kit", ".gradle", ".dart_tool", "__pycache__"})
    agents::carry_exclude_pathspec(x, n);
  for (std::string_view n : kTreeExcludes) agents::carry_exclude_pathspec(x, n);
  std::string out;
  for (const auto& p : x) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

// Build output and desktop junk never count among the carried digests.
bool carry_hash_kept(std::string_view rel) {
  if (rel.empty()) return false;
  size_t at = 0;
  std::string_view last;
  // With `<=` a trailing separator yields a last, empty component: for "a/" the second turn starts
  // at 2, the length of the path, and `last` ends up empty, not "a".
  while (at <= rel.size()) {
    size_t end = rel.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = rel.size();
    auto c = rel.substr(at, end - at);
    if (std::find(std::begin(kHeavyFolders), std::end(kHeavyFolders), c) != std::end(kHeavyFolders)) return false;
    last = c;
    at = end + 1;
  }
  return last != ".DS_Store" && last != "Thumbs.db";
}

}  // namespace

std::string this_pc_carry_script(std::string_view base, std::string_view clone) {
  std::string s = qr_git_dirs_definition() + links_drop_definition();
  // The excludes become words of a bash array, so they are read as shell source, while the two
  // paths are quoted by `sq` first.
  s += "BASE=" + sq(base) + "\nCLONE=" + sq(clone) + "\nM=\"$CLONE/.git/quorrin-carried\"\nSTART=" +
       sq("refs/quorrin/thread-start") + "\nUSERHEAD=" + sq("refs/quorrin/user-head") + "\nX=( " + carry_excludes() +
       " )\n";
  // Both `.git` entries must be directories; one that is a file also answers "nogit". The exit
  // code is 0, so the caller sees an ordinary reply, not a failed run.
  s += "{ [ -d \"$CLONE/.git\" ] && [ -d \"$BASE/.git\" ]; } || { echo QUORRIN_CARRY=nogit; exit 0; }\n";
  s += qr_git_dirs_report_line("BASE", "base", "\\n");
  s += qr_git_dirs_report_line("CLONE", "clone", "\\n");
  // The order matters. The staged patch goes in through the index first, because the unstaged one
  // is a diff against that index; if the first fails, the second is not tried. Stale files are
  // unlinked before the copy, and links are dropped before the tree is recorded and files are
  // hashed. `add -u` works on a copy of the index, so the recorded tree includes unstaged edits
  // while the clone's real index keeps only the staged ones. The marker comes after the last step
  // that can exit nonzero, so such a run can be repeated; a patch that failed to apply still marks
  // the clone.
  s += R"SH([ -e "$M" ] && { echo QUORRIN_CARRY=already; exit 0; }
G() { git -c core.fsmonitor=false -c core.untrackedCache=false -c core.quotepath=off "$@"; }
T=$(mktemp -d) || exit 4
trap 'rm -rf "$T"' EXIT
: > "$T/t"
AP=none
if UH=$(G -C "$BASE" rev-parse -q --verify HEAD); then
  CH=$(G -C "$CLONE" rev-parse -q --verify HEAD)
  UB=$(G -C "$BASE" symbolic-ref -q --short HEAD)
  CB=$(G -C "$CLONE" symbolic-ref -q --short HEAD)
  if [ "$UH" != "$CH" ] || [ "$UB" != "$CB" ]; then
    G -C "$CLONE" fetch -q "$BASE" "+HEAD:$USERHEAD" >/dev/null 2>&1
    if [ -n "$UB" ]; then G -C "$CLONE" checkout -q -f -B "$UB" "$UH" >/dev/null 2>&1
    else G -C "$CLONE" checkout -q -f --detach "$UH" >/dev/null 2>&1; fi
  fi
  O=(--binary --full-index --no-renames --no-ext-diff --no-textconv)
  G -C "$BASE" diff --cached "${O[@]}" HEAD -- > "$T/s" || exit 5
  G -C "$BASE" diff "${O[@]}" -- > "$T/w" || exit 5
  G -C "$BASE" diff --name-only -z --no-renames HEAD -- > "$T/t" || exit 5
  if [ -s "$T/s" ] || [ -s "$T/w" ]; then AP=ok; fi
  if [ -s "$T/s" ]; then G -C "$CLONE" apply --index --binary --whitespace=nowarn "$T/s" 2>/dev/null || AP=failed; fi
  if [ "$AP" = ok ] && [ -s "$T/w" ]; then G -C "$CLONE" apply --binary --whitespace=nowarn "$T/w" 2>/dev/null || AP=failed; fi
fi
G -C "$BASE" ls-files --others --exclude-standard -z -- . "${X[@]}" > "$T/u" || exit 6
G -C "$BASE" ls-files --others --ignored --exclude-standard -z -- . "${X[@]}" > "$T/i" || exit 6
# A file whose folder in the clone is a link is left out: never written through.
for k in u i; do
  QR_DIR="$CLONE" perl -0 -ne 'chomp; my @c = split m{/}, $_; pop @c; my $cur = $ENV{QR_DIR}; for my $c (@c) { $cur .= "/$c"; next LINE if -l $cur; } print "$_\0";' < "$T/$k" > "$T/$k.safe" || exit 6
  mv -f "$T/$k.safe" "$T/$k"
done
cat "$T/u" "$T/i" > "$T/all"
{ G -C "$CLONE" ls-files --others --exclude-standard -z -- . "${X[@]}" &&
  G -C "$CLONE" ls-files --others --ignored --exclude-standard -z -- . "${X[@]}"; } > "$T/c" || exit 6
( cd "$CLONE" && QR_ALL="$T/all" perl -0 -ne 'BEGIN { open(my $a, "<", $ENV{QR_ALL}) or die; local $/ = "\0"; while (<$a>) { chomp; $k{$_} = 1; } } chomp; next if $k{$_}; unlink $_ if -l $_ || -f _;' < "$T/c" ) || exit 6
if [ -s "$T/all" ]; then
  ( cd "$BASE" && tar --null -T "$T/all" -cf - ) | ( cd "$CLONE" && tar xf - ) || exit 7
  # The folders tar made for them get the base's permission bits (an
  # owner-only folder stays so), their owner's access kept.
  QR_B="$BASE" QR_C="$CLONE" perl -0 -ne 'chomp; my @c = split m{/}, $_; pop @c; my $r = ""; for my $c (@c) { $r .= ($r eq "" ? "" : "/") . $c; next if $seen{$r}++; my @b = lstat("$ENV{QR_B}/$r"); next unless @b && -d _; my @k = lstat("$ENV{QR_C}/$r"); chmod((($b[2] & 0777) | 0700), "$ENV{QR_C}/$r") if @k && -d _; }' < "$T/all" || true
fi
# Links that lead out of the base (carried, checked out or applied) go.
quorrin_links_drop "$CLONE"
cp "$CLONE/.git/index" "$T/idx" 2>/dev/null
GIT_INDEX_FILE="$T/idx" git -c core.fsmonitor=false -C "$CLONE" add -u -- . >/dev/null 2>&1
TREE=$(GIT_INDEX_FILE="$T/idx" G -C "$CLONE" write-tree 2>/dev/null)
[ -n "$TREE" ] && G -C "$CLONE" update-ref "$START" "$TREE" >/dev/null 2>&1
: > "$M"
echo "QUORRIN_CARRY=done apply=$AP"
L="$CLONE/.git/quorrin-links-dropped"
if [ -f "$L" ]; then
  while IFS= read -r -d '' p; do printf 'l - %s\0' "$p"; done < "$L"
  rm -f "$L"
fi
while IFS= read -r -d '' p; do [ -n "$p" ] && printf 't - %s\0' "$p"; done < "$T/t"
h() { if command -v sha256sum >/dev/null 2>&1; then sha256sum; else shasum -a 256; fi | cut -c1-64; }
for k in u i; do
  while IFS= read -r -d '' p; do
    f="$CLONE/$p"
    if [ -f "$f" ] && [ ! -L "$f" ] && [ -r "$f" ]; then printf '%s %s %s\0' "$k" "$(h < "$f")" "$p"; fi
  done < "$T/$k"
done
)SH";
  return s;
}

std::expected<CarryOutcome, std::string> carry_reply_parse(std::string_view out) {
  constexpr std::string_view kRepaired = "QUORRIN_GIT_REPAIRED=";
  // Repair reports come ahead of the status line. If the last of them has no newline, nothing is
  // left and the reply ends as unreadable.
  while (out.starts_with(kRepaired)) {
    auto nl = out.find('\n');
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
  }
  auto nl = out.find('\n');
  std::string_view status = out.substr(0, nl);
  std::string_view records = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
  while (!status.empty() && std::isspace(static_cast<unsigned char>(status.back()))) status.remove_suffix(1);
  while (!status.empty() && std::isspace(static_cast<unsigned char>(status.front()))) status.remove_prefix(1);
  CarryOutcome c;
  // No repository is not an error: the outcome has zero counts and both flags false.
  if (status == "QUORRIN_CARRY=nogit") return c;
  if (status == "QUORRIN_CARRY=already") {
    c.already = true;
    return c;
  }
  if (!status.starts_with("QUORRIN_CARRY=done")) return std::unexpected(std::string("carry reply unreadable"));
  c.apply_failed = status.ends_with("apply=failed");
  size_t at = 0;
  // Records are split at NUL, not at newlines, so a path may hold a newline.
  while (at < records.size()) {
    size_t end = records.find('\0', at);
    if (end == std::string_view::npos) end = records.size();
    auto r = records.substr(at, end - at);
    at = end + 1;
    auto sp1 = r.find(' ');
    if (sp1 != 1) continue;
    // Only the second space separates, so a path keeps its own spaces: in "l - a b" it is at 3 and
    // the path is "a b"; after a 64-digit hash it is at 66 and the path starts at 67.
    auto sp2 = r.find(' ', 2);
    if (sp2 == std::string_view::npos) continue;
    const char kind = r[0];
    if (kind == 't') {
      ++c.tracked;
      continue;
    }
    if (kind == 'l') {
      if (sp2 == 3) c.links_dropped.emplace_back(r.substr(4));
      continue;
    }
    if (kind != 'u' && kind != 'i') continue;
    // Counted before the filter below, so the counts can exceed the number of hashes.
    ++(kind == 'u' ? c.untracked : c.ignored);
    auto hash = r.substr(2, sp2 - 2);
    auto path = r.substr(sp2 + 1);
    if (!carry_hash_kept(path)) continue;
    if (auto d = hex_digest_prefix(hash)) c.hashes[std::string(path)] = *d;
  }
  return c;
}

std::expected<CarryOutcome, std::string> this_pc_carry(const SeedRunner& runner, std::string_view base,
                                                       std::string_view clone) {
  auto run = runner.run_script(this_pc_carry_script(base, clone));
  if (!run) return std::unexpected(run.error());
  // A run that ended without any code counts as failed too.
  if (run->code != std::optional<int32_t>(0))
    return std::unexpected("carry failed (code " + code_text(run->code) + "): " + run->err);
  repaired_git_parse(run->out, "this_pc.seed_repaired_git");
  return carry_reply_parse(run->out);
}

}  // namespace quorrin::remote_seed
