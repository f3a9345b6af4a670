// The background settle of a chat agent's clone after its spawn: brought
// forward onto the project's branch by a fast-forward only, the project's
// ignored files seeded, a fresh baseline taken and stored, the session
// relaunched when the fast-forward changed what the harness reads at its
// start, then the dependency folders restored. The spawn never waits for
// it; the page waits with `gui_await_settled`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/failure.h"
#include "plugin/kernel/app_state.h"
#include "plugin/chat/settle.h"

namespace quorrin::agents::chat {

// How the clone was brought forward: "current", "advanced:<count>" or
// "skipped:<reason>".
struct CatchUp {
  enum class Kind : uint8_t { current, advanced, skipped } kind = Kind::current;
  std::string reason;                  // skipped only
  std::vector<std::string> changed;    // advanced only: the paths that changed
  std::string word() const;
};

// The catch-up step alone: never fails, every git refusal is a reason.
CatchUp thread_settle_catch_up(const std::filesystem::path& clone, std::string_view agent_id);

// Whether one of the paths is a file the harness reads as it starts: a
// CLAUDE.md or CLAUDE.local.md anywhere, the project's own .mcp.json, or
// anything below .claude/.
bool settle_relaunch_wanted(const std::vector<std::string>& changed);

struct SettleJob {
  std::string agent_id;
  std::string project_id;
  std::filesystem::path project;
  std::filesystem::path clone;
  std::vector<std::filesystem::path> siblings;
  std::vector<std::string> baseline_globs;
  std::shared_ptr<std::mutex> clone_lock;
  SettleSignalRef signal;
};

// The thread's body; it ends the agent's settle signal on every path.
void thread_settle_task(AppState& st, SettleJob job);

// Starts the settle of the agent's clone on a thread of its own: the slot
// stored with the launch, the agent's settle signal registered (the older
// one replaced). Answers whether work was started: an agent without a
// clone of its own has nothing to settle, and its mark is cleared.
std::expected<bool, Failure> chat_thread_settle_start(AppState& st, const std::string& agent_id, uint32_t slot);

}  // namespace quorrin::agents::chat
