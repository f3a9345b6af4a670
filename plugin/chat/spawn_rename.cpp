/*
 * Decides which name a spawned session gets by weighing the agent's label against the title on
 * disk. chat_label_intent_read turns the marker file into absent, present with its write time, or
 * unreadable, and chat_rename_decision combines that with the title without touching the disk. No
 * decision means that no name is to be sent.
 */
#include "plugin/chat/spawn_rename.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kit/log.h"
#include "plugin/projects/project_commands.h"

namespace quorrin::agents::chat {

namespace {

bool intent_not_before(const struct timespec& a, const struct timespec& b) {
  // Equal times count as not before, so on a tie the user's label wins over the title.
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

}  // namespace

LabelIntent chat_label_intent_read(AppState& st, std::string_view agent_id) {
  auto unreadable = [&](std::string_view err) {
    kit::warn("gui.label_intent_unavailable").kv("agent", agent_id).kv("err", err);
    return LabelIntent{LabelIntent::Kind::unreadable, {}};
  };
  if (!st.folders) return unreadable("app folders unavailable");
  auto data = st.folders->data_dir();
  if (!data) return unreadable(data.error().message);
  auto path = label_intent_marker_path(*data, agent_id);
  if (!path) return unreadable(path.error());
  struct stat s{};
  if (::stat(path->c_str(), &s) != 0) {
    // Only a missing file proves there is no marker. Other errors, such as a denied folder, stay
    // unreadable because the decision treats the two differently when there is no title.
    if (errno == ENOENT) return LabelIntent{};
    return unreadable(std::strerror(errno));
  }
  // A folder or anything else in its place is no marker.
  if (!S_ISREG(s.st_mode)) return LabelIntent{};
  return LabelIntent{LabelIntent::Kind::present, s.st_mtim};
}

std::optional<RenameDecision> chat_rename_decision(std::string_view label, bool remote, bool resuming,
                                                  const std::optional<RenameTitle>& title, const LabelIntent& intent) {
  if (remote || label.empty()) return std::nullopt;
  if (!resuming) return RenameDecision{false, false};
  if (!title) {
    switch (intent.kind) {
      case LabelIntent::Kind::absent: return RenameDecision{false, false};
      case LabelIntent::Kind::present: return RenameDecision{true, false};
      // Whether the user renamed the session cannot be told here, so nothing is sent.
      case LabelIntent::Kind::unreadable: return std::nullopt;
    }
  }
  if (title->text == label) return RenameDecision{false, false};
  // Without a marker time to compare, the title on disk stands, even when the marker was
  // unreadable.
  if (intent.kind != LabelIntent::Kind::present) return RenameDecision{false, true};
  // A marker written at 100 s against a title from 90 s sends the label and remints; one from 80 s
  // keeps the title.
  if (intent_not_before(intent.modified, title->modified)) return RenameDecision{true, false};
  return RenameDecision{false, true};
}

}  // namespace quorrin::agents::chat
