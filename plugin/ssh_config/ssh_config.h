// The Host aliases of the user's SSH configuration, read within fixed
// bounds: inside the app's distribution its ~/.ssh/config alone; on this PC
// the file under HOME and every file it includes, at most 16 levels deep,
// 128 files and 1 MiB in all. Also the budgeted folder listing that local
// command discovery shares.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::ssh_config {

namespace fs = std::filesystem;

struct SshConfigLine {
  enum class Kind : uint8_t { none, host, include };
  Kind kind = Kind::none;
  std::vector<std::string> args;
};
// One line's class: Host with its patterns, Include with its arguments, or
// none (blank, comment, any other keyword, a keyword alone). The keyword
// ends at white space or "=", and "Host=a", "Host = a" and "Host  a" are one.
SshConfigLine ssh_config_classify_line(std::string_view line);
// A value's words as ssh splits them: spaces and tabs outside quotes
// separate; double or single quotes group and are dropped; a backslash
// takes the next quote or backslash (and, outside quotes, a space) as
// itself and any other character stands as written; a "#" that starts a
// word ends the list; no empty words. A quote never closed: no words, as
// ssh refuses the line.
std::vector<std::string> ssh_config_split_args(std::string_view value);
// "*" any run, "?" one character, case counts, the whole name must match.
bool ssh_config_glob_match(std::string_view pattern, std::string_view name);
// Keyword (ASCII lower-cased) and value; none for blank and comment lines.
std::optional<std::pair<std::string, std::string>> ssh_config_parse_line(std::string_view line);
// Double-quoted when empty or holding white space or "#", else unchanged.
std::string ssh_config_quote_value(std::string_view value);
// "\r\n" and lone "\r" become "\n"; a non-empty result ends in "\n".
std::string ssh_import_normalize_newlines(std::string_view bytes);
// Normalised, then decoded with invalid sequences replaced.
std::string ssh_import_text_from_bytes(std::string_view bytes);

struct IncludeExpansion {
  std::vector<fs::path> paths;
  bool complete = true;
};
inline constexpr size_t kIncludeDirMaxEntries = 4096;
IncludeExpansion ssh_config_include_expand(std::string_view arg, const fs::path& home);

inline constexpr int kMaxDepth = 16;
inline constexpr size_t kMaxFiles = 128;
inline constexpr size_t kMaxBytes = 1048576;

// Opens a file and reads at most the given number of bytes of it.
using FileReader = std::function<std::optional<std::string>(const fs::path&, size_t)>;
std::optional<std::string> read_file_prefix(const fs::path& p, size_t max);

struct SshConfigWalk {
  std::vector<std::string> aliases;
  std::set<std::string> seen_aliases;
  std::set<fs::path> visited;
  fs::path home;
  FileReader reader = read_file_prefix;
  size_t files_read = 0;
  size_t bytes_read = 0;
  bool truncated = false;
};
void ssh_config_include_walk(SshConfigWalk& walk, const fs::path& path, int depth);

// The walk from home/.ssh/config, with its truncation warning.
std::vector<std::string> ssh_config_read_windows(const fs::path& home);
// ~/.ssh/config of the distribution's user, first 1 MiB, Include lines not
// followed; an empty list (and a warning) when it cannot be read.
std::vector<std::string> ssh_config_read_wsl(std::string_view distro);
// Whichever of the two applies where ssh runs.
std::vector<std::string> ssh_config_read();

struct DirBudget {
  size_t remaining = 0;
  size_t visited = 0;
  bool truncated = false;
};
std::vector<fs::path> bounded_dir_list(const fs::path& folder, DirBudget& budget);

}  // namespace quorrin::ssh_config
