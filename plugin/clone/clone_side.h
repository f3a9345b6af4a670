// The files of a clone that exist nowhere else: the untracked and ignored
// files an agent made or changed, which would have to be copied back into
// the project folder before the clone goes. The comparison reads the clone
// through `CloneSide`, so one comparison serves a clone on this PC
// (`LocalCloneSide`) and the snapshot of a clone on a host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugin/agents/close_assessment.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::clone {

// One candidate file as the clone side sees it.
struct CloneFileState {
  enum class Kind : uint8_t { Hashed, Absent, Unreadable };
  Kind kind = Kind::Absent;
  uint64_t digest = 0;  // for Hashed
};

// Relative paths are "/"-separated below the clone and compared by bytes.
// Every digest one side gives (the clone's files, the project's files read
// in its kind, the baseline it is compared with) is of one kind.
class CloneSide {
 public:
  virtual ~CloneSide() = default;
  // The clone's untracked and ignored files that no pattern matches, sorted.
  virtual std::vector<std::string> list_candidates(const std::vector<std::string>& patterns) const = 0;
  virtual std::optional<uint64_t> file_digest(const std::string& rel) const = 0;
  // 0 when unknown.
  virtual uint64_t file_size(const std::string& rel) const = 0;
  // A file of this PC in the side's digest kind; none when unreadable.
  virtual std::optional<uint64_t> project_file_digest(const std::filesystem::path& file) const = 0;
  // The names of the variables that differ between the clone's .env file
  // and the project's, sorted, each once.
  virtual std::vector<std::string> env_key_changes(const std::string& rel,
                                                   const std::filesystem::path& project_file) const = 0;
  // The listing, and whether it could be made in full.
  virtual std::vector<std::string> list_candidates_checked(const std::vector<std::string>& patterns,
                                                           bool& incomplete) const {
    incomplete = false;
    return list_candidates(patterns);
  }
  virtual CloneFileState file_state(const std::string& rel) const {
    if (auto d = file_digest(rel)) return {CloneFileState::Kind::Hashed, *d};
    return {};
  }
};

// A clone folder on this PC, read directly; digests are baseline digests.
class LocalCloneSide final : public CloneSide {
 public:
  explicit LocalCloneSide(std::filesystem::path clone) : clone_(std::move(clone)) {}
  std::vector<std::string> list_candidates(const std::vector<std::string>& patterns) const override;
  std::optional<uint64_t> file_digest(const std::string& rel) const override;
  uint64_t file_size(const std::string& rel) const override;
  std::optional<uint64_t> project_file_digest(const std::filesystem::path& file) const override;
  std::vector<std::string> env_key_changes(const std::string& rel,
                                           const std::filesystem::path& project_file) const override;
  std::vector<std::string> list_candidates_checked(const std::vector<std::string>& patterns,
                                                   bool& incomplete) const override;
  CloneFileState file_state(const std::string& rel) const override;

 private:
  std::filesystem::path clone_;
};

struct PromoteAssessment {
  std::vector<agents::PromoteItem> entries;  // in candidate order
  bool incomplete = false;                   // some file could not be read
};

// The clone's files the project folder lacks (added) or holds in another
// version (modified), leaving out those unchanged since the baseline and
// those the project already has. A modified file collides unless the
// project's copy still has its baseline digest. Only reads.
PromoteAssessment assess_promote(const CloneSide& side, const std::filesystem::path& project,
                                 const vuvudazid::BaselineFingerprint* baseline,
                                 const std::vector<std::string>& patterns);

// The files of the app's own making in a clone (".quorrin-" markers at any
// depth): no work of the agent's.
bool app_marker_path(std::string_view rel);

}  // namespace quorrin::clone
