// The title a chat spawn gives its harness session: the agent's label, or
// the title the session already has on disk, and whether the harness mints
// a new remote name for it. A label the user set for the session (its
// intent marker) wins over an older title on disk.
//
// After the spawn goes out the session is named: `chat_rename_decision` over
// the label, whether it resumes, the session's title on disk
// (`history_session_title`: the `custom-title.json` beside the resumed Claude
// Code transcript of this PC, with its write time; the title is sent when the
// decision takes it from disk, "source=disk") and the label-intent marker
// `agent_rename` leaves (`runtime/label-intents/<id>.stamp`) gives
// `renameSession` with the label (remint when the marker is newer) or nothing
// ("gui.spawn_rename"); a marker that is not a plain file counts as none.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

struct LabelIntent {
  enum class Kind : uint8_t { absent, present, unreadable } kind = Kind::absent;
  struct timespec modified {};
};
// The marker `agent_rename` leaves under the app's data folder; unreadable
// after a WARN line.
LabelIntent chat_label_intent_read(AppState& st, std::string_view agent_id);

struct RenameTitle {
  std::string text;
  struct timespec modified {};
};
struct RenameDecision {
  bool remint = false;
  bool from_disk = false;
};
std::optional<RenameDecision> chat_rename_decision(std::string_view label, bool remote, bool resuming,
                                                  const std::optional<RenameTitle>& title, const LabelIntent& intent);

}  // namespace quorrin::agents::chat
