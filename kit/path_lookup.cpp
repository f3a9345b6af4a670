/*
 * Searches the PATH folders in order for a regular file with the program's name and stops at the
 * first hit. The list of extensions is settled first, as it decides whether the name is tried as
 * it stands or once with each extension.
 */
#include "kit/path_lookup.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace quorrin::kit {

namespace {

// Empty pieces are kept, so ";;" gives three and empty text gives one; callers skip them. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Unset and non-UTF-8 both count as empty text.
std::string text_var(const platform::Environment& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || !text::utf8_valid(*v)) return {};
  return *v;
}

bool is_file(const std::string& candidate) {
  // With the error code, a missing or unreadable path is simply false and nothing is thrown.
  std::error_code ec;
  return std::filesystem::is_regular_file(candidate, ec);  // follows links
}

}  // namespace

bool kit_program_on_path(std::string_view name, const platform::Environment& env,
                         const platform::SearchPathRules& rules) {
  std::string path = text_var(env, "PATH");
  std::string pathext = text_var(env, "PATHEXT");

  std::vector<std::string> exts;
  if (text::trim_ascii(pathext).empty()) {
    exts = rules.default_extensions;
  } else {
    for (auto piece : split(pathext, rules.list_separator)) {
      if (auto p = text::trim_ascii(piece); !p.empty()) exts.emplace_back(p);
    }
  }

  const std::string lower_name = text::ascii_lower(name);
  bool has_ext = false;
  // Case is ignored here only: "git.EXE" counts as having ".exe", but the file is then looked up
  // exactly as named.
  for (const auto& e : exts) has_ext = has_ext || lower_name.ends_with(text::ascii_lower(e));

  for (auto piece : split(path, rules.list_separator)) {
    std::string_view dir = text::trim_ascii(piece);
    while (!dir.empty() && dir.front() == '"') dir.remove_prefix(1);
    while (!dir.empty() && dir.back() == '"') dir.remove_suffix(1);
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.remove_suffix(1);
    // Without this, an empty entry would make a candidate such as "/git" in the root folder.
    if (dir.empty()) continue;
    std::string base = std::string(dir) + rules.dir_separator + std::string(name);
    if (has_ext) {
      if (is_file(base)) return true;
      continue;
    }
    for (const auto& e : exts) {
      if (is_file(base + e)) return true;
    }
  }
  return false;
}

bool kit_program_on_path(std::string_view name) {
  return kit_program_on_path(name, platform::process_environment(), platform::search_path_rules());
}

}  // namespace quorrin::kit
