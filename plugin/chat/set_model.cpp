/*
 * Changes an agent's model and effort: the values are checked, written to the document, and then
 * the running child is brought in line by live requests or by a release. chat_set_model_run is the
 * entry; it handles Claude Code itself and passes other harnesses to set_model_other. Both keep a
 * copy of the old record from before the write, since what the child needs is worked out from old
 * against stored. Once the record is written, a request the child does not take is only logged and
 * the stored record is still returned.
 */
#include "plugin/chat/set_model.h"

#include <algorithm>

#include "kit/log.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/release.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/harness/codex_models.h"
#include "plugin/harness/descriptor.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/vuvudazid/rules.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/chat/chat_state.h"

namespace quorrin::agents::chat {

namespace pc = protocol::client;

namespace {

const harness::HarnessDescriptor& claude() { return harness::descriptor_for(vz::HarnessKind::claude); }
bool claude_model_listed(std::string_view m) {
  auto models = claude().models();
  return std::any_of(models.begin(), models.end(), [&](const auto& o) { return o.id == m; });
}
// "default" is left out because it names no level that could be sent to a running child.
bool claude_effort_listed(std::string_view e) { return e != "default" && harness::harness_effort_is_valid(claude(), e); }
// A text that parses to no known level counts as no level, just like "default".
bool is_level(std::string_view e) {
  auto l = vz::vuvudazid_parse_effort(e);
  return l != vz::Effort::Default && l != vz::Effort::Unknown;
}
// Matches the whole id, not a part of it, so "opus" is its own family while a longer id holding
// that word is "other". Two different ids that are both "other" count as the same family.
std::string_view family(std::string_view m) {
  return m == "opus" || m == "sonnet" || m == "fable" ? m : std::string_view("other");
}

// Stores what was asked; the record as stored.
std::expected<vz::Agent, Failure> store(AppState& st, const std::string& project_id, const std::string& agent_id,
                                        const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  // Both fields change in one edit, and a value that was not given leaves its field as it was.
  auto stored = chat_project_agent_edit(st, project_id, agent_id, [&](vz::Agent& a) {
    if (model) a.model = *model;
    if (effort) a.effort = *effort;
  });
  if (!stored) return std::unexpected(Failure(stored.error()));
  return *stored;
}

// Releases the agent's child and spawns it again with what is stored,
// whatever the release answered: with no child there is one to start, and
// a child that outlived the wait is the one the engine answers the spawn
// with (reused), never a second beside it.
void relaunch(AppState& st, el::EngineClient& link, const std::string& project_id, const std::string& agent_id,
              std::string_view effort, std::string_view env_level) {
  // The release comes first and waits a bounded time, so that the spawn below can start a child
  // with the new settings.
  el::ReleaseOutcome o = el::engine_link_agent_release(link, agent_id, chat_timings().release_wait);
  kit::info("gui.effort_relaunch").kv("agent", agent_id).kv("effort", effort).kv("env_level", env_level).kv("release", el::release_outcome_word(o));
  // A failed spawn is logged and not returned: the settings are stored by now and the caller still
  // answers with them.
  auto r = chat_spawn_admit(st, project_id, agent_id);
  if (r) kit::info("gui.relaunch_respawn").kv("agent", agent_id).kv("reason", "effort").kv("outcome", "spawned");
  else kit::warn("gui.relaunch_respawn").kv("agent", agent_id).kv("reason", "effort").kv("outcome", "failed").kv("err", r.error().chain());
}

// Codex and Rere Doru: checked against the harness's lists, stored, then
// told to the running child, or the child released for the next spawn.
std::expected<vz::Agent, Failure> set_model_other(AppState& st, el::EngineClient& link, const std::string& project_id,
                                                  const std::string& agent_id, const vz::Agent& old,
                                                  const std::optional<std::string>& model,
                                                  std::optional<std::string> effort) {
  const harness::HarnessDescriptor& d = harness::descriptor_for(old.kind);
  auto models = d.models();
  // Checked before anything is written, so a model outside the harness's list leaves the record
  // unchanged.
  if (model && std::none_of(models.begin(), models.end(), [&](const auto& m) { return m.id == *model; }))
    return std::unexpected(Failure("harnessInvalidValue"));
  // A model given alone brings the effort the user's defaults hold for it, instead of carrying
  // over the effort of the old model.
  if (!effort && model) {
    auto defaults = agent_defaults_snapshot(st);
    if (!defaults) return std::unexpected(defaults.error());
    effort = harness::agent_default_effort(*defaults, d.id(), *model);
  }
  // This also checks an effort that came from the defaults above. "default" passes without asking
  // the harness.
  if (effort && *effort != "default" && !harness::harness_effort_is_valid(d, *effort))
    return std::unexpected(Failure("harnessInvalidValue"));
  auto stored = store(st, project_id, agent_id, model, effort);
  if (!stored) return stored;
  // Served by the link itself or by one of its per-host clients: requests
  // go to whichever holds the child.
  bool running = el::engine_link_agent_known(link, agent_id);
  // With no child there is nothing to tell; the stored values wait for the next spawn.
  if (running) {
    if (model && *model != old.model) {
      // Codex is told the concrete model its own list names for the row;
      // a model that list lacks (always so on a host) is not sent.
      std::optional<std::string> sent = *model;
      if (old.kind == vz::HarnessKind::codex) {
        sent = harness::harness_model_lookup(harness::codex_models_local_provider(), old.host_id, *model);
        if (!sent) kit::warn("gui.model_unresolved").kv("agent", agent_id).kv("model", *model);
      }
      if (sent) {
        if (auto e = el::engine_link_agent_request(link, agent_id, pc::SetModel{*sent}))
          kit::warn("gui.model_failed").kv("agent", agent_id).kv("model", *sent).kv("err", e->chain());
      }
    }
    // Compares the records and not the request, so an effort filled in from the defaults is seen
    // as a change too.
    auto change = d.model_change({old.model, old.effort}, {stored->model, stored->effort});
    // The effective efforts are compared because the stored words can differ and mean the same:
    // going from "default" to the level that "default" stands for sends nothing.
    std::string now = harness::harness_effective_effort(d, stored->model, stored->effort);
    std::string before = harness::harness_effective_effort(d, old.model, old.effort);
    if (change == harness::ModelChange::live && now != before) {
      if (auto e = el::engine_link_agent_request(link, agent_id, pc::SetEffort{now}))
        kit::warn("gui.effort_live_failed").kv("agent", agent_id).kv("effort", now).kv("err", e->chain());
      else kit::info("gui.effort_live").kv("agent", agent_id).kv("effort", now);
    } else if (change == harness::ModelChange::relaunch) {
      // Left released: the next spawn starts the harness with the new settings.
      auto o = el::engine_link_agent_release(link, agent_id, chat_timings().release_wait);
      kit::info("gui.effort_relaunch").kv("agent", agent_id).kv("effort", stored->effort).kv("release", el::release_outcome_word(o));
    }
  }
  kit::info("gui.set_model")
      .kv("agent", agent_id)
      .kv("harness", d.id())
      .kv("model", stored->model)
      .kv("effort", stored->effort)
      .kv("live", running);
  return stored;
}

}  // namespace

// Returns a copy taken under the document's mutex, so callers can check values against it without
// holding the lock. A poisoned document is refused rather than read.
std::expected<vz::AgentDefaults, Failure> agent_defaults_snapshot(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::unexpected(Failure(std::string(kDocumentPoisoned)));
  return cell.doc.settings;
}

// Compares the mode with the harness's standard mode. False has two meanings: the switch needs no
// relaunch, or the harness does not list the mode.
bool harness_mode_relaunch_vs_autonomous(vz::HarnessKind kind, std::string_view mode) {
  const harness::HarnessDescriptor& d = harness::descriptor_for(kind);
  auto modes = d.permission_modes();
  if (std::none_of(modes.begin(), modes.end(), [&](const auto& m) { return m.id == mode; })) return false;
  return d.mode_switch_relaunches(d.standard_mode(), mode);
}

// Sorts a change by what the child needs. opus/high to opus/low is live_effort; opus/default to
// opus/high is a relaunch, as is opus/default to sonnet/default. opus/high to sonnet/high is none
// although the model differs, so a caller must still send the model itself.
ModelChangeKind claude_model_change_kind(std::string_view old_model, std::string_view old_effort,
                                         std::string_view new_model, std::string_view new_effort) {
  bool ol = is_level(old_effort), nl = is_level(new_effort);
  if (ol && nl && vz::vuvudazid_parse_effort(old_effort) == vz::vuvudazid_parse_effort(new_effort)) return ModelChangeKind::none;
  if (!ol && !nl && family(old_model) == family(new_model)) return ModelChangeKind::none;
  // Equal levels have returned above, so two levels here are different ones.
  if (ol && nl) return ModelChangeKind::live_effort;
  return ModelChangeKind::relaunch;
}

std::expected<vz::Agent, Failure> chat_set_model_run(AppState& st, const std::string& project_id,
                                                    const std::string& agent_id, std::optional<std::string> model,
                                                    std::optional<std::string> effort) {
  // Refused before the agent is loaded, so this word never reaches the record as a model or
  // effort.
  if ((model && *model == "unknown") || (effort && *effort == "unknown")) return std::unexpected(Failure("unknownValue"));
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  // A copy from before the write; without it the old and new settings could not be compared later.
  const vz::Agent old = ctx->agent;
  // The user chose this agent's model: a spawn keeps it from now on, also
  // when what follows fails.
  auto chosen = [&] {
    // When the choice set is poisoned the mark is skipped and the change goes on.
    auto choices = st.get<ChatState>().model_choices.lock();
    if (!choices.poisoned()) choices->insert(agent_id);
  };
  if (old.kind != vz::HarnessKind::claude) {
    // Here the choice is marked before the values are checked, so it stays even if the harness
    // refuses them.
    chosen();
    // The link is obtained before set_model_other stores anything, so a failure here leaves the
    // record as it was.
    auto link = engine_link_ensure_for_agent(st, project_id, agent_id);
    if (!link) return std::unexpected(Failure(link.error()));
    return set_model_other(st, **link, project_id, agent_id, old, model, effort);
  }
  // Claude Code: a refused id or effort leaves no trace, the choice set
  // included.
  if (model && !claude_model_listed(*model)) return std::unexpected(Failure("harnessInvalidValue"));
  // Read even when an effort was given, so a poisoned document stops the call before the choice is
  // marked.
  auto defaults = agent_defaults_snapshot(st);
  if (!defaults) return std::unexpected(defaults.error());
  // The default effort for the new model is filled in first, so the check on the next line covers
  // it too.
  if (model && !effort) effort = harness::agent_default_effort(*defaults, "claude", *model);
  if (effort && !harness::harness_effort_is_valid(claude(), *effort)) return std::unexpected(Failure("harnessInvalidValue"));
  chosen();
  auto stored = store(st, project_id, agent_id, model, effort);
  if (!stored) return stored;
  ModelChangeKind kind = claude_model_change_kind(old.model, old.effort, stored->model, stored->effort);
  // The record is already written at this point; a failure here is returned while the new settings
  // stay stored.
  auto link = engine_link_ensure_for_agent(st, project_id, agent_id);
  if (!link) return std::unexpected(Failure(link.error()));
  // Read before any relaunch, so the "live" value logged at the end tells whether a child was
  // known when the change came in, not how it was applied.
  bool served = el::engine_link_agent_known(**link, agent_id);
  const std::string env_level = is_level(stored->effort) ? "" : "auto";
  // A change between two levels goes live only if this child can take it; otherwise the next
  // branch relaunches it.
  if (kind == ModelChangeKind::live_effort && el::engine_link_effort_live(**link, agent_id)) {
    std::optional<std::string> failed;
    if (model) {
      if (auto e = el::engine_link_agent_request(**link, agent_id, pc::SetModel{*model})) failed = e->chain();
    }
    // The model goes first, and if that request failed the effort is not sent, so the log carries
    // the first error.
    if (!failed && claude_effort_listed(stored->effort)) {
      if (auto e = el::engine_link_agent_request(**link, agent_id, pc::SetEffort{stored->effort})) failed = e->chain();
    }
    if (failed) kit::warn("gui.effort_live_failed").kv("agent", agent_id).kv("err", *failed);
    else kit::info("gui.effort_live").kv("agent", agent_id).kv("effort", stored->effort);
  } else if (kind != ModelChangeKind::none) {
    // Reached also when no child is known, in which case the spawn inside starts one.
    relaunch(st, **link, project_id, agent_id, stored->effort, env_level);
  } else if (served && model) {
    // No effort change is due here, so the model is all the child may need to hear, as from
    // opus/high to sonnet/high.
    if (auto e = el::engine_link_agent_request(**link, agent_id, pc::SetModel{*model}))
      kit::warn("gui.model_failed").kv("agent", agent_id).kv("model", *model).kv("err", e->chain());
  }
  kit::info("gui.set_model")
      .kv("agent", agent_id)
      .kv("model", stored->model)
      .kv("effort", stored->effort)
      .kv("env_level", env_level)
      .kv("live", served);
  return stored;
}

}  // namespace quorrin::agents::chat
