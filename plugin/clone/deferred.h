// Installed dependencies ("node_modules") are left out of a clone's first
// copy; once the clone can be used they are copied in from the project
// folder or a sibling clone that has them, each into a private staging
// folder first and put in place by one rename, so an agent never sees a
// half-copied folder.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorrin::clone {

struct DeferredDir {
  std::string relpath;          // below the source and the clone alike
  std::filesystem::path source;  // the project folder or a sibling clone
};

// The project folder's node_modules folders (walked on disk, not entering
// them, build output or links), then those git reports ignored in each
// sibling clone; a relpath is listed once, from its first source.
std::vector<DeferredDir> seed_ignored_list(const std::filesystem::path& project,
                                           const std::vector<std::filesystem::path>& siblings);

enum class RestoreOutcome : uint8_t { Complete = 0, Incomplete = 1, Failed = 2 };

// Copies every listed folder the clone lacks. One restore per clone at a
// time in this process (a second caller answers Incomplete at once); a
// clone deleted meanwhile ends it. `publish_lock`, when given, is held
// around each rename into place; copying waits while `hold` answers yes.
RestoreOutcome clone_deferred_restore(const std::filesystem::path& clone, const std::vector<DeferredDir>& dirs,
                                      std::mutex* publish_lock, const std::function<bool()>& hold);

}  // namespace quorrin::clone
