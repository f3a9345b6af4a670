// What the project sync leans on when git refuses to move a user's project
// folder: reading git's refusal of a checkout (which paths stand in the
// way, and whether the text held anything unexpected), and keeping a copy
// of those files in a rescue folder inside the repository's git dir before
// they are overwritten.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::clone {

// The paths git listed under the sections of a refused checkout ("would be
// overwritten by checkout:", "would be removed by checkout:", ...), each
// once, in order of first appearance, taken as written after the tab or the
// four spaces of indentation (no trimming, no unquoting).
std::vector<std::string> checkout_conflict_parse(std::string_view text);

// Whether the refusal holds a line the parser cannot place: an indented
// line outside a list, or a line right after a list that is neither blank
// nor git's usual "Please ", "Aborting", "error: ", "warning: " or "hint: ".
bool checkout_refusal_unexpected(std::string_view text);

// The result of keeping the files in the way.
struct SyncRescueOutcome {
  enum class Kind { Rescued, NothingRescued, Failed };
  Kind kind = Kind::NothingRescued;
  // The stamp folder (or the "quorrin-sync-rescue" folder itself when no
  // stamp folder could be made); empty for NothingRescued.
  std::string dir;
  // The relative paths copied there, in byte order.
  std::vector<std::string> paths;
};

// Copies the given files of the project folder into a new stamp folder
// under "quorrin-sync-rescue" in its git dir (paths kept below it), then
// unstages every given path (":(literal)" pathspecs, so "*.txt" is a file
// name). The project's files are left in place; paths that do not exist
// are skipped; an unsafe path that exists stops the rescue. A folder in the
// way is copied with what it holds (links copied as links).
SyncRescueOutcome project_sync_rescue(const std::filesystem::path& project, const std::vector<std::string>& paths);

}  // namespace quorrin::clone
