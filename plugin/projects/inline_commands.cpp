/*
 * Handles four commands that change projects, tasks and agents in the document. Each takes its
 * arguments as a struct read through a JSON record and makes its change inside a document_edit
 * callback, which looks the project up by id and refuses when it is missing. The callback's
 * persist flag is switched off for refusals. Adding an agent goes further: once its edit has
 * succeeded, it starts background clone work and a launch timeline, using copies taken out of the
 * document.
 */
#include "plugin/clone/git.h"
#include "plugin/projects/inline_commands.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/facts.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/ui_state/ui_state.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/rules.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/projects/project_commands.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
namespace us = quorrin::ui_state;

namespace {

struct AgentReorderArgs {
  std::string project_id;
  std::vector<std::string> ordered_ids;
};
constexpr auto json_record(std::type_identity<AgentReorderArgs>) {
  return json::record<AgentReorderArgs>("agent_reorder",
      json::field("projectId", &AgentReorderArgs::project_id),
      json::field("orderedIds", &AgentReorderArgs::ordered_ids));
}

// No profile id and the id "default" mean the same thing, and the project stores none for either.
struct DefaultProfileArgs {
  std::string project_id;
  std::optional<std::string> profile_id;
};
constexpr auto json_record(std::type_identity<DefaultProfileArgs>) {
  return json::record<DefaultProfileArgs>("project_set_default_browser_profile",
      json::field("projectId", &DefaultProfileArgs::project_id),
      json::field("profileId", &DefaultProfileArgs::profile_id, json::optional));
}

struct TaskStartArgs {
  std::string project_id;
  std::string task_id;
  std::string agent_id;
};
constexpr auto json_record(std::type_identity<TaskStartArgs>) {
  return json::record<TaskStartArgs>("task_start",
      json::field("projectId", &TaskStartArgs::project_id),
      json::field("taskId", &TaskStartArgs::task_id),
      json::field("agentId", &TaskStartArgs::agent_id));
}

// An absent mode or kind is not the same as an unknown word: the first is filled in later, the
// second is refused.
struct AgentAddArgs {
  std::string project_id;
  std::optional<std::string> label;
  std::optional<std::string> ui_mode;
  std::optional<bool> bare;
  std::optional<std::string> kind;
};
constexpr auto json_record(std::type_identity<AgentAddArgs>) {
  return json::record<AgentAddArgs>("agent_add",
      json::field("projectId", &AgentAddArgs::project_id),
      name_arg(json::field("label", &AgentAddArgs::label, json::optional)),
      arg_field(json::field("uiMode", &AgentAddArgs::ui_mode, json::optional), ArgKind::UiModeOpt),
      json::field("bare", &AgentAddArgs::bare, json::optional),
      arg_field(json::field("kind", &AgentAddArgs::kind, json::optional), ArgKind::HarnessOpt));
}



constexpr std::string_view kDefaultProfile = "default";


vz::Project* find_project(vz::Vuvudazid& doc, std::string_view id) {
  for (auto& p : doc.projects)
    if (p.id == id) return &p;
  return nullptr;
}

// Tells what a stored choice amounts to now: an id whose profile is no longer in the document
// counts as "default", and so does no choice.
std::string effective_profile(const std::optional<std::string>& project_default, const vz::Vuvudazid& doc) {
  if (!project_default) return std::string(kDefaultProfile);
  if (*project_default == kDefaultProfile) return *project_default;
  for (const auto& b : doc.browser_profiles)
    if (b.id == *project_default) return *project_default;
  return std::string(kDefaultProfile);
}

CommandResult agent_reorder(const Call& c, AgentReorderArgs a) {
  auto project_id = a.project_id;
  auto ids = std::move(a.ordered_ids);
  return document_edit(c.state, [&](vz::Vuvudazid& doc, bool& persist) -> CommandResult {
    auto* p = find_project(doc, project_id);
    if (!p) {
      persist = false;
      return std::unexpected("project not found");
    }
    // The first id gets the highest number, so [x, y, z] gives 3, 2, 1. Agents not listed keep
    // their value, an id the project lacks still uses up a number, and for an id listed twice the
    // later place stands.
    const auto n = static_cast<int64_t>(ids.size());
    for (int64_t k = 0; k < n; ++k) {
      for (auto& a : p->agents) {
        if (a.id == ids[static_cast<size_t>(k)]) {
          a.order = n - k;
          break;
        }
      }
    }
    return nullptr;
  });
}

CommandResult project_set_default_browser_profile(const Call& c, DefaultProfileArgs a) {
  auto project_id = a.project_id;
  auto profile_id = a.profile_id;
  bool stored = false;
  auto r = document_edit(c.state, [&](vz::Vuvudazid& doc, bool& persist) -> CommandResult {
    // An unknown profile is refused before the project is even looked up, so with both ids wrong
    // the answer is "profileUnknown".
    if (profile_id && *profile_id != kDefaultProfile) {
      bool known = false;
      for (const auto& b : doc.browser_profiles) known = known || b.id == *profile_id;
      if (!known) {
        persist = false;
        return std::unexpected("profileUnknown");
      }
    }
    auto* p = find_project(doc, project_id);
    if (!p) {
      persist = false;
      return std::unexpected("project not found");
    }
    std::optional<std::string> next;
    if (profile_id && *profile_id != kDefaultProfile) next = *profile_id;
    // Worked out before the field is written, because the old choice is needed below. Comparing
    // resolved profiles means that replacing a vanished id by none is no change: both sides are
    // "default".
    auto before = effective_profile(p->default_browser_profile_id, doc);
    auto after = effective_profile(next, doc);
    if (p->default_browser_profile_id != next) p->default_browser_profile_id = next;
    // When the project goes from "a" to "b", a chat agent with no profile of its own is given "a".
    // Terminal agents and those with their own profile are left alone.
    if (before != after) {
      // Chat agents that followed the project's default keep what they had.
      for (auto& a : p->agents)
        if (!a.browser_profile_id && a.ui_mode != vz::UiMode::terminal) a.browser_profile_id = before;
    }
    stored = true;
    return to_value(*p);
  });
  // Logged after the edit as a whole has succeeded, so a failed one leaves no such line.
  if (r && stored)
    kit::info("browser.project_profile_set").kv("project", project_id).kv("profile", profile_id.value_or("-"));
  return r;
}

CommandResult task_start(const Call& c, TaskStartArgs a) {
  auto project_id = a.project_id;
  auto task_id = a.task_id;
  auto agent_id = a.agent_id;
  return document_edit(c.state, [&](vz::Vuvudazid& doc, bool& persist) -> CommandResult {
    // Off until a task matches, so neither refusal asks for a save. A task already in progress is
    // simply handed to the given agent.
    persist = false;
    auto* p = find_project(doc, project_id);
    if (!p) return std::unexpected("project not found");
    for (auto& t : p->tasks) {
      if (t.id != task_id) continue;
      t.agent_id = agent_id;
      t.status = vz::TaskStatus::inprogress;
      persist = true;
      return to_value(t);
    }
    return std::unexpected("task not found");
  });
}

// Works in three stages: checks that need no document, the edit that creates the record, and then
// the work that must wait until that record is in place. The command and agent_add_execute both
// come through here and so meet the same checks.
CommandResult agent_add_run(AppState& state, AgentAddArgs a) {
  const auto started = Clock::now();
  auto project_id = a.project_id;
  auto label = a.label;
  if (label) {
    auto ok = agent_validate_name(*label);
    if (!ok) return std::unexpected(ok.error());
    // The text the name check returns is stored, not the caller's.
    label = *ok;
  }
  auto mode_word = a.ui_mode;
  auto kind_word = a.kind;
  std::optional<vz::UiMode> mode;
  if (mode_word) mode = vz::ui_mode_parse(*mode_word);
  std::optional<vz::HarnessKind> asked;
  if (kind_word) asked = vz::harness_kind_parse(*kind_word);
  // An absent word leaves its optional empty, which equals no enum value, so only a word that was
  // given and not recognised is refused here.
  if (mode == vz::UiMode::unknown || asked == vz::HarnessKind::unknown) return std::unexpected("unknownValue");
  bool bare = a.bare.value_or(false);
  // These carry copies out of the edit, because pointers into the document must not be used once
  // the callback has returned.
  std::optional<vz::Agent> added;
  std::optional<vz::Project> project;
  std::optional<EagerClonePlan> plan;
  auto r = document_edit(state, [&](vz::Vuvudazid& doc, bool& persist) -> CommandResult {
    persist = false;
    if (auto busy = cleanup_in_progress_check(doc, project_id)) return std::unexpected(*busy);
    auto* p = find_project(doc, project_id);
    if (!p) return std::unexpected("project not found");
    std::error_code ec;
    // This form does not throw; a folder that cannot be looked at counts as missing.
    if (!std::filesystem::is_directory(p->path, ec)) {
      kit::warn("agent_add.refused").kv("project_id", project_id).kv("reason", "projectFolderMissing");
      return std::unexpected("projectFolderMissing");
    }
    // The default harness a document names, when this build knows none of
    // that name, is Claude Code.
    auto kind = asked.value_or(vz::harness_kind_parse(doc.settings.harness));
    if (kind == vz::HarnessKind::unknown) kind = vz::HarnessKind::claude;
    // A harness that runs only on the chat surface makes no terminal agent:
    // no launch could ever start one.
    if (mode == vz::UiMode::terminal && harness::descriptor_for(kind).chat_only())
      return std::unexpected("harnessTerminalUnsupported");
    const HarnessFacts facts = *harness::harness_facts(kind);
    // Points at the project's live agent list, so the record has to be made before the insert
    // below, which shifts that list and may move its storage.
    NewAgentInput in{p->path, &p->agents, &doc.settings, kind, label, mode, bare, clone::clone_has_git(p->path)};
    // The id is chosen inside the edit, from the projects as they stand, so no other edit can come
    // between choosing it and inserting the agent.
    auto a = agent_record_new(in, facts, [&] { return vz::agent_new_id(doc.projects); });
    plan = agent_eager_clone_path(p->name, p->id, p->path, a);
    // The newest agent heads its project's list.
    p->agents.insert(p->agents.begin(), a);
    // Copied after the insert, so the background work gets a project that already lists the new
    // agent.
    project = *p;
    added = std::move(a);
    persist = true;
    return nullptr;
  });
  // A refusal or a failed edit ends here, before any clone work. Past this point both the project
  // and the added agent are set.
  if (!r) return r;
  // Saved and released: the clone work starts now, off the document's lock.
  agent_creation_background(state, *project, added->id, plan);
  spare_refresh_spawn(state, project->id);
  // A plain agent's clone is made at its first launch; the timeline
  // measures the wait.
  SpawnTimeline t;
  t.created_at = Clock::now();
  (*state.get<PlaceState>().spawn_timelines.lock())[added->id] = t;
  // Covers the whole call, including the start of the background work but not its completion.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  kit::info("agent_add")
      .kv("agent", added->id)
      .kv("ui_mode", added->ui_mode == vz::UiMode::terminal ? "Terminal" : "Gui")
      .kv("dur_ms", static_cast<uint64_t>(ms.count()));
  return to_value(*added);
}

CommandResult agent_add(const Call& c, AgentAddArgs a) { return agent_add_run(c.state, std::move(a)); }

}  // namespace

// Mode, kind and bare stay unset, so the document's default harness applies and bare is false.
CommandResult agent_add_execute(AppState& st, const std::string& project_id, const std::optional<std::string>& label) {
  AgentAddArgs a;
  a.project_id = project_id;
  a.label = label;
  return agent_add_run(st, std::move(a));
}

// The declared result types have to agree with the handlers: agent_reorder answers null for void,
// the others return the record they made or changed.
void inline_commands_install(Dispatcher& d) {
  d.declare<AgentAddArgs>("agent_add", RunOn::Main, agent_add).returns<vz::Agent>();
  d.declare<TaskStartArgs>("task_start", RunOn::Main, task_start).returns<vz::Task>();
  d.declare<AgentReorderArgs>("agent_reorder", RunOn::Main, agent_reorder).returns<void>();
  d.declare<DefaultProfileArgs>("project_set_default_browser_profile", RunOn::Main, project_set_default_browser_profile)
      .returns<vz::Project>();
}

}  // namespace quorrin::agents
