/*
 * Fills in a new agent record from the caller's input, the settings and the facts of its harness.
 * agent_record_new draws an unused id, falls back to agent_next_label for the label, and takes the
 * wanted model and effort only where the harness allows them. Since nothing is inserted, two
 * records made from the same list without a label get the same one.
 */
#include "plugin/agents/agent_new.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/time/clock.h"
#include "plugin/vuvudazid/rules.h"
#include "plugin/vuvudazid/launch.h"
#include "base/text/digits.h"

namespace quorrin::agents {

namespace {

// The word must match in case and with its space, so "Agent 3" and "agent3" give no number.
std::optional<uint64_t> label_number(std::string_view label) {
  for (std::string_view word : {"agent ", "claude ", "muse ", "codex "}) {
    if (!label.starts_with(word)) continue;
    std::string_view digits = label.substr(word.size());
    return text::digits_value(digits);
  }
  return std::nullopt;
}

bool listed(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string agent_next_label(const std::vector<vuvudazid::Agent>& existing) {
  std::optional<uint64_t> top;
  for (const auto& a : existing) {
    if (auto n = label_number(a.label); n && (!top || *n > *top)) top = n;
  }
  // "agent 2" and "codex 7" lead to "agent 8". At the largest 64-bit value the number is repeated,
  // as adding one would wrap to 0.
  uint64_t next = !top ? 1 : (*top == std::numeric_limits<uint64_t>::max() ? *top : *top + 1);
  return "agent " + std::to_string(next);
}

vuvudazid::Agent agent_record_new(const NewAgentInput& in, const HarnessFacts& harness,
                                  const std::function<std::string()>& draw_id) {
  // Static, so the references below stay valid when the input's pointers are null.
  static const std::vector<vuvudazid::Agent> none;
  static const vuvudazid::AgentDefaults no_settings;
  const auto& existing = in.existing ? *in.existing : none;
  const auto& settings = in.settings ? *in.settings : no_settings;

  vuvudazid::Agent a;
  std::string id;
  // Draws again while the id is taken, so draw_id must in time give an unused one or the loop does
  // not end.
  do {
    id = draw_id();
  } while (std::any_of(existing.begin(), existing.end(), [&](const auto& e) { return e.id == id; }));
  a.id = std::move(id);
  a.kind = in.kind;
  a.label = in.label ? *in.label : agent_next_label(existing);
  a.created_at = time::unix_s_now();

  std::string wanted_model = vuvudazid::launch_default_model(settings, harness.id);
  a.model = listed(harness.models, wanted_model) ? wanted_model : harness.default_model;
  std::string wanted_effort = vuvudazid::launch_default_effort(settings, harness.id, wanted_model);
  // "default" is accepted even if the harness does not list it, which makes it a valid fallback
  // for an unlisted effort.
  a.effort = wanted_effort == "default" || listed(harness.efforts, wanted_effort) ? wanted_effort : "default";
  a.permission_mode = harness.autonomous_mode;
  a.ui_mode = in.ui_mode ? *in.ui_mode : vuvudazid::UiMode::gui;
  a.bare = a.ui_mode == vuvudazid::UiMode::gui && in.bare_requested && harness.bare_supported;
  a.in_place = !in.project_has_git;
  return a;
}

vuvudazid::Agent agent_record_new(const NewAgentInput& in, const HarnessFacts& harness) {
  return agent_record_new(in, harness, &vuvudazid::vuvudazid_uuid_v4);
}

}  // namespace quorrin::agents
