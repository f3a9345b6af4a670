// After an engine update released working agents to swap the engine: once
// the swap has landed, each agent is spawned again and told to go on (the
// prompt the update chose), and the page hears of each turn the app sent.
//
// After an engine update, `engine_update_continue` (`update_continue`, on its
// own thread through `engine_update_continue_start`) waits until the primary
// link's update status is `current` or `updated` (179 s overall, 4 s in
// `waiting`/`manual`, 500 ms polls; `UpdateContinueTimings`), else
// "swapNotLanded" and no agent is touched; then each entry of the
// `ContinuePlan` is spawned (`chat_spawn_admit`), sent its prompt
// (`chat_send_execute`) and announced as "gui:app-sent-turn". The plan
// (`continue_plans_build`) is made by `gui_tillerd_update_now` before
// `engine_update_run` asks any engine to stop: one entry per agent of this
// PC's "waiting"/"manual" blockers (shell-only ones and repeats left out),
// "continue" for every agent but a Rere Doru one with workflow runs recorded
// on its link or the link's peers, which is told to resume them (ids of 1–200
// of A-Z a-z 0-9 - . _; others dropped with
// "tillerd.update_continue_run_id_rejected"). The worker starts (through the
// callback `engine_update_run` takes) when the plan is not empty, unless
// nothing was asked to stop: this PC refused and no host outdated; a refusal
// of this PC with a host updated still starts it. An older engine of this PC
// (no "retireNow") releases the agents its /ready names alive, or, without
// one, this PC's document agents (no "hostId", passed by the command),
// together with those the link knows; an outdated host is a candidate only
// while its status is "waiting" or "manual", so a second call while it stops
// sends it nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorrin::agents {
struct AppState;
}

namespace quorrin::agents::chat {

struct ContinueEntry {
  std::string agent_id;
  std::string prompt;  // "continue", or one naming the workflow runs the update stopped
  uint64_t runs = 0;   // workflow runs the prompt names
};
using ContinuePlan = std::vector<ContinueEntry>;

struct UpdateContinueTimings {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds overall{179000};  // the swap must land within this
  std::chrono::milliseconds stall{4000};      // or stay stalled no longer than this
};

// What each agent an engine update is about to cut off is told once the
// new engine serves it, built before any engine is asked to stop: one
// entry per agent this PC's engine status names as busy (a background
// shell alone is not work the agent lost), in that order. A Rere Doru
// agent is told which workflow runs to resume; any other is told
// "continue". Empty unless the status is "waiting" or "manual".
ContinuePlan continue_plans_build(AppState& st);
// The message for one agent: `runs` are the agent's recorded workflow run
// ids, sorted and unique; ids outside 1 to 200 of A-Z a-z 0-9 - . _ are
// left out and counted in a warning line.
ContinueEntry continue_entry_for(std::string_view agent_id, bool muse, const std::vector<std::string>& runs);

// The thread body; the entries are handled in order.
void engine_update_continue(const std::shared_ptr<AppState>& st, const ContinuePlan& plan,
                            UpdateContinueTimings t = {});
// Runs it on its own named thread.
void engine_update_continue_start(std::shared_ptr<AppState> st, ContinuePlan plan, UpdateContinueTimings t = {});

}  // namespace quorrin::agents::chat
