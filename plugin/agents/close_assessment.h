// What closing a clone would lose, as the outcome the clone code gives, the
// `CloseAssessment` record the UI receives, and the outcome's log form; and
// the small operations shared by promotion and by the commands that add and
// remove agents.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/fields.h"
#include "base/json/write.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

namespace outcome {
struct Landed {};
struct PushedNoPr {
  std::string branch;
};
struct OnlyLocal {
  bool has_remote = false;
  bool dirty = false;
  bool ahead = false;
};
struct NoWork {};
}  // namespace outcome
using CloseAssessmentOutcome =
    std::variant<outcome::Landed, outcome::PushedNoPr, outcome::OnlyLocal, outcome::NoWork>;

struct LocalFile {
  std::string file;
  std::string kind;  // "added" or "modified"
  bool collision = false;
  std::vector<std::string> changed_keys;
  uint64_t size = 0;
  bool operator==(const LocalFile&) const = default;
};

struct SkippedDir {
  std::string dir;
  uint64_t files = 0;
  bool operator==(const SkippedDir&) const = default;
};

// Which of the four cases a close falls in, written as the page's word.
enum class CloseCase : uint8_t { no_work, landed, pushed_no_pr, only_local };
inline constexpr std::array<std::string_view, 4> kCloseCaseWords{"noWork", "landed", "pushedNoPr", "onlyLocal"};
constexpr const auto& page_words(std::type_identity<CloseCase>) { return kCloseCaseWords; }
template <class S>
void json_write(S& s, CloseCase c) {
  json::write_string(s, kCloseCaseWords[static_cast<size_t>(c)]);
}

struct CloseAssessment {
  CloseCase close_case = CloseCase::no_work;
  std::optional<std::string> branch;
  bool has_remote = false;
  bool dirty = false;
  bool ahead = false;
  std::vector<LocalFile> local_files;
  std::vector<std::string> nested_unsafe;
  bool could_not_verify = false;
  std::vector<SkippedDir> skipped_dirs;
};

constexpr auto json_record(std::type_identity<LocalFile>) {
  using namespace json;
  return record<LocalFile>("struct LocalFile", field("file", &LocalFile::file), field("kind", &LocalFile::kind),
                           field("collision", &LocalFile::collision),
                           field("changedKeys", &LocalFile::changed_keys), field("size", &LocalFile::size));
}
constexpr auto json_record(std::type_identity<SkippedDir>) {
  using namespace json;
  return record<SkippedDir>("struct SkippedDir", field("dir", &SkippedDir::dir),
                            field("files", &SkippedDir::files));
}
constexpr auto json_record(std::type_identity<CloseAssessment>) {
  using namespace json;
  return record<CloseAssessment>(
      "struct CloseAssessment", field("case", &CloseAssessment::close_case),
      field("branch", &CloseAssessment::branch, optional, omit_absent),
      field("hasRemote", &CloseAssessment::has_remote), field("dirty", &CloseAssessment::dirty),
      field("ahead", &CloseAssessment::ahead), field("localFiles", &CloseAssessment::local_files),
      field("nestedUnsafe", &CloseAssessment::nested_unsafe),
      field("couldNotVerify", &CloseAssessment::could_not_verify),
      field("skippedDirs", &CloseAssessment::skipped_dirs));
}

CloseAssessment close_assessment_from_outcome(CloseAssessmentOutcome o);
// `Landed`, `PushedNoPr { branch: "x" }`, `OnlyLocal { has_remote: true, dirty: false, ahead: false }`.
std::string close_outcome_debug(const CloseAssessmentOutcome& o);

// ---- promotion and agent lists ----

struct PromotionOutcome {
  std::string path;
  std::optional<std::string> reason;
  bool promoted = false;
};

struct PromotionSplit {
  std::vector<std::string> promoted;
  std::vector<PromotionOutcome> failed;
  bool all_promoted = true;
};
PromotionSplit promotion_outcomes_partition(std::vector<PromotionOutcome> outcomes);
// "promotionIncomplete:" and {"path":"reason",...} by path, the last
// failure of a path winning, "ioError" where no reason was given.
std::string promotion_incomplete_text(const std::vector<PromotionOutcome>& failed);

enum class ChangeKind : uint8_t { added, modified };
struct PromoteItem {
  std::string path;
  std::vector<std::string> changed_keys;
  uint64_t size = 0;
  bool collision = false;
  ChangeKind kind = ChangeKind::added;
};
LocalFile assess_promote(PromoteItem item);

vuvudazid::Agent agent_record_remove(std::vector<vuvudazid::Agent>& agents, size_t pos);

// A new terminal attachment's state, moved into a shared holder.
template <class State>
std::shared_ptr<State> attach_box_state(State s) {
  return std::make_shared<State>(std::move(s));
}

void refcount_release(std::map<std::string, uint64_t>& counts, const std::optional<std::string>& key);

// Appends the shell-quoted git pathspec that keeps `name` out of a carry of
// tracked edits: the app's own ".quorrin-*" files at any depth, or
// everything inside any folder of that name.
void carry_exclude_pathspec(std::vector<std::string>& args, std::string_view name);

}  // namespace quorrin::agents
