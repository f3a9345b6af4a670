// The page's commands of a chat agent: spawn, send, interrupt, the answer
// to a harness's prompt, transcript pages and the wait for settling work.
// Bodies that wait (locks, files, the engine) run on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "plugin/core/dispatcher.h"
#include "plugin/gui/gui_host.h"

namespace quorrin::agents::gui {

// The send of one chat message; none on success, else the refusal text.
std::optional<std::string> gui_send_execute(GuiHost& host, const std::string& agent_id, boost::json::value content,
                                            std::optional<std::string> message_id);
std::optional<std::string> gui_hydrate_execute(AppState& st, const std::string& project_id,
                                               const std::string& agent_id, std::optional<uint64_t> before_byte);

void gui_commands_install(Dispatcher& d);

}  // namespace quorrin::agents::gui
