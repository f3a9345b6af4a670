// Thread requests: another program asks for a new chat thread by dropping a
// small JSON file ({title, prompt, projectPath and/or projectRemote}) into
// the app's "thread-requests" folder. A pass claims each waiting file by
// renaming it to ".<name>.claimed-<pid>" (so two app processes serve a file
// once), reads it, finds the project by its folder or by the owner/repository
// key of its origin remote, adds an agent, spawns its chat session, waits
// for the clone's settle (90 s at most) and sends the prompt; a request that
// cannot be served is logged with its reason and moved into "failed/". A
// claim left behind by a process that ended is reported on every pass.
//
// The watch thread runs a pass 15 s after it starts, then after every
// burst of changes in the folder (300 ms of quiet). The folder is this
// user's alone (`drop_folder`): checked before each pass, and each file
// must be a regular file of this user that others cannot write, else it
// fails "untrusted request file".
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents::chat {

inline constexpr size_t kThreadRequestMax = 262144;

struct ThreadRequestsTimings {
  std::chrono::milliseconds first_delay{15000};
  std::chrono::milliseconds quiet{300};
  // QUORRIN_TEST_THREAD_REQUESTS_FIRST_DELAY_MS shortens the first wait.
  static ThreadRequestsTimings from_env();
};

// What opening a thread asks of the rest of the app; the real ones by
// default, a test's stand-ins where it needs a refusal.
struct ThreadRequestServices {
  // The new agent's id, or the refusal's text.
  std::function<std::expected<std::string, std::string>(AppState&, const std::string& project_id,
                                                        const std::optional<std::string>& label)>
      add;
  std::function<std::expected<void, std::string>(AppState&, const std::string& project_id, const std::string& agent_id)>
      spawn;
  std::function<void(AppState&, const std::string& agent_id, std::chrono::milliseconds)> wait_settled;
  std::function<std::expected<void, std::string>(AppState&, const std::string& agent_id, const std::string& prompt)> send;
  static ThreadRequestServices real();
};

// The requests folder: "thread-requests" in the data folder, else in the
// per-user runtime folder; made 0700. Fails when neither can be had.
std::expected<std::filesystem::path, std::string> thread_requests_dir(AppState& st);

// One pass over the folder.
void thread_requests_run(AppState& st, const std::filesystem::path& dir, const ThreadRequestServices& svc);

// The label of a request's title: escapes, controls and bidi overrides
// dropped (`text::shown_text_clean`), trimmed, its first 60 characters;
// none when nothing is left.
std::optional<std::string> thread_request_label(std::string_view title);

// The watch thread's body.
void thread_requests_watch_task(AppState& st, ThreadRequestsTimings t = ThreadRequestsTimings::from_env(),
                                ThreadRequestServices svc = ThreadRequestServices::real());

}  // namespace quorrin::agents::chat
