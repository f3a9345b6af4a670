/*
 * Collects the host aliases named in an ssh config and holds the helpers that split, match, quote
 * and normalize config text. The read starts at ssh_config_read, which goes either through a WSL
 * distro, where one bounded chunk is parsed, or through a recursive walk from .ssh/config under
 * HOME. Both routes classify line by line and gather aliases in an SshConfigWalk. The walk passes
 * that one object down through every Include, so its visited set and file and byte budgets cover
 * the whole tree, not one file.
 */
#include "plugin/ssh_config/ssh_config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/text/ascii.h"
#include "base/text/space.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"

namespace quorrin::ssh_config {

namespace {

// The code points of a UTF-8 text (invalid bytes stand for themselves).
std::u32string ssh_config_code_points(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length. For example C3 A9 has n = 2, and (0x03
    // << 6) | 0x29 gives U+00E9.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text falls back to one byte, which keeps the loop below
    // from reading past the end.
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool has_glob(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

void add_host_args(SshConfigWalk& walk, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Patterns and negations select hosts rather than name one, so "Host web *.lan !db" adds only
    // web.
    if (a.find_first_of("*?!") != std::string::npos) continue;
    // The set drops repeats while the vector keeps the order of first appearance.
    if (walk.seen_aliases.insert(a).second) walk.aliases.push_back(a);
  }
}

// Takes aliases from a single text. Include lines are classified but not followed; the local walk
// serves only to remove duplicates.
std::vector<std::string> hosts_of_text(std::string_view text) {
  SshConfigWalk w;
  size_t st = 0;
  while (st <= text.size()) {
    size_t nl = text.find('\n', st);
    std::string_view line = text.substr(st, nl == std::string_view::npos ? std::string_view::npos : nl - st);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = ssh_config_classify_line(line);
    if (parsed.kind == SshConfigLine::Kind::host) add_host_args(w, parsed.args);
    if (nl == std::string_view::npos) break;
    st = nl + 1;
  }
  return std::move(w.aliases);
}

}  // namespace

namespace {

// Keyword and the value after one run of white space and "=".
std::optional<std::pair<std::string_view, std::string_view>> ssh_config_split_keyword(std::string_view line) {
  std::string_view l = text::trim_unicode_space(line);
  if (l.empty() || l.front() == '#') return std::nullopt;
  size_t k = 0;
  while (k < l.size() && l[k] != '=' && !text::unicode_space_len(l, k)) ++k;
  // Skips spaces and "=" in any mix, so "Host web", "Host=web" and "Host = web" all split into
  // Host and web.
  size_t i = k;
  while (i < l.size()) {
    if (l[i] == '=') {
      ++i;
      continue;
    }
    size_t n = text::unicode_space_len(l, i);
    if (!n) break;
    i += n;
  }
  return std::pair{l.substr(0, k), l.substr(i)};
}

}  // namespace

SshConfigLine ssh_config_classify_line(std::string_view line) {
  auto kv = ssh_config_split_keyword(line);
  // A keyword without a value, or a line starting with "=", counts as neither host nor include.
  if (!kv || kv->first.empty() || kv->second.empty()) return {};
  SshConfigLine out;
  if (text::ascii_iequals(kv->first, "host"))
    out.kind = SshConfigLine::Kind::host;
  else if (text::ascii_iequals(kv->first, "include"))
    out.kind = SshConfigLine::Kind::include;
  else
    return {};
  out.args = ssh_config_split_args(kv->second);
  return out;
}

// Splits a value into words on spaces and tabs, with quotes removed and able to start mid-word:
// a"b c" d gives "ab c" and "d". An empty quoted word is dropped.
std::vector<std::string> ssh_config_split_args(std::string_view v) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (!quote && (c == ' ' || c == '\t')) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // "#" opens a comment only at the start of a word, so web#1 stays whole. Words already
    // collected are kept.
    if (!in_word && !quote && c == '#') return out;
    in_word = true;
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[i + 1];
      // An escaped space joins a word only outside quotes; inside them the backslash is kept,
      // since the space needs no escape there.
      if (n == '\'' || n == '"' || n == '\\' || (!quote && n == ' ')) {
        word += n;
        ++i;
        continue;
      }
      word += c;  // any other backslash stands for itself
      continue;
    }
    if (!quote && (c == '"' || c == '\'')) {
      quote = c;
      continue;
    }
    if (quote && c == quote) {
      quote = 0;
      continue;
    }
    word += c;
  }
  // ssh refuses a line whose quote is never closed: it names nothing.
  if (quote) return {};
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Matches by code point, so "?" takes one whole non-ASCII character. On a mismatch it returns to
// the latest "*" and lets it swallow one more: for a*bc against abbc, the star first takes
// nothing, fails at the second b, then takes one b and matches.
bool ssh_config_glob_match(std::string_view pattern, std::string_view name) {
  const std::u32string pat = ssh_config_code_points(pattern), s = ssh_config_code_points(name);
  size_t p = 0, i = 0, star = std::u32string::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == U'?' || (pat[p] != U'*' && pat[p] == s[i]))) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == U'*') {
      star = p++;
      mark = i;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

std::optional<std::pair<std::string, std::string>> ssh_config_parse_line(std::string_view line) {
  auto kv = ssh_config_split_keyword(line);
  if (!kv) return std::nullopt;
  return std::pair{text::ascii_lower(kv->first), std::string(kv->second)};
}

// An empty value is quoted too, as it would otherwise vanish from the line.
std::string ssh_config_quote_value(std::string_view value) {
  bool plain = !value.empty() && value.find('#') == std::string_view::npos;
  for (size_t i = 0; plain && i < value.size(); ++i) plain = !text::unicode_space_len(value, i);
  return plain ? std::string(value) : "\"" + std::string(value) + "\"";
}

// Turns CRLF and lone CR into LF and ends non-empty text with one: "a\r\nb\rc" becomes
// "a\nb\nc\n". Empty input stays empty.
std::string ssh_import_normalize_newlines(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out += bytes[i];
    }
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

std::string ssh_import_text_from_bytes(std::string_view bytes) {
  return text::utf8_lossy(ssh_import_normalize_newlines(bytes));
}

// Resolves one Include argument; relative paths are taken from .ssh under home. Only the last
// component may hold a pattern, and one in the folder part yields no paths. A plain path is
// returned without checking that it exists.
IncludeExpansion ssh_config_include_expand(std::string_view arg, const fs::path& home) {
  fs::path p;
  if (arg.starts_with("~/"))
    p = home / std::string(arg.substr(2));
  else if (arg.starts_with('/'))
    p = std::string(arg);
  else
    p = home / ".ssh" / std::string(arg);
  std::string last = p.filename().string();
  if (!has_glob(last)) return {{p}, true};
  fs::path folder = p.parent_path();
  if (has_glob(folder.string())) return {{}, true};
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {{}, true};
  std::vector<fs::path> matches;
  size_t entries = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // An oversized folder gives up its matches entirely and reports incomplete, which the walk
    // records as truncation.
    if (++entries > kIncludeDirMaxEntries) return {{}, false};
    if (!text::utf8_valid(it->path().filename().string()) ||
        !ssh_config_glob_match(last, it->path().filename().string()))
      continue;
    std::error_code mec;
    auto st = fs::status(it->path(), mec);
    if (mec || fs::is_directory(st)) continue;
    matches.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the order of aliases repeatable.
  std::sort(matches.begin(), matches.end());
  return {std::move(matches), true};
}

std::optional<std::string> read_file_prefix(const fs::path& p, size_t max) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out(max, '\0');
  f.read(out.data(), static_cast<std::streamsize>(max));
  if (f.bad()) return std::nullopt;
  // A file shorter than max leaves the stream failed but not bad, so the buffer is trimmed to the
  // bytes really read.
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

void ssh_config_include_walk(SshConfigWalk& walk, const fs::path& path, int depth) {
  if (depth > kMaxDepth) {
    walk.truncated = true;
    return;
  }
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) canon = path;
  // Keyed by canonical path, so include cycles end here and a file reached twice, even through a
  // symlink, is read once.
  if (!walk.visited.insert(canon).second) return;
  if (walk.files_read >= kMaxFiles || walk.bytes_read >= kMaxBytes) {
    walk.truncated = true;
    return;
  }
  ++walk.files_read;
  size_t remaining = kMaxBytes - walk.bytes_read;
  // Asks for one byte beyond the budget to tell a file that just fits from one that is too long.
  auto content = walk.reader(path, remaining + 1);
  if (!content) return;
  if (content->size() > remaining) {
    walk.truncated = true;
    // Cuts back to the last complete line within the budget, so no half alias is parsed. With 10
    // bytes left, the search starts at index 9.
    size_t nl = content->rfind('\n', remaining - 1);
    content->resize(nl == std::string::npos ? 0 : nl + 1);
    walk.bytes_read = kMaxBytes;
  } else {
    walk.bytes_read += content->size();
  }
  if (!text::utf8_valid(*content)) return;
  std::string_view text = *content;
  size_t st = 0;
  while (st < text.size()) {
    size_t nl = text.find('\n', st);
    std::string_view line = text.substr(st, nl == std::string_view::npos ? std::string_view::npos : nl - st);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = ssh_config_classify_line(line);
    if (parsed.kind == SshConfigLine::Kind::host) {
      add_host_args(walk, parsed.args);
    } else if (parsed.kind == SshConfigLine::Kind::include) {
      for (const auto& a : parsed.args) {
        // Checked again for each argument, because the recursion below spends the same budgets.
        if (walk.files_read >= kMaxFiles || walk.bytes_read >= kMaxBytes) {
          walk.truncated = true;
          continue;
        }
        auto ex = ssh_config_include_expand(a, walk.home);
        if (!ex.complete) walk.truncated = true;
        // Descends at once, so aliases from an included file land where the Include line stands.
        for (const auto& p : ex.paths) ssh_config_include_walk(walk, p, depth + 1);
      }
    }
    if (nl == std::string_view::npos) break;
    st = nl + 1;
  }
}

std::vector<std::string> ssh_config_read_windows(const fs::path& home) {
  SshConfigWalk walk;
  walk.home = home;
  ssh_config_include_walk(walk, home / ".ssh" / "config", 0);
  if (walk.truncated)
    kit::warn("discovery.truncated")
        .kv("kind", "ssh_config")
        .kv("files", walk.files_read)
        .kv("bytes", walk.bytes_read)
        .kv("aliases", walk.aliases.size());
  return std::move(walk.aliases);
}

std::vector<std::string> ssh_config_read_wsl(std::string_view distro) {
  // The shell inside the distro expands $HOME, and the closing true gives exit status 0 even when
  // the config is absent.
  auto run = transport::transport_exec_bounded(
      transport::Wsl{std::string(distro)},
      {"sh", "-c", "head -c " + std::to_string(kMaxBytes) + " \"$HOME/.ssh/config\" 2>/dev/null; true"}, 15);
  if (!run) {
    kit::warn("ssh_config.read_failed").kv("outcome", run.error()).text(" via=wsl");
    return {};
  }
  return hosts_of_text(text::utf8_lossy(run->out.bytes));
}

std::vector<std::string> ssh_config_read() {
  if (auto distro = transport::transport_ssh_distro()) return ssh_config_read_wsl(*distro);
  const char* home = std::getenv("HOME");
  return ssh_config_read_windows(home ? fs::path(home) : fs::path());
}

// The caller's budget can span several folders. Truncated is set only when an entry is left over:
// with 2 remaining, a folder of 2 is complete and one of 3 is cut. The cut comes before the sort,
// so directory order decides which entries survive.
std::vector<fs::path> bounded_dir_list(const fs::path& folder, DirBudget& budget) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {};
  std::vector<fs::path> out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (budget.remaining == 0) {
      budget.truncated = true;
      break;
    }
    --budget.remaining;
    ++budget.visited;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return out;
}

}  // namespace quorrin::ssh_config
