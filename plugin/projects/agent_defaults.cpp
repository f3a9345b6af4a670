// The settings pane's agent defaults: read, checked against the harness
// catalogue and merged into the stored settings, and a changed auto-resume
// switch pushed to the running chat agents, off the main thread.
#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "base/fs/fs.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/agents/records.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/projects/project_commands.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/release.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/projects/projects_state.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;

namespace {


// The model whose default effort is looked up when no default model is stored for muse.
constexpr std::string_view kMuseDefaultModel = "muse-spark-1.3";
// Differs from the set below by "ultra", which is accepted as a model's default effort but not as
// the muse effort.
const std::set<std::string_view> kMuseEfforts{"minimal", "low", "medium", "high", "xhigh", "max", "default"};
const std::set<std::string_view> kDefaultEffortValues{"minimal", "low", "medium", "high", "xhigh", "max", "ultra",
                                                      "default"};

bool listed(const std::vector<std::string>& l, std::string_view v) { return std::ranges::find(l, v) != l.end(); }

// Whether every changed value of `in` is one the catalogue offers; a value
// sent back unchanged passes whatever the catalogue says now.
bool defaults_acceptable(const vz::AgentDefaults& in, const vz::AgentDefaults& stored, const ProjectServices& svc) {
  // Gives nothing for a harness id that does not parse and when no catalogue is installed. A
  // changed value that needs the facts is then refused.
  auto facts_of = [&](std::string_view id) -> std::optional<HarnessFacts> {
    auto k = vz::harness_kind_parse(id);
    if (k == vz::HarnessKind::unknown || !svc.harness_facts) return std::nullopt;
    return svc.harness_facts(k);
  };
  if (in.harness != stored.harness && !facts_of(in.harness)) return false;
  auto facts = facts_of(in.harness);
  // Reached without facts only when the harness is unchanged but no longer known; its model and
  // effort are then checked against claude's lists.
  if (!facts) facts = facts_of("claude");
  if (in.model != stored.model && (!facts || !listed(facts->models, in.model))) return false;
  // "default" passes for any harness, even when there are no facts to look it up in.
  if (in.effort != stored.effort && in.effort != "default" && (!facts || !listed(facts->efforts, in.effort)))
    return false;
  if (in.muse_effort != stored.muse_effort && !kMuseEfforts.contains(in.muse_effort)) return false;
  for (const auto& [k, v] : in.default_models) {
    auto s = stored.default_models.find(k);
    // An entry equal to the stored one is skipped before the lookup, so a pane that sends back its
    // whole map is not refused over a model that has since left the catalogue.
    if (s != stored.default_models.end() && s->second == v) continue;
    auto f = facts_of(k);
    if (!f || !listed(f->models, v)) return false;
  }
  // The keys here are model names and are not checked; only the effort value has to be in the set.
  for (const auto& [k, v] : in.default_efforts) {
    auto s = stored.default_efforts.find(k);
    if (s != stored.default_efforts.end() && s->second == v) continue;
    if (!kDefaultEffortValues.contains(v)) return false;
  }
  return true;
}

// Lays the sent defaults over the stored ones. The two maps are merged key by key, so a key that
// was not sent keeps its stored value and none can be removed this way. The single model and
// effort fields are then worked out from the merged maps, which is why the maps come first.
vz::AgentDefaults defaults_merge(const vz::AgentDefaults& in, const vz::AgentDefaults& s) {
  vz::AgentDefaults n;
  n.ui_mode = in.ui_mode == vz::UiMode::unknown ? s.ui_mode : in.ui_mode;
  // Tests whether a value was sent, not what it is: a sent false replaces a stored true, and only
  // an absent value keeps the stored one.
  n.auto_resume_at_usage_limit = in.auto_resume_at_usage_limit ? in.auto_resume_at_usage_limit : s.auto_resume_at_usage_limit;
  n.extra = s.extra;
  // The "_preserved" entry is taken from neither side here; it is put back below only if it is
  // still needed.
  n.extra.erase("_preserved");
  for (const auto& e : in.extra)
    if (e.key() != "_preserved") n.extra.insert_or_assign(e.key(), e.value());
  // Neither side has a known mode, so the stored raw uiMode is carried over and a save does not
  // lose it. Once a known mode is set, the raw one is dropped.
  if (n.ui_mode == vz::UiMode::unknown) {
    if (const auto* p = s.extra.find("_preserved"); p && p->is_object())
      if (const auto* ui = p->as_object().if_contains("uiMode"))
        n.extra.insert_or_assign("_preserved", bj::object{{"uiMode", *ui}});
  }
  n.default_models = s.default_models;
  for (const auto& [k, v] : in.default_models) n.default_models[k] = v;
  n.default_efforts = s.default_efforts;
  for (const auto& [k, v] : in.default_efforts) n.default_efforts[k] = v;
  // The map entry for claude wins over the sent model, and the effort is then looked up for that
  // model. With claude mapped to A and A mapped to "high", the result is A and "high" even if the
  // sent effort was "low". The sent fields count only where the maps have no entry.
  auto dm = n.default_models.find("claude");
  n.model = dm != n.default_models.end() ? dm->second : in.model;
  auto de = n.default_efforts.find(n.model);
  n.effort = de != n.default_efforts.end() ? de->second : in.effort;
  auto mm = n.default_models.find("muse");
  std::string m = mm != n.default_models.end() ? mm->second : std::string(kMuseDefaultModel);
  auto me = n.default_efforts.find(m);
  n.muse_effort = me != n.default_efforts.end() ? me->second : in.muse_effort;
  n.harness = in.harness;
  return n;
}

// Tells every running chat agent whose engine offers it of the switch.
void auto_resume_push(const std::shared_ptr<engine_link::EngineClient>& this_pc,
                      const std::shared_ptr<engine_link::HostRegistry>& hosts,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& agents, bool enabled) {
  // Counts the agents whose request went through, not those that were tried.
  uint64_t live = 0;
  for (const auto& [id, host] : agents) {
    auto link = engine_link::engine_link_lookup_host(*hosts, this_pc, host);
    // An agent without a link, or one its engine does not hold, is not running there and is passed
    // over without a log line.
    if (!link || !engine_link::engine_link_has_agent(*link, id)) continue;
    auto features = engine_link::engine_link_features(*link);
    // An engine that does not list the feature is not sent the message.
    if (std::ranges::find(features, "autoResume") == features.end()) continue;
    protocol::ClientMsg msg = protocol::client::SetAutoResume{enabled};
    // A returned value is an error. It is logged and the loop goes on, so one failing engine does
    // not keep the switch from the other agents.
    if (auto err = engine_link::engine_link_agent_request(*link, id, msg)) {
      kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                                " WARN tillerd.auto_resume_push_failed agent=" + id + " err=" + err->message);
      continue;
    }
    ++live;
  }
  kit::info("auto_resume_set").text(std::string(" enabled=Some(") + (enabled ? "true" : "false") + ")").kv("live_agents", live);
}

}  // namespace

// A variable that is set but empty counts as unset, so an empty CLAUDE_CONFIG_DIR falls through to
// .claude under HOME.
std::optional<std::filesystem::path> claude_config_dir_of_process() {
  if (const char* d = std::getenv("CLAUDE_CONFIG_DIR"); d && *d) return std::filesystem::path(d);
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".claude";
  return std::nullopt;
}

// The first file holding a boolean decides: managed settings, then the project's local file, its
// shared file and last the user's own. A local false therefore beats a shared true. A file that is
// missing, does not parse, or has no boolean under the key is passed over and not reported.
std::optional<bool> claude_auto_continue_setting(const std::filesystem::path& project,
                                                 const std::optional<std::filesystem::path>& config_dir) {
  std::vector<std::filesystem::path> files{"/etc/claude-code/managed-settings.json",
                                           project / ".claude/settings.local.json", project / ".claude/settings.json"};
  if (config_dir) files.push_back(*config_dir / "settings.json");
  for (const auto& f : files) {
    auto text = fs::read_file(f);
    if (!text) continue;
    boost::system::error_code ec;
    auto v = bj::parse(*text, ec);
    if (ec || !v.is_object()) continue;
    if (const auto* b = v.as_object().if_contains("autoContinueAtUsageLimit"); b && b->is_bool()) return b->as_bool();
  }
  return std::nullopt;
}

namespace {

// effort_defaults_get's answer: each model's default effort level.
struct EffortDefaultsAnswer {
  harness::EffortModelMap models;
};
constexpr auto json_record(std::type_identity<EffortDefaultsAnswer>) {
  return json::record<EffortDefaultsAnswer>("effort defaults", json::field("models", &EffortDefaultsAnswer::models));
}

}  // namespace

void agent_defaults_install(Dispatcher& d, std::shared_ptr<ProjectServices> svc) {
  d.declare("agent_defaults_get", RunOn::Main, {}, [](const Call& c) -> CommandResult {
    auto lk = lock_document(c.state);
    if (!lk) return std::unexpected(lk.error());
    // Copied under the lock, which is released before the settings files are read, so slow disk
    // access does not block other users of the document.
    auto s = c.state.vuvudazid->document.doc.settings;
    lk->unlock();
    if (!s.auto_resume_at_usage_limit) {
      const char* home = std::getenv("HOME");
      // Fills in the answer only; the stored settings keep their absent value, so a later change
      // in those files still shows. HOME takes the project's place in the lookup.
      s.auto_resume_at_usage_limit = claude_auto_continue_setting(home ? std::filesystem::path(home) : std::filesystem::path(),
                                                                  claude_config_dir_of_process());
    }
    return to_value(s);
  }).returns<vz::AgentDefaults>();
  d.declare("effort_defaults_get", RunOn::Main, {}, [](const Call& c) -> CommandResult {
    EffortDefaultsAnswer answer;
    {
      // The lock covers only the copy of the map; the answer is turned into a value after it is
      // released.
      std::lock_guard lk(c.state.get<ProjectsState>().effort_defaults.mu);
      answer.models = c.state.get<ProjectsState>().effort_defaults.models;
    }
    return answer_value(answer);
  }).returns<EffortDefaultsAnswer>();
  // The handler keeps a reference to the dispatcher it is declared on, which must still exist when
  // the handler runs.
  d.declare("agent_defaults_set", RunOn::Main, {{"defaults", ArgKind::OwnRecord}}, [&d, svc](const Call& c) -> CommandResult {
    auto in = command_arg<vz::AgentDefaults>(c.args.object(), c.spec.name, "defaults");
    if (!in) return std::unexpected(in.error());
    // Without the harness catalogue no changed value can be checked.
    if (!svc->harness_facts) return std::unexpected(std::string(kNotAvailable));
    // Filled inside the edit and used after it, so that no engine is contacted while the document
    // is being edited.
    std::optional<bool> pushed;
    std::vector<std::pair<std::string, std::optional<std::string>>> agents;
    CommandResult out = document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
      // Checked inside the edit, against the same stored settings the merge below starts from, so
      // no other edit can slip in between the two.
      if (!defaults_acceptable(*in, doc.settings, *svc)) {
        kit::warn("agent_defaults_set.refused")
            .kv("harness", in->harness)
            .kv("model", in->model)
            .kv("effort", in->effort)
            .kv("reason", "harnessInvalidValue");
        return std::unexpected("harnessInvalidValue");
      }
      auto n = defaults_merge(*in, doc.settings);
      // Compares optionals, so going from absent to false is a change and is pushed as well.
      bool changed = n.auto_resume_at_usage_limit != doc.settings.auto_resume_at_usage_limit;
      if (changed) {
        // Ids and hosts are copied because the push runs later, without access to the document.
        for (const auto& p : doc.projects)
          for (const auto& a : p.agents) agents.emplace_back(a.id, a.host_id);
      }
      doc.settings = std::move(n);
      if (changed && doc.settings.auto_resume_at_usage_limit) pushed = *doc.settings.auto_resume_at_usage_limit;
      return nullptr;
    });
    // If the edit failed, the engines must not hear of a switch that was not stored.
    if (!out) pushed.reset();
    else kit::info("agent_defaults_set").kv("harness", in->harness).kv("model", in->model).kv("effort", in->effort);
    // Answered once saved: slow engines hold up the pool, never the window.
    if (pushed) {
      // The task may outlive this call, so it owns copies of all it needs: the shared pointers,
      // the agent list and the new value.
      d.spawn_blocking_task([this_pc = c.state.engine, hosts = c.state.engine_hosts, agents = std::move(agents),
                             on = *pushed] { auto_resume_push(this_pc, hosts, agents, on); });
    }
    return out;
  }).returns<void>();
}

}  // namespace quorrin::agents
