// The page's commands of a chat agent: spawn, send, interrupt, the answer
// to a harness's prompt, transcript pages and the wait for settling work.
// Bodies that wait (locks, files, the engine) run on the blocking pool.
//
// The page's chat commands (`gui_spawn`, `gui_send`, `gui_interrupt`,
// `gui_control_response`, `gui_hydrate`, `gui_set_model`,
// `gui_set_permission_mode`, `gui_upload`, `gui_read_attachment`,
// `gui_switch_to_terminal`, `gui_reopen_as_gui`, `gui_await_settled`,
// `gui_capabilities`, `gui_list_files`, `gui_claude_config_apply`,
// `gui_reveal_path`) are installed by `chat_commands_install` from the
// plugin's constructor; the module's files build into the core library. Every
// body that waits (locks, files, tmux, an engine answer or release) is
// installed with `Dispatcher::Body::Blocking`: whatever thread the command
// table names, the body runs on the shell's blocking pool
// (`Runtime::blocking_pool`, 16 threads, apart from the 4-thread async pool),
// so the main thread and the async workers never wait. A blocking body that
// throws answers "<command> task failed to join: <reason>"
// (`QUORRIN_TEST_TASK_JOIN_FAIL=<command>` makes one fail so in tests). A
// handler that answers raw bytes sets `Call::raw_answer`.
//
// Test knobs of the whole app: `QUORRIN_TEST_GUI_ENGINE_READY_MS`,
// `QUORRIN_TEST_GUI_RELEASE_WAIT_MS`, `QUORRIN_TEST_GUI_SETTLE_WAIT_MS`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/error/failure.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/agent_place/chat_host.h"

namespace quorrin::agents::chat {

// Whether a send stamps the agent's `lastActiveAt` (whole seconds): none
// stored, or 3600 seconds or more ago.
bool chat_activity_stamp_due(std::optional<int64_t> stored, int64_t now);
// Stamps it after a send when due, at most once an hour; a failure is
// logged "gui.activity_stamp_failed", never answered.
void chat_activity_stamp(AppState& st, const std::string& agent_id);

// The send of one chat message; none on success, else the refusal (its
// word as the message). The activity stamp follows a delivered one.
std::optional<Failure> chat_send_execute(ChatHost& host, const std::string& agent_id, boost::json::value content,
                                         std::optional<std::string> message_id);
std::optional<Failure> chat_hydrate_execute(AppState& st, const std::string& project_id, const std::string& agent_id,
                                            std::optional<uint64_t> before_byte);

void chat_commands_install(Dispatcher& d);

}  // namespace quorrin::agents::chat
