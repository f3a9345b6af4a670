// A Rere Doru agent's permission change: the profile written into the
// Muse settings where the agent's Rere Doru runs and, for an agent with a
// session, committed into that session (its child retired before and
// spawned again after), so the record only names a posture the session
// really has.
//
// A Rere Doru agent's permission change (`muse_switch`,
// `chat_muse_permission_switch`, from `gui_set_permission_mode`) writes the
// profile (`harness_permission_suffix`) with `chat_muse_profile`, the
// previous one kept. The same mode logs "outcome=unchanged"; an agent without
// a session has the mode recorded ("outcome=recorded"). With a session the
// link's internal-switch mark is set, a running child (or one another app
// instance holds) is settled by `chat_permission_retire` (any outcome but
// "released": the old profile back, "reason=release_<outcome>",
// `childReleaseUnconfirmed`), the profile
// is committed with `chat_spawn_muse_pty`, then the mode is recorded, a child
// that ran is spawned again ("gui.relaunch_respawn ...
// reason=permission_switch") and the mark cleared; a commit that does not
// land puts the old profile back and answers `musePermissionSwitchFailed`
// ("gui.permission_switch ... outcome=failed reason=...").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/failure.h"
#include "plugin/engine_link/client.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

std::expected<vz::Agent, Failure> chat_muse_permission_switch(AppState& st, const ChatAgentContext& ctx,
                                                             el::EngineClient* link, const std::string& to);

}  // namespace quorrin::agents::chat
