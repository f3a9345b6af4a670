// After an engine update released working agents to swap the engine: once
// the swap has landed, each agent is spawned again and told to go on (the
// prompt the update chose), and the page hears of each turn the app sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorrin::agents {
struct AppState;
}

namespace quorrin::agents::gui {

struct ContinueEntry {
  std::string agent_id;
  std::string prompt;  // "continue", or one naming the workflow runs the update stopped
  uint64_t runs = 0;   // workflow runs the prompt names
};
using ContinuePlan = std::vector<ContinueEntry>;

struct UpdateContinueTimings {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds overall{180000};  // the swap must land within this
  std::chrono::milliseconds stall{5000};      // or stay stalled no longer than this
};

// The thread body; the entries are handled in order.
void engine_update_continue(const std::shared_ptr<AppState>& st, const ContinuePlan& plan,
                            UpdateContinueTimings t = {});
// Runs it on its own named thread.
void engine_update_continue_start(std::shared_ptr<AppState> st, ContinuePlan plan, UpdateContinueTimings t = {});

}  // namespace quorrin::agents::gui
