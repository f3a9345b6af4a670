/*
 * Picks usable items out of paths, text lines, status files, history rows and settings. Apart from
 * the mod status functions, which read files and may log, the code works on its arguments alone.
 * One split helper serves path segments, lines and dotted keys; it keeps empty pieces, and the
 * path check relies on that. In the list functions an item that does not fit is left out and the
 * walk goes on.
 */
#include "plugin/agents/filters.h"

#include "plugin/agents/drop_folder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include "base/text/lower.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

namespace {

// There is always at least one piece: "a//b" gives "a", "" and "b", and empty text gives one empty
// piece. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

}  // namespace

bool is_os_junk(std::string_view rel) {
  auto slash = rel.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return last == "Desktop.ini" || last == ".DS_Store" || last == "Thumbs.db";
}

bool relpath_is_safe(std::string_view relpath) {
  if (relpath.empty()) return false;
  for (auto seg : split(relpath, '/')) {
    // The empty test catches leading, doubled and trailing slashes. It must stay ahead of
    // seg.back(), which is undefined on an empty view.
    if (seg.empty() || seg == "." || seg == "..") return false;
    // Windows cannot keep a name that ends in a space or a dot.
    if (seg.back() == ' ' || seg.back() == '.') return false;
    // Unsigned, because bytes of 0x80 and up could be negative as plain char and would then count
    // as control characters.
    for (unsigned char c : seg) {
      if (c < 0x20) return false;
      if (std::string_view("\"*:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    // Device names are taken whatever follows the first dot.
    std::string stem(seg.substr(0, seg.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& ch : stem)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
      return false;
    // Only a single digit from 1 to 9 makes a port name: COM1 is refused, while COM0, COM10 and a
    // bare COM pass.
    if (stem.starts_with("COM") || stem.starts_with("LPT")) {
      std::string_view tail = std::string_view(stem).substr(3);
      if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return false;
      if (tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3") return false;
    }
  }
  return true;
}

std::optional<std::string> commit_id_token(std::string_view line) {
  size_t b = line.find_first_not_of(" \t\r\v\f");
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(b);
  std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n\v\f"));
  if (word.size() < 7) return std::nullopt;
  for (char c : word) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return std::string(word);
}

std::vector<std::string> commit_id_tokens(std::string_view lines) {
  std::vector<std::string> out;
  for (auto l : split(lines, '\n')) {
    if (auto t = commit_id_token(l)) out.push_back(std::move(*t));
  }
  return out;
}

OrphanCloneEntry orphan_clone_entry(const stdfs::path& p) {
  // Invalid UTF-8 is replaced, so for such a name the path text no longer matches the folder on
  // disk.
  return {text::utf8_lossy(p.native()), text::utf8_lossy(p.filename().native())};
}

std::expected<std::string, ModFileFault> mod_status_file_read(const stdfs::path& file) {
  // Only a regular file of this user that others cannot write: another
  // user's file, or a link, reads as unreadable.
  auto text = drop_file_read(file, kModStatusMax);
  if (!text) {
    switch (text.error().kind) {
      case DropRead::missing: return std::unexpected(ModFileFault::missing);
      case DropRead::too_large: return std::unexpected(ModFileFault::oversize);
      // Covers both untrusted and failed, so a link and an I/O error look the same to the caller.
      default: return std::unexpected(ModFileFault::unreadable);
    }
  }
  if (!text::utf8_valid(*text)) return std::unexpected(ModFileFault::not_utf8);
  return std::move(*text);
}

std::optional<ModStatus> mod_status_file_scan(const stdfs::path& dir, const std::vector<std::string>& names,
                                              std::string_view agent_id) {
  // The order of names decides which record wins when several belong to the agent.
  for (const auto& name : names) {
    auto text = mod_status_file_read(dir / name);
    if (!text) {
      if (text.error() == ModFileFault::oversize) kit::warn("mod_status.oversize").kv("file", name);
      continue;
    }
    auto rec = json::from_text<ModStatus>(*text);
    if (!rec || rec->agent_id != agent_id) continue;
    return std::move(*rec);
  }
  return std::nullopt;
}

std::vector<HistorySession> history_search_filter(const std::vector<HistorySession>& sessions,
                                                  const std::vector<std::string>& terms) {
  std::vector<HistorySession> out;
  for (const auto& s : sessions) {
    // The newlines keep a term from matching across two fields, unless it holds a newline itself.
    // Only the haystack is lowered, so terms must arrive in lower case.
    std::string hay = text::utf8_lower(s.title.value_or("") + "\n" + s.ai_title.value_or("") + "\n" +
                                       s.first_prompt.value_or(""));
    bool match = std::all_of(terms.begin(), terms.end(),
                             [&](const std::string& t) { return hay.find(t) != std::string::npos; });
    if (!match) continue;
    HistorySession row = s;
    // With no terms all_of is true and each session is kept; nothing matched, so a value copied
    // from the input is cleared. Otherwise the word is "title" whichever of the three fields held
    // the terms.
    if (terms.empty()) row.matched_in.reset();
    else row.matched_in = "title";
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<SettingEntry> user_setting_lookup(const boost::json::value& settings,
                                              const std::vector<std::string>& keys) {
  std::vector<SettingEntry> out;
  // For "a.b" the walk steps from the root to a, then to b. It stops at a missing member or a
  // value that is not an object. Since the key is split at each dot, a member whose own name holds
  // a dot cannot be reached.
  for (const auto& dotted : keys) {
    const boost::json::value* at = &settings;
    for (auto part : split(dotted, '.')) {
      if (!at->is_object()) {
        at = nullptr;
        break;
      }
      at = at->get_object().if_contains(part);
      if (!at) break;
    }
    if (!at || at->is_null()) continue;
    out.push_back({dotted, *at, "user"});
  }
  return out;
}

}  // namespace quorrin::agents
