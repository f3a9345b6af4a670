#include "plugin/chat/settle.h"

#include <boost/json/array.hpp>

#include <algorithm>

#include "kit/env.h"
#include "kit/log.h"
#include "kit/path_lookup.h"
#include "plugin/chat/readiness.h"
#include "plugin/chat/chat_state.h"

namespace quorrin::agents::chat {

SettleSignalRef settle_begin(AppState& st, const std::string& agent_id) {
  auto signal = std::make_shared<ChatState::SettleSignal>();
  std::lock_guard g(st.get<ChatState>().settle_registry->mu);
  st.get<ChatState>().settle_registry->signals[agent_id] = signal;
  return signal;
}

void settle_end(AppState& st, const std::string& agent_id, const SettleSignalRef& signal) {
  {
    std::lock_guard g(st.get<ChatState>().settle_registry->mu);
    auto it = st.get<ChatState>().settle_registry->signals.find(agent_id);
    if (it != st.get<ChatState>().settle_registry->signals.end() && it->second == signal) st.get<ChatState>().settle_registry->signals.erase(it);
  }
  {
    std::lock_guard g(signal->mu);
    signal->done = true;
  }
  signal->cv.notify_all();
}

bool settle_running(AppState& st, const std::string& agent_id) {
  std::lock_guard g(st.get<ChatState>().settle_registry->mu);
  return st.get<ChatState>().settle_registry->signals.contains(agent_id);
}

SettleOutcome chat_await_settled_run(AppState& st, const std::string& agent_id, std::chrono::milliseconds bound) {
  auto started = std::chrono::steady_clock::now();
  SettleSignalRef signal;
  {
    std::lock_guard g(st.get<ChatState>().settle_registry->mu);
    auto it = st.get<ChatState>().settle_registry->signals.find(agent_id);
    if (it != st.get<ChatState>().settle_registry->signals.end()) signal = it->second;
  }
  if (!signal) return SettleOutcome::nothing;
  bool done;
  {
    std::unique_lock lk(signal->mu);
    done = signal->cv.wait_until(lk, started + bound, [&] { return signal->done; });
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  kit::info("gui.await_settled").kv("agent", agent_id).kv("outcome", done ? "settled" : "timedOut").kv("waited_ms", waited.count());
  return done ? SettleOutcome::settled : SettleOutcome::timed_out;
}

SettleDue chat_settle_decision(const vuvudazid::Agent& a, bool borrowed, bool slot_new, bool settling) {
  if (a.host_id || !a.bare || borrowed || a.in_place || a.preparation != "pending") return SettleDue::none;
  if (a.target_locked) return SettleDue::clear;
  if (slot_new || !settling) return SettleDue::start;
  return SettleDue::none;
}

namespace {

// One flag for the process, also read by the built-in browser's profiles:
// every profile has a storage of its own here.
bool browser_profiles_isolated() {
  static const bool isolated = true;
  return isolated;
}

bool has(const std::optional<std::vector<std::string>>& features, std::string_view name) {
  return features && std::find(features->begin(), features->end(), name) != features->end();
}

}  // namespace

// wsl.exe is there (the stand-in's Windows side here), and no test has
// taken This PC's engine in hand (its QUORRIN_TEST_ENGINE_ATTACH set, even
// empty: the test lays out or starts what it needs itself).
bool chat_this_pc_distro() { return kit::kit_program_on_path("wsl.exe") && !kit::kit_env_var("TEST_ENGINE_ATTACH"); }

Capabilities chat_capabilities_build(AppState& st) {
  std::optional<std::vector<std::string>> features;
  if (engine_link::engine_link_is_ready(*st.engine)) features = engine_link::engine_link_features(*st.engine);
  // Asked of the side a spawn checks too: the distribution once it is set
  // up, so the page never offers a harness the spawn then refuses.
  HarnessStatusSource side = harness_status_source_local(st, std::nullopt);
  const bool muse = side.installed("muse"), codex = side.installed("codex");
  return Capabilities{"nightly",
                      false,
                      "Quorrin Daruziz",
                      "Quorrin",
                      browser_profiles_isolated(),
                      {{"claude", true, true, false},
                       {"muse", muse, has(features, "museMsp"), has(features, "museWorkflowControl")},
                       {"codex", codex, has(features, "codexAppServer"), false}}};
}

}  // namespace quorrin::agents::chat
