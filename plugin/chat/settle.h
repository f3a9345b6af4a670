// Waiting for an agent's background work, and what the page learns of this
// build's chat surface.
//
// A bare agent of this PC with a clone of its own, in the chat, gets
// "pending" as its preparation with its first slot ("gui.slot_reserved ...
// prepare=true"); every other agent's clone is prepared in the spawn itself.
// A pending mark (`chat_settle_decision`, `settle`) is cleared for a bound
// agent (`targetLocked`; "thread.settle_resume ... outcome=skipped
// reason=turnAccepted"); otherwise, when this spawn stored the slot or no
// settle runs, the spawn starts the thread settle (`thread_settle`: the slot
// stored with `launch_slot_persist`, the agent's signal registered in
// `ChatState::settle_registry`, a thread counted in `AppState::background`),
// and the answer says `settling`. The settle waits for the agent's clone lock
// (the spawn holds it until it answers), fetches origin's base when due,
// moves the clone by a fast-forward only ("current", "advanced:<n>",
// "skipped:<reason>" for a reopened branch, no `.git`, git not contained, no
// head, diverged, a refused merge, no branch after a bootstrap), seeds the
// project's ignored files, takes a baseline, stores it with the project's
// seed flags and clears the mark unless the agent moved to another clone
// meanwhile ("thread.settle_persist ... outcome=superseded"), releases and
// spawns the session again when a changed path is a CLAUDE.md,
// CLAUDE.local.md, the project's .mcp.json or below .claude/
// ("thread.settle_relaunch ... release="), ends its signal
// (`gui_await_settled` wakes) and starts the dependency restore. An agent
// without a clone of its own has nothing to settle: its mark is cleared and
// nothing starts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/json/fields.h"
#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/records.h"
#include "plugin/chat/chat_state.h"

namespace quorrin::agents::chat {

using SettleSignalRef = std::shared_ptr<ChatState::SettleSignal>;
// Registers the agent's work; the work calls `settle_end` however it ends.
SettleSignalRef settle_begin(AppState& st, const std::string& agent_id);
void settle_end(AppState& st, const std::string& agent_id, const SettleSignalRef& signal);
bool settle_running(AppState& st, const std::string& agent_id);

enum class SettleOutcome : uint8_t { nothing, settled, timed_out };
// Waits for the signal the agent has now, at most `bound` from the start.
SettleOutcome chat_await_settled_run(AppState& st, const std::string& agent_id, std::chrono::milliseconds bound);

// The `gui_capabilities` answer: the flavour, window titles and the
// harnesses and their readiness.
struct HarnessCapability {
  std::string kind;
  bool installed = false;
  bool daemon_ready = false;
  bool workflow_control = false;
};
constexpr auto json_record(std::type_identity<HarnessCapability>) {
  using H = HarnessCapability;
  return json::record<H>("harness capability", json::field("kind", &H::kind), json::field("installed", &H::installed),
                         json::field("daemonReady", &H::daemon_ready),
                         json::field("workflowControl", &H::workflow_control));
}
struct Capabilities {
  std::string flavor;
  bool terminal_surface = false;
  std::string window_title, peer_title;
  bool browser_profiles_isolated = false;
  std::vector<HarnessCapability> harnesses;
};
constexpr auto json_record(std::type_identity<Capabilities>) {
  using C = Capabilities;
  return json::record<C>("capabilities", json::field("flavor", &C::flavor),
                         json::field("terminalSurface", &C::terminal_surface),
                         json::field("windowTitle", &C::window_title), json::field("peerTitle", &C::peer_title),
                         json::field("browserProfilesIsolated", &C::browser_profiles_isolated),
                         json::field("harnesses", &C::harnesses));
}
// This PC's engine runs in the app's own Linux distribution, which the
// page's "Set up This PC" makes (the page's "this-pc-distro" section).
bool chat_this_pc_distro();
Capabilities chat_capabilities_build(AppState& st);

// What a chat spawn does about an agent whose launch preparation was left
// "pending": nothing, clear the mark (a turn was accepted, the target is
// bound), or start the settle that finishes it.
enum class SettleDue : uint8_t { none, start, clear };
SettleDue chat_settle_decision(const vuvudazid::Agent& a, bool borrowed, bool slot_new, bool settling);

}  // namespace quorrin::agents::chat
