/*
 * Learns from a host which files a clone holds outside git's tracking, with their digests, sizes
 * and the key names in their .env files. The gather takes two runs: the first lists names, which
 * are then filtered, sorted and limited in number, and the second receives the remaining names on
 * stdin and answers in tagged lines. Names that cannot be sent or come back without a digest are
 * counted as not verified. The readers for .env text at hand follow the same key rules as the
 * shell reader in the second run.
 */
#include "plugin/remote_seed/remote_clone_side.h"

#include <algorithm>
#include <charconv>

#include "base/text/ascii.h"
#include "kit/log.h"
#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

namespace {

std::string cs_quote(std::string_view s) { return transport::transport_shell_quote(s); }

// A part has to equal a heavy name entirely; a name that merely begins with one does not count.
bool cs_heavy(std::string_view part) {
  for (auto h : kCloneSideHeavyDirs)
    if (part == h) return true;
  return false;
}

std::string_view cs_final(std::string_view name) {
  auto at = name.find_last_of('/');
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

// Matches by prefix on the last part: "a/.env" and ".env.local" count, "prod.env" does not.
bool cs_env_name(std::string_view name) { return cs_final(name).starts_with(".env"); }

// A fixed set rather than the locale's, the same characters that [[:space:]] covers in the shell
// reader under LC_ALL=C.
bool cs_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string_view cs_trim(std::string_view t) {
  while (!t.empty() && cs_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && cs_space(t.back())) t.remove_suffix(1);
  return t;
}

// "export" and the blanks after it go; what is left is trimmed again.
std::string_view cs_unexport(std::string_view k) {
  // "export FOO" gives "FOO", while "exported" and a bare "export" stay as they are because no
  // blank follows the word.
  if (k.size() > 6 && k.starts_with("export") && cs_space(k[6])) k = cs_trim(k.substr(6));
  return k;
}

// The same rule as the regular expression in the shell reader; the two have to agree, or keys from
// the host and from local text would differ.
bool cs_key_ok(std::string_view k) {
  if (k.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(k.front())) return false;
  for (char c : k)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// The key reader, in bash, run on each .env file of the digest run: one
// state, the quote of an unterminated value; keys printed, values never.
constexpr std::string_view kEnvKeyReader = R"SH(export LC_ALL=C
qenv_keys() {
  local q= l k v r
  while IFS= read -r l || [ -n "$l" ]; do
    if [ -n "$q" ]; then
      case "$l" in *"$q"*) q= ;; esac
      continue
    fi
    l="${l#"${l%%[![:space:]]*}"}"; l="${l%"${l##*[![:space:]]}"}"
    [ -z "$l" ] && continue
    case "$l" in \#*) continue ;; *=*) ;; *) continue ;; esac
    k="${l%%=*}"; v="${l#*=}"
    k="${k#"${k%%[![:space:]]*}"}"; k="${k%"${k##*[![:space:]]}"}"
    case "$k" in export[[:space:]]*) k="${k#export}"; k="${k#"${k%%[![:space:]]*}"}" ;; esac
    [[ "$k" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || continue
    printf 'K %s\n' "$k"
    v="${v#"${v%%[![:space:]]*}"}"
    case "$v" in
      \"*) r="${v:1}"; case "$r" in *\"*) ;; *) q='"' ;; esac ;;
      \'*) r="${v:1}"; case "$r" in *\'*) ;; *) q="'" ;; esac ;;
    esac
  done < "$1"
}
)SH";

}  // namespace

// In a repository two listings run, ignored files and then other untracked ones; tracked files do
// not appear. Names end in NUL, and the leading "./" that find adds is removed so both branches
// give the same form. Errors inside are silenced, so a clone that cannot be entered gives an empty
// listing and not a failure.
std::string clone_untracked_listing_command(std::string_view clone) {
  // The clone's own configuration may not start a program while it is read.
  std::string git = "git -c core.fsmonitor=false -C " + cs_quote(clone);
  std::string excludes, prune;
  // Each heavy folder is needed in two forms, as a git pathspec for the ls-files calls and as a
  // -name test for find.
  for (auto h : kCloneSideHeavyDirs) {
    excludes += " " + cs_quote(":(exclude,glob)**/" + std::string(h) + "/**");
    prune += " -o -name " + cs_quote(h);
  }
  // A folder that is no repository (a copy of a project that is none):
  // every file in it is its own, so every file is listed.
  return "if " + git + " rev-parse --git-dir >/dev/null 2>&1; then\n" + git + " ls-files --others --ignored --exclude-standard -z -- ." +
         excludes + " 2>/dev/null; true\n" + git + " ls-files --others --exclude-standard -z -- ." + excludes +
         " 2>/dev/null; true\nelif cd -- " + cs_quote(clone) + " 2>/dev/null; then\nfind . -type d \\( -name .git" + prune +
         " \\) -prune -o \\( -type f -o -type l \\) -print0 2>/dev/null | while IFS= read -r -d '' f; do printf '%s\\0' \"${f#./}\"; done; true\nfi\n";
}

// Drops a name if one of its parts is a heavy folder, the last part included, with both slashes
// taken as separators. Sorting comes before unique, which removes only neighbouring duplicates.
std::vector<std::string> listing_names_filter(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) {
    auto f = cs_final(n);
    if (f == ".DS_Store" || f == "Thumbs.db") return true;
    size_t start = 0;
    while (start <= n.size()) {
      auto end = n.find_first_of("/\\", start);
      if (end == std::string::npos) end = n.size();
      if (cs_heavy(std::string_view(n).substr(start, end - start))) return true;
      start = end + 1;
    }
    return false;
  });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Shortens the list by whole top-level folders, the largest first, until it fits. If the limit
// were 100, with 90 files in a, 30 in b and 5 at the top, the total of 125 falls to 35 once a
// goes, and b stays. Files at the top and .env files are kept, so the list can still exceed the
// limit when those alone are too many.
std::vector<std::pair<std::string, uint64_t>> oversized_dirs_drop(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, uint64_t>> skipped;
  if (names.size() <= kCloneSideFileLimit) return skipped;
  std::map<std::string, uint64_t> counts;
  for (const auto& n : names) {
    auto slash = n.find('/');
    if (slash == std::string::npos) continue;
    // The entry is made before the .env test, so a folder with nothing but .env files is present
    // with a count of zero.
    auto& c = counts[n.substr(0, slash)];
    if (!cs_env_name(n)) ++c;
  }
  uint64_t total = names.size();
  while (total > kCloneSideFileLimit && !counts.empty()) {
    // The largest; among equals the first by bytes (the map's order).
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second > best->second) best = it;
    skipped.emplace_back(best->first, best->second);
    total -= best->second;
    counts.erase(best);
  }
  std::set<std::string> dropped;
  for (const auto& [d, _] : skipped) dropped.insert(d);
  std::erase_if(names, [&](const std::string& n) {
    auto slash = n.find('/');
    // The .env exception has to match the one in the counting above, or total would not be the
    // number of names left.
    return slash != std::string::npos && dropped.contains(n.substr(0, slash)) && !cs_env_name(n);
  });
  if (!skipped.empty()) {
    std::string list;
    for (const auto& [d, c] : skipped) list += (list.empty() ? "" : ",") + d + ":" + std::to_string(c);
    kit::warn("remote_clone_side: oversized dirs skipped").kv("dirs", list).kv("limit_files", kCloneSideFileLimit);
  }
  return skipped;
}

// Answers each name with an F line, then L for a link that leads to no regular file, or an H line
// with hash and size, then K lines for the keys of a .env file. A link to a regular file is hashed
// through. A file that is gone gives an H line with both fields empty, which leaves it without a
// digest.
std::string clone_side_digest_script(std::string_view clone) {
  // Names are read from stdin and only ever stand quoted or behind a
  // redirection: none is parsed as an option or a word of the script.
  return "cd -- " + cs_quote(clone) + " 2>/dev/null || exit 0\n" + std::string(kEnvKeyReader) + R"SH(while IFS= read -r -d '' f; do
  printf 'F %s\n' "$f"
  if [ -L "$f" ] && [ ! -f "$f" ]; then echo L; continue; fi
  h=; s=
  if [ -f "$f" ]; then
    h=$( { sha256sum < "$f" || shasum -a 256 < "$f"; } 2>/dev/null | cut -c1-64)
    s=$(wc -c < "$f" 2>/dev/null | tr -d '[:space:]')
  fi
  printf 'H %s %s\n' "$h" "$s"
  case "${f##*/}" in .env*) [ -f "$f" ] && [ -r "$f" ] && qenv_keys "$f" 2>/dev/null ;; esac
done
true
)SH";
}

// Keeps the first 16 hex digits, four bits each, as one 64-bit number: "00000000000000ff" gives
// 255. A shorter text, such as the empty hash of an unreadable file, gives none.
std::optional<uint64_t> hex_digest_prefix(std::string_view hex) {
  if (hex.size() < 16) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < 16; ++i) {
    char c = hex[i];
    int d = text::hex_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// An F line sets the file that the following lines belong to; lines before the first F are
// ignored. It adds to side and clears nothing.
void clone_side_digest_read(std::string_view out, RemoteCloneSide& side) {
  std::optional<std::string> current;
  std::map<std::string, std::vector<std::string>> keys;
  size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    auto line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("F ")) {
      current = std::string(line.substr(2));
      continue;
    }
    if (!current) continue;
    if (line == "L") {
      side.links.insert(*current);
    } else if (line.starts_with("H ")) {
      auto rest = line.substr(2);
      auto sp = rest.find(' ');
      auto hash = rest.substr(0, sp);
      // With an empty hash the rest begins with the blank, so sp is 0 and both fields come out
      // empty.
      auto size = sp == std::string_view::npos ? std::string_view() : cs_trim(rest.substr(sp + 1));
      if (auto d = hex_digest_prefix(hash)) side.digests[*current] = *d;
      if (size.starts_with('+')) size.remove_prefix(1);
      uint64_t n = 0;
      if (!size.empty()) {
        auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
        // A size that is not a number to its end is left out, while the digest from the same line
        // stays.
        if (ec == std::errc() && p == size.data() + size.size()) side.sizes[*current] = n;
      }
    } else if (line.starts_with("K ")) {
      keys[*current].emplace_back(line.substr(2));
    }
  }
  // Only files with at least one K line get an entry, so a .env file without keys is absent from
  // env_keys.
  for (auto& [name, list] : keys) {
    std::set<std::string> set;
    for (const auto& k : list) {
      auto t = cs_unexport(cs_trim(k));
      if (!t.empty()) set.emplace(t);
    }
    side.env_keys[name] = std::move(set);
  }
}

// Values keep their quotes and inner line breaks. The line A="x followed by the line y" gives A
// the value "x, a line break, y", with both quotes still in it. When a key appears twice, the
// later value replaces the earlier one.
std::map<std::string, std::string> env_file_values(std::string_view text) {
  std::map<std::string, std::string> out;
  char quote = 0;
  // Points into the map; std::map does not move its elements on insertion, so it stays valid while
  // later keys are added.
  std::string* open_value = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (quote) {
      // The lines of a quoted value are part of it, never keys of their own.
      if (open_value) *open_value += "\n" + std::string(line);
      if (line.find(quote) != std::string_view::npos) quote = 0;
      continue;
    }
    line = cs_trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = cs_unexport(cs_trim(line.substr(0, eq)));
    // A line with a bad key is skipped before its value is looked at, so it opens no quoted value.
    // The shell reader does the same.
    if (!cs_key_ok(key)) continue;
    auto value = line.substr(eq + 1);
    while (!value.empty() && cs_space(value.front())) value.remove_prefix(1);
    auto& slot = out[std::string(key)];
    slot = std::string(value);
    open_value = &slot;
    // A value that starts with a quote and has no second one of that kind on its line goes on
    // until a line that contains it. A backslash before a quote makes no difference.
    if (!value.empty() && (value.front() == '"' || value.front() == '\'') &&
        value.substr(1).find(value.front()) == std::string_view::npos)
      quote = value.front();
  }
  return out;
}

std::set<std::string> env_file_keys(std::string_view text) {
  std::set<std::string> out;
  for (auto& [k, _] : env_file_values(text)) out.insert(k);
  return out;
}

// Either run's failure is the gather's failure, and what the first run learned is then not
// returned.
std::expected<RemoteCloneSide, std::string> remote_clone_side_gather(
    const SeedRunner& runner, std::string_view clone, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Each run gets what is left of the gather's time, a second at least, so
  // a host that stopped answering holds the caller no longer than that.
  auto left = [&] {
    if (!deadline) return uint64_t{0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    // Rounds up to whole seconds: 1500 ms gives 2. A deadline already passed still gives 1,
    // because 0 is the value used for no deadline.
    return ms <= 1000 ? uint64_t{1} : static_cast<uint64_t>((ms + 999) / 1000);
  };
  auto listing = runner.run_command(clone_untracked_listing_command(clone), "", left());
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> names;
  for (size_t pos = 0; pos < listing->size();) {
    auto end = listing->find('\0', pos);
    if (end == std::string::npos) end = listing->size();
    if (end > pos) names.emplace_back(listing->substr(pos, end - pos));
    pos = end + 1;
  }
  names = listing_names_filter(std::move(names));
  RemoteCloneSide side;
  // Runs before the names with line breaks are taken out, so those still count towards the limit.
  side.skipped_dirs = oversized_dirs_drop(names);
  // The digest run answers by lines: a name with a line break cannot come back.
  uint64_t broken = std::erase_if(names, [](const std::string& n) { return n.find_first_of("\r\n") != std::string::npos; });
  if (broken) kit::warn("remote_clone_side: relpaths with a line break skipped").kv("n", broken);
  side.listed = std::move(names);
  side.could_not_verify = broken;
  // With nothing to ask about, the second run is spared; names skipped for line breaks are already
  // counted.
  if (side.listed.empty()) return side;
  std::string input;
  for (const auto& n : side.listed) {
    input += n;
    input += '\0';
  }
  auto out = runner.run_command(clone_side_digest_script(clone), input, left());
  if (!out) return std::unexpected(out.error());
  clone_side_digest_read(*out, side);
  uint64_t missing = 0;
  // git lists an untracked nested repository as a folder name ending in a slash. It can have no
  // digest, so it is not counted as missing, and neither are links.
  for (const auto& n : side.listed)
    if (!n.ends_with('/') && !side.digests.contains(n) && !side.links.contains(n)) ++missing;
  if (missing) kit::warn("remote_clone_side: files with no digest").kv("n", missing);
  side.could_not_verify += missing;
  return side;
}

}  // namespace quorrin::remote_seed
