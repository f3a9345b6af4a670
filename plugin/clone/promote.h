// Copying files the user keeps from an agent's clone into the project
// folder. Every write into the project is contained: it creates or replaces
// a regular file below the project root only, walking the folders one by
// one without following links, so a link planted in the project or a folder
// swapped mid-walk never lets the write land outside it or in its .git.
//
// Promotion (`plugin/clone/promote`): reads from the clone without following
// links (one `git ls-files --eol` per chunk of 32 for the index endings,
// `core.fsmonitor` off), writes into the project by walking it folder by
// folder with `openat(O_NOFOLLOW|O_DIRECTORY)`, making ".<name>.qr-promote"
// with `O_CREAT|O_EXCL|O_NOFOLLOW` in the folder held and `renameat` over the
// destination. Bare clones on this machine use the same walk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::clone {

enum class PromoteReason : uint8_t { UnsafeRelpath, TransferFailed, IoError, SymlinkEscape, UnsupportedPlatform };
std::string_view promote_reason_word(PromoteReason r);

struct PromoteEntry {
  std::string rel;
  std::optional<PromoteReason> reason;
  bool promoted = false;
};
struct PromoteFailure {
  std::string rel;
  std::string reason;
};
struct PromoteReport {
  std::vector<std::string> promoted;
  std::vector<PromoteFailure> failed;
  bool complete = true;
};
PromoteReport promote_report_build(const std::vector<PromoteEntry>& entries);
// "promotionIncomplete:" and {"failed":[...],"reasons":{rel: word}}.
std::string promotion_incomplete_text(const PromoteReport& r);

// A `/`-separated relative path that stays inside the project and out of
// its .git on every file system the project may live on: no empty, "." or
// ".." part, no leading "/" or drive, no control character, no part ending
// in a dot or a space, no reserved device name as a part's stem, no ".git"
// part in any case.
bool promote_relpath_ok(std::string_view rel);

// One path's bytes as read from the clone.
struct PromoteRead {
  enum class Kind : uint8_t { Bytes, Unreadable, Missing } kind = Kind::Missing;
  std::string bytes;
  bool eol_lf = false;  // git's index holds the file with LF endings
};
// Reads paths of the clone (one git run for the chunk): one result per path
// in order, or the failure of the whole chunk. A path that is absent, not a
// regular file, or reached through a link is Missing.
using PromoteReader = std::function<std::expected<std::vector<PromoteRead>, std::string>(
    const std::filesystem::path& clone, const std::vector<std::string>& rels)>;
std::expected<std::vector<PromoteRead>, std::string> this_pc_promote_read(const std::filesystem::path& clone,
                                                                          const std::vector<std::string>& rels);

// Writes `bytes` at `rel` below `root` (the contained write). With
// `eol_lf`, bytes without a carriage return are written with CRLF endings
// when the project's present copy has at least one.
std::optional<PromoteReason> promote_contained_write(const std::filesystem::path& root, std::string_view rel,
                                                     std::string_view bytes, bool eol_lf);

inline constexpr size_t kPromoteChunk = 32;
// The whole copy for a clone on this PC: refused paths first, then the
// others read in chunks of 32 and written one by one.
std::vector<PromoteEntry> this_pc_promote(const std::filesystem::path& project, const std::filesystem::path& clone,
                                          const std::vector<std::string>& rels,
                                          const PromoteReader& reader = this_pc_promote_read);

// For tests: called with each folder part right after the walk opened it.
void promote_walk_hook_set(std::function<void(std::string_view part)> hook);

}  // namespace quorrin::clone
