/*
 * Turns environment variables into folder paths, accepting absolute ones alone. Each lookup tries
 * its sources in order and ends in no_such_file_or_directory when none gives a path. The downloads
 * lookup also reads the user-dirs.dirs file, whose lines a local helper parses. No folder is
 * created or tested for existence, so callers must expect a path that isn't there.
 */
#include "platform/folders.h"

#include <fstream>
#include <string>

namespace quorrin::platform {

std::expected<std::filesystem::path, std::error_code> roaming_app_data(const Environment& env) {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env.get("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

namespace {

// The value of a user-dirs.dirs line `XDG_DOWNLOAD_DIR="…"`: an absolute
// path or one under "$HOME/"; none for anything else.
std::optional<std::filesystem::path> user_dirs_value(std::string_view line, const std::string& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  // The size check keeps a lone quote from passing as both the opening and the closing one.
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  line = line.substr(1, line.size() - 2);
  std::string out;
  if (line.starts_with("$HOME")) {
    if (home.empty()) return std::nullopt;
    line.remove_prefix(5);
    // "$HOME/x" leaves "/x" and goes on, while "$HOMEx" leaves "x" and is refused, as it names
    // another variable.
    if (!line.empty() && line.front() != '/') return std::nullopt;
    out = home;
  } else if (line.empty() || line.front() != '/') {
    return std::nullopt;
  }
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out += line[i];
  }
  // The folder the file names as the home itself means "not set".
  auto bare = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return std::filesystem::path(p).lexically_normal();
  };
  // With a home of /home/u, "$HOME/" expands to "/home/u/"; without its trailing slash that equals
  // the home, so the line counts as not set.
  if (bare(out) == bare(home)) return std::nullopt;
  return std::filesystem::path(out);
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> user_downloads_dir(const Environment& env) {
  if (auto d = env.get("XDG_DOWNLOAD_DIR"); d && std::filesystem::path(*d).is_absolute()) return std::filesystem::path(*d);
  std::string home;
  // A relative or empty HOME leaves `home` empty, which below rules out ~/.config, "$HOME" lines
  // and the ~/Downloads fallback.
  if (auto h = env.get("HOME"); h && std::filesystem::path(*h).is_absolute()) home = *h;
  std::filesystem::path config;
  if (auto x = env.get("XDG_CONFIG_HOME"); x && std::filesystem::path(*x).is_absolute()) config = *x;
  else if (!home.empty()) config = std::filesystem::path(home) / ".config";
  if (!config.empty()) {
    std::ifstream in(config / "user-dirs.dirs");
    std::optional<std::filesystem::path> found;
    // The last usable line wins. A file that can't be opened yields no lines and so ends at the
    // fallback.
    for (std::string line; std::getline(in, line);)
      if (auto v = user_dirs_value(line, home)) found = std::move(v);
    if (found) return *found;
  }
  if (home.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return std::filesystem::path(home) / "Downloads";
}

std::expected<std::filesystem::path, std::error_code> user_profile_dir(const Environment& env) {
  for (const char* name : {"USERPROFILE", "HOME"})
    if (auto v = env.get(name); v && !v->empty()) {
      if (std::filesystem::path(*v).is_absolute()) return std::filesystem::path(*v);
      // The first non-empty variable settles the matter: a relative USERPROFILE stops the loop
      // here and HOME is not tried.
      break;
    }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::expected<std::filesystem::path, std::error_code> RoamingPathResolver::app_config_dir() const {
  if (root_) return *root_ / identifier_;
  auto root = roaming_app_data();
  if (!root) return std::unexpected(root.error());
  return *root / identifier_;
}

}  // namespace quorrin::platform
