// The files of a chat agent's work folder, for the page's @-completion: on
// this PC what git tracks plus untracked files it does not ignore (a bounded
// walk of the folder outside a work tree), on an SSH host the same through a
// small script whose NUL-separated records are parsed here. The listing is
// capped, then filtered and ranked by the page's query.
//
// `gui_list_files` (`file_listing`): the query is refused `badRequest` when
// it starts with "/" or has a ".." part (split on "/" and "\\"). On this PC,
// a work tree is listed by `git -c core.fsmonitor=false -C <folder> ls-files
// -z --cached --others --exclude-standard` read as a stream (the clone's
// config is the agent's to write, so no fsmonitor hook runs for us), equal
// neighbours once, git stopped at 20,000 records (`truncated`); outside a
// work tree, or when git fails, a breadth-first walk (names in byte order,
// ".git" never, links listed as files and never followed, 12 levels). On a
// host, one `bash -c` script over ssh with the folder as `$1` (each word
// quoted by `transport_ssh_command`): `cd --` (exit 3 is `cloneNotReady`),
// git's listing or `find`, at most 20,001 NUL records through `head -z`,
// parsed by `chat_file_listing_parse` (20 s, 16 MiB + 1 of output: cut after
// its last NUL and marked truncated; 255 or a failed run `hostUnreachable`,
// other codes `listFilesFailed`). The answer is ranked exact, prefix,
// substring, fuzzy (characters in order, or the query's last part in the
// path's last part), Unicode-lowercased through the C library's UTF-8 tables,
// at most min(limit, 500) entries as `[{path, isDir}]`; one "gui.list_files"
// line per call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/fields.h"
#include "plugin/agent_place/chat_host.h"

namespace quorrin::agents::desktop {

namespace vz = quorrin::vuvudazid;

inline constexpr size_t kListingCap = 20000;
inline constexpr size_t kListingAnswerCap = 500;
inline constexpr unsigned kListingWalkDepth = 12;
inline constexpr size_t kListingRemoteRecords = kListingCap + 1;
inline constexpr size_t kListingRemoteStdoutCap = 16777217;
inline constexpr size_t kListingRemoteStderrCap = 65536;

struct ChatFileEntry {
  std::string path;  // relative, "/"-separated, never "." or ".." parts
  bool is_dir = false;
  bool operator==(const ChatFileEntry&) const = default;
};
constexpr auto json_record(std::type_identity<ChatFileEntry>) {
  return json::record<ChatFileEntry>("file entry", json::field("path", &ChatFileEntry::path),
                                     json::field("isDir", &ChatFileEntry::is_dir));
}

struct ChatFileListing {
  std::vector<ChatFileEntry> entries;
  size_t count = 0;  // records taken before filtering
  bool truncated = false;
};

// "badRequest" for a query starting with "/" or with a ".." part (split on
// "/" and "\").
std::optional<std::string> chat_list_query_check(std::string_view query);
// Not empty, not absolute, no "." or ".." part (empty parts are allowed).
bool relpath_is_plain(std::string_view path);
// Exact, then prefix, then substring, then fuzzy matches, each in listing
// order, cut to min(limit, 500).
ChatFileListing chat_list_filter_rank(const ChatFileListing& listing, std::string_view query, uint32_t limit);
// The remote script's output: "f "/"d " records ending in NUL, the last
// possibly without one; at most 20,000 counted records, truncated when a
// further distinct one follows.
ChatFileListing chat_file_listing_parse(std::string_view bytes);
// The script that lists a remote folder given as its $1.
std::string chat_list_remote_script();

// This PC's listing of an existing folder (git when it is a work tree, else
// the walk).
ChatFileListing chat_list_local_folder(const std::filesystem::path& folder);

// The agent's work folder as its record says, without looking whether it
// exists: the project folder for an in-place agent (or a bare one that has
// no clone of its own), else its clone; "cloneNotReady" or
// "projectFolderMissing" when it has neither.
std::expected<std::filesystem::path, std::string> chat_agent_work_folder(const vz::Agent& agent,
                                                                        const std::filesystem::path& project_path);

std::expected<ChatFileListing, std::string> chat_list_files_execute(AppState& st, const std::string& project_id,
                                                                  const std::string& agent_id, std::string_view query,
                                                                  uint32_t limit);
// The entries as the page gets them: [{path, isDir}].
boost::json::value chat_file_entries_json(const std::vector<ChatFileEntry>& entries);

}  // namespace quorrin::agents::desktop
