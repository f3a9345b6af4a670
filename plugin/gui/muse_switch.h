// A Rere Doru agent's permission change: the profile written into the
// Muse settings where the agent's Rere Doru runs and, for an agent with a
// session, committed into that session (its child retired before and
// spawned again after), so the record only names a posture the session
// really has.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/engine_link/client.h"
#include "plugin/gui/gui_host.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::gui {

// Where the agent's Rere Doru runs: this PC's distribution ("thisPcOnly"
// while it is not ready) or its host, and the program there.
struct MuseRunPlace {
  std::string host_id;
  std::optional<std::string> executable;
  transport::HostTransport transport;
};
std::expected<MuseRunPlace, std::string> muse_run_place(AppState& st, const vz::Agent& a);

struct MuseCommitted {
  std::optional<std::string> profile;
  uint64_t epoch = 0;
};
// The newest committed profile of a session's journal at that place.
std::expected<std::optional<MuseCommitted>, std::string> muse_session_committed(const transport::HostTransport& t,
                                                                               std::string_view session_id);

// Writes `permissions.default_profile` (none removes it); the profile that
// was there before.
std::expected<std::optional<std::string>, std::string> muse_default_profile_write(const MuseRunPlace& place,
                                                                                 const std::optional<std::string>& profile);

std::expected<vz::Agent, std::string> gui_muse_permission_switch(AppState& st, const GuiAgentContext& ctx,
                                                                 el::EngineClient* link, const std::string& to);

}  // namespace quorrin::agents::gui
