/*
 * Keeps per-agent tables of what an engine's agents are doing (open turns, tasks, workflows,
 * shells, permission requests, usage limits) and derives one status word from them.
 * `engine_link_agent_event` takes each payload: it first updates watches, shells and permission
 * requests, then calls `engine_link_event_status_word`, which updates the other tables and picks a
 * word. `engine_link_status_show` stores the word and sends it to the page only when it changed.
 * Each table is reached through its own `with` call and never from inside another's, an order that
 * new code should keep. Removals drop an agent's entry once it is empty.
 */
#include "plugin/engine_link/activity.h"

#include <boost/json.hpp>

#include <algorithm>

#include "base/log/log.h"
#include "kit/log.h"
#include "plugin/engine_link/busy.h"
#include "plugin/engine_link/probe.h"

namespace quorrin::engine_link {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// A member of the payload of the named type; any other type counts as absent.
std::optional<std::string_view> text_at(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  // The view points into the payload, so it must not outlive it; whatever goes into a table is
  // copied to a `std::string` first.
  return std::string_view(v->get_string());
}
const bj::object* object_at(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}
const bj::array* array_at(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}
// A missing member, a false one and one of another type, such as the text "true", all answer
// false.
bool true_at(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}
// Null when `message` is missing or when its `content` is not an array, for example plain text.
const bj::array* message_content(const bj::object& o) {
  const auto* m = object_at(o, "message");
  return m ? array_at(*m, "content") : nullptr;
}

std::string agent_key(std::string_view a) { return std::string(a); }

// An agent without an entry and one whose entry is empty both answer false, so callers need not
// tell them apart.
template <class Map>
bool entry_nonempty(const Locked<Map>& table, std::string_view agent) {
  return table.with([&](const Map& m) {
    auto it = m.find(agent_key(agent));
    return it != m.end() && !it->second.empty();
  });
}
bool in_set(const Locked<std::set<std::string>>& s, std::string_view agent) {
  return s.with([&](const auto& v) { return v.contains(agent_key(agent)); });
}

// Any other status, including one not known here, counts as ended, and the workflow is then
// removed from the table.
bool keeps_workflow(std::string_view status) {
  return status == "running" || status == "pending" || status == "queued";
}

}  // namespace

// ---- Readers of payloads

std::optional<std::string> wire_permission_request_id(const bj::value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto& o = payload.get_object();
  // An empty optional compares unequal to any text, so a payload without a `type` is refused by
  // this same test.
  if (text_at(o, "type") != "control_request") return std::nullopt;
  const auto* req = object_at(o, "request");
  if (!req || text_at(*req, "subtype") != "can_use_tool") return std::nullopt;
  auto id = text_at(o, "request_id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

// Accepts the three item notifications about a workflow and nothing else. The status stays empty
// when the item has none, and the caller then neither adds nor removes the run unless the method
// is "item/completed".
std::optional<WorkflowItem> wire_workflow_item(const bj::value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto& o = payload.get_object();
  auto method = text_at(o, "method");
  if (!method) return std::nullopt;
  // A message with a non-null `id` is a request or a reply and not a notification; an `id` of null
  // is let through.
  if (const auto* id = o.if_contains("id"); id && !id->is_null()) return std::nullopt;
  if (*method != "item/started" && *method != "item/updated" && *method != "item/completed") return std::nullopt;
  const auto* params = object_at(o, "params");
  const auto* item = params ? object_at(*params, "item") : nullptr;
  if (!item || text_at(*item, "type") != "workflow") return std::nullopt;
  auto run = text_at(*item, "workflowRunId");
  if (!run) return std::nullopt;
  WorkflowItem w;
  w.run_id = std::string(*run);
  if (auto st = text_at(*item, "status")) w.status = std::string(*st);
  w.completed = *method == "item/completed";
  return w;
}

std::optional<std::string> event_task_id(const bj::value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto& o = payload.get_object();
  // The presence of `task_id` decides, not its type. With {"task_id": 5, "tool_use_id": "u1"} the
  // result is empty; it does not fall back to "u1".
  std::string_view key = o.contains("task_id") ? "task_id" : "tool_use_id";
  auto v = text_at(o, key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Blocks that are not objects, are of another type or have no text id are skipped. Order and
// duplicates are kept.
std::vector<std::string> tool_result_ids(const bj::array& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    if (!b.is_object() || text_at(b.get_object(), "type") != "tool_result") continue;
    if (auto id = text_at(b.get_object(), "tool_use_id")) out.emplace_back(*id);
  }
  return out;
}

// ---- Tables

BackgroundState engine_link_background_state(const EngineClient& c, std::string_view agent) {
  // The set is copied out so that the watches can be read after this table's `with` has returned.
  std::set<std::string> shells = c.background_shells.with([&](const auto& m) {
    auto it = m.find(agent_key(agent));
    return it == m.end() ? std::set<std::string>{} : it->second;
  });
  if (shells.empty()) return {};
  // Awaited means that at least one watched id is a shell still running. With shells {b1} and
  // awaited ids {b1, b2} the answer is true; with awaited ids {b2} it is false, even though a
  // shell runs.
  bool awaited = c.tool_watches.with([&](const auto& m) {
    auto it = m.find(agent_key(agent));
    if (it == m.end()) return false;
    for (const auto& id : it->second.awaited) {
      if (shells.contains(id)) return true;
    }
    return false;
  });
  return {true, awaited};
}

void engine_link_shell_add(EngineClient& c, std::string_view agent, std::string task_id) {
  c.background_shells.with([&](auto& m) { m[agent_key(agent)].insert(std::move(task_id)); });
}

// An unknown agent or id changes nothing. Removing the last shell also removes the agent's entry.
void engine_link_shell_remove(EngineClient& c, std::string_view agent, std::string_view task_id) {
  c.background_shells.with([&](auto& m) {
    auto it = m.find(agent_key(agent));
    if (it == m.end()) return;
    it->second.erase(std::string(task_id));
    if (it->second.empty()) m.erase(it);
  });
}

// The given ids become the whole set, so shells that are not in it are forgotten. An empty set
// removes the entry instead of storing it.
void engine_link_shells_replace(EngineClient& c, std::string_view agent, std::set<std::string> ids) {
  c.background_shells.with([&](auto& m) {
    if (ids.empty()) m.erase(agent_key(agent));
    else m[agent_key(agent)] = std::move(ids);
  });
}

namespace {

// The predicate runs inside `with`, so it should look only at the request it is handed and leave
// the tables alone.
template <class Pred>
void permission_requests_remove(EngineClient& c, std::string_view agent, Pred pred) {
  c.permission_requests.with([&](auto& m) {
    auto it = m.find(agent_key(agent));
    if (it == m.end()) return;
    std::erase_if(it->second, pred);
    if (it->second.empty()) m.erase(it);
  });
}

}  // namespace

void engine_link_permission_request_cancel(EngineClient& c, std::string_view agent, std::string_view request_id) {
  permission_requests_remove(c, agent, [&](const PermissionRequest& r) { return r.request_id == request_id; });
}

// Matches on the tool use, because a tool result does not carry the request's id. A request stored
// without a `tool_use_id` never matches here; it goes by a cancel, by the turn's result or by
// `engine_link_activity_clear`.
void engine_link_permission_requests_answered(EngineClient& c, std::string_view agent,
                                              const std::vector<std::string>& tool_use_ids) {
  permission_requests_remove(c, agent, [&](const PermissionRequest& r) {
    return r.tool_use_id && std::find(tool_use_ids.begin(), tool_use_ids.end(), *r.tool_use_id) != tool_use_ids.end();
  });
}

void engine_link_usage_limit_clear(EngineClient& c, std::string_view agent) {
  bool was = c.usage_limited.with([&](auto& s) { return s.erase(agent_key(agent)) > 0; });
  // Logged only when the agent really was limited. This is called for each stream event, which
  // would otherwise write a line every time.
  if (was) kit::info("tillerd.usage_limit_cleared").kv("agent", agent);
}

void engine_link_last_event_touch(EngineClient& c, std::string_view agent) {
  // A steady clock, so changing the system time does not alter the idle seconds computed in
  // `engine_link_agent_blockers`.
  c.last_event_at.with([&](auto& m) { m[agent_key(agent)] = Clock::now(); });
}

// Marks the turn open at the moment of sending, before any event of the engine does so. While
// auto-continue is armed the usage limit stays, so the agent is still shown as limited.
void engine_link_turn_open_by_send(EngineClient& c, std::string_view agent) {
  c.open_turns.with([&](auto& s) { s.insert(agent_key(agent)); });
  if (!in_set(c.auto_continue_armed, agent)) engine_link_usage_limit_clear(c, agent);
}

void engine_link_tasks_drop(EngineClient& c, std::string_view agent) {
  c.background_tasks.with([&](auto& m) { m.erase(agent_key(agent)); });
}

// Forgets the agent's activity and returns whether it had shells, from which the caller can tell
// that the background state changed. The stored status word, the time of the last event, the
// internal switch and the effort mark are left as they are.
bool engine_link_activity_clear(EngineClient& c, std::string_view agent) {
  std::string a = agent_key(agent);
  engine_link_tasks_drop(c, a);
  c.open_turns.with([&](auto& s) { s.erase(a); });
  engine_link_usage_limit_clear(c, a);
  c.auto_continue_armed.with([&](auto& s) { s.erase(a); });
  c.workflows.with([&](auto& m) { m.erase(a); });
  c.permission_requests.with([&](auto& m) { m.erase(a); });
  c.tool_watches.with([&](auto& m) { m.erase(a); });
  return c.background_shells.with([&](auto& m) { return m.erase(a) > 0; });
}

// ---- Readers

bool engine_link_agent_turn_open(const EngineClient& c, std::string_view agent) { return in_set(c.open_turns, agent); }
bool engine_link_agent_workflow_running(const EngineClient& c, std::string_view agent) {
  return entry_nonempty(c.workflows, agent);
}
bool engine_link_agent_tasks_open(const EngineClient& c, std::string_view agent) {
  return entry_nonempty(c.background_tasks, agent);
}
bool engine_link_agent_shells_running(const EngineClient& c, std::string_view agent) {
  return entry_nonempty(c.background_shells, agent);
}
bool engine_link_permission_pending(const EngineClient& c, std::string_view agent) {
  return entry_nonempty(c.permission_requests, agent);
}

std::optional<std::string> engine_link_agent_status(const EngineClient& c, std::string_view agent) {
  return c.status_table.with([&](const auto& t) -> std::optional<std::string> {
    auto it = t.find(agent_key(agent));
    if (it == t.end()) return std::nullopt;
    return it->second;
  });
}

bool engine_link_auto_continue_armed(const EngineClient& c, std::string_view agent) {
  return in_set(c.auto_continue_armed, agent);
}
bool engine_link_internal_switch_on(const EngineClient& c, std::string_view agent) {
  return c.internal_switch.with([&](const auto& s) { return s.contains(agent_key(agent)); });
}
// An empty result means that the proposed word stands, so callers use `value_or`. For a limited
// agent "busy" becomes "limited", while "attention" is kept because it outranks the limit.
std::optional<std::string> engine_link_limited_word(const EngineClient& c, std::string_view agent,
                                                    std::string_view proposed) {
  if (proposed == "attention" || !in_set(c.usage_limited, agent)) return std::nullopt;
  return "limited";
}
// Needs all three: the client knows the agent, the engine lists the feature "setEffort", and the
// agent is marked as unpinned.
bool engine_link_effort_live(const EngineClient& c, std::string_view agent) {
  if (!engine_link_has_agent(c, agent)) return false;
  auto f = engine_link_features(c);
  if (std::find(f.begin(), f.end(), "setEffort") == f.end()) return false;
  return c.effort_unpinned.with([&](const auto& s) { return s.contains(agent_key(agent)); });
}

BlockerReport engine_link_agent_blockers(const EngineClient& c, std::string_view agent) {
  // When a peer client owns the agent, the whole answer comes from that client's tables. The
  // recursion ends at a client for which no peer owner is found.
  if (auto owner = engine_link_find_peer_owner(c, agent)) return engine_link_agent_blockers(*owner, agent);
  BlockerReport r;
  r.known = engine_link_has_agent(c, agent);
  // Empty when no event was ever noted, which differs from 0. Whole seconds are cut off, not
  // rounded: 59.9 seconds gives 59.
  r.idle_secs = c.last_event_at.with([&](const auto& m) -> std::optional<uint64_t> {
    auto it = m.find(agent_key(agent));
    if (it == m.end()) return std::nullopt;
    auto d = Clock::now() - it->second;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  });
  // Shells are left out here and reported on their own below, so an agent with nothing but a
  // running shell has `in_flight` false and `shells` true.
  r.in_flight = engine_link_agent_turn_open(c, agent) || engine_link_agent_tasks_open(c, agent) ||
                engine_link_agent_workflow_running(c, agent);
  r.attention = engine_link_agent_status(c, agent) == std::optional<std::string>("attention");
  r.shells = engine_link_agent_shells_running(c, agent);
  return r;
}

// Gives at most one entry per agent, with the first reason that applies: turn, workflow, subagent,
// then shell. An agent with an open turn and a running shell is listed once, as "turn"; an idle
// agent is not listed.
std::vector<UpdateBlocker> engine_link_blockers(const EngineClient& c) {
  std::vector<UpdateBlocker> out;
  for (const auto& a : engine_link_agent_ids(c)) {
    if (engine_link_agent_turn_open(c, a)) out.push_back({a, "turn"});
    else if (engine_link_agent_workflow_running(c, a)) out.push_back({a, "workflow"});
    else if (engine_link_agent_tasks_open(c, a)) out.push_back({a, "subagent"});
    else if (engine_link_agent_shells_running(c, a)) out.push_back({a, "shell"});
  }
  return out;
}

// Unlike `engine_link_blockers` this lists idle agents too, with their flags false. Here shells do
// count as background work.
std::vector<AgentActivity> engine_link_activity_snapshot(const EngineClient& c) {
  std::vector<AgentActivity> out;
  for (const auto& a : engine_link_agent_ids(c)) {
    AgentActivity act;
    act.agent_id = a;
    act.turn_open = engine_link_agent_turn_open(c, a);
    act.attention = engine_link_agent_status(c, a) == std::optional<std::string>("attention");
    act.background = engine_link_agent_tasks_open(c, a) || engine_link_agent_workflow_running(c, a) ||
                    engine_link_agent_shells_running(c, a);
    out.push_back(std::move(act));
  }
  return out;
}

// ---- Status words

namespace {

std::string busy_or_limited(const EngineClient& c, std::string_view agent) {
  return engine_link_limited_word(c, agent, "busy").value_or("busy");
}
// The word for the end of a turn. A limit comes first, then tasks or workflows that outlive the
// turn keep it "busy". Shells are not asked about, so an agent with only a shell running is
// "done".
std::string done_or_busy(const EngineClient& c, std::string_view agent) {
  if (in_set(c.usage_limited, agent)) return "limited";
  if (engine_link_agent_tasks_open(c, agent) || engine_link_agent_workflow_running(c, agent)) return "busy";
  return "done";
}

// Adds to a per-agent set; true when the id was new.
bool set_add(Locked<std::unordered_map<std::string, std::set<std::string>>>& t, std::string_view agent,
             const std::string& id) {
  return t.with([&](auto& m) { return m[agent_key(agent)].insert(id).second; });
}
void set_remove(Locked<std::unordered_map<std::string, std::set<std::string>>>& t, std::string_view agent,
                const std::string& id) {
  t.with([&](auto& m) {
    auto it = m.find(agent_key(agent));
    if (it == m.end()) return;
    it->second.erase(id);
    if (it->second.empty()) m.erase(it);
  });
}

void tasks_from_single_event(EngineClient& c, std::string_view agent, const bj::value& payload,
                             std::string_view subtype, const std::string& task_id) {
  const auto& o = payload.get_object();
  // Later events of a shell may lack `task_type`, so its id is also looked up among the known
  // shells. This relies on `engine_link_agent_event` having updated the shells before it asks for
  // the status word.
  bool shell = engine_event_is_ambient(payload) || text_at(o, "task_type") == "local_bash" ||
               c.background_shells.with([&](const auto& m) {
                 auto it = m.find(agent_key(agent));
                 return it != m.end() && it->second.contains(task_id);
               });
  c.background_tasks.with([&](auto& m) {
    auto& tasks = m[agent_key(agent)];
    // A notification ends the task whatever its kind. A start or update sets the `started` mark,
    // which lets the task live through the next "result"; for a shell it does nothing. Other
    // subtypes leave the table as it was.
    if (subtype == "task_notification") tasks.erase(task_id);
    else if ((subtype == "task_started" || subtype == "task_updated") && !shell) tasks[task_id].started = true;
    if (tasks.empty()) m.erase(agent_key(agent));
  });
}

// Brings the table in line with the engine's full list. Shells, ambient tasks and those marked
// `skip_transcript` are not counted as tasks, and a missing `tasks` array counts as an empty list.
void tasks_from_list(EngineClient& c, std::string_view agent, const bj::object& o) {
  std::set<std::string> live;
  if (const auto* tasks = array_at(o, "tasks")) {
    for (const auto& t : *tasks) {
      if (!t.is_object()) continue;
      const auto& e = t.get_object();
      if (text_at(e, "task_type") == "local_bash" || true_at(e, "ambient") || true_at(e, "skip_transcript")) continue;
      if (auto id = text_at(e, "task_id")) live.emplace(*id);
    }
  }
  size_t left = c.background_tasks.with([&](auto& m) {
    auto& tasks = m[agent_key(agent)];
    // Only tasks that an earlier list named can be dropped by a later one. With a (listed) and b
    // (known from single events) in the table, a list of just c removes a, keeps b and adds c, so
    // `left` is 2.
    std::erase_if(tasks, [&](const auto& kv) { return kv.second.listed && !live.contains(kv.first); });
    for (const auto& id : live) tasks[id] = TaskMark{true, true};
    size_t n = tasks.size();
    if (tasks.empty()) m.erase(agent_key(agent));
    return n;
  });
  kit::info("tillerd.tasks_live").kv("agent", agent).kv("tasks", left);
}

void workflows_from_list(EngineClient& c, std::string_view agent, const bj::object& o) {
  // During an open turn the list does not remove workflows. Outside a turn, those it does not name
  // are dropped; it never adds one.
  if (engine_link_agent_turn_open(c, agent)) return;
  std::set<std::string> named;
  if (const auto* tasks = array_at(o, "tasks")) named = background_task_ids(*tasks);
  c.workflows.with([&](auto& m) {
    auto it = m.find(agent_key(agent));
    if (it == m.end()) return;
    std::erase_if(it->second, [&](const std::string& id) { return !named.contains(id); });
    if (it->second.empty()) m.erase(it);
  });
}

// Step 5's status of a task event: patch.status when `patch` holds the key.
std::optional<std::string_view> task_event_status(const bj::object& o) {
  // A `status` inside `patch` wins even when it is not text. The result is then empty and the
  // outer `status` is not consulted.
  if (const auto* patch = object_at(o, "patch"); patch && patch->contains("status")) return text_at(*patch, "status");
  return text_at(o, "status");
}

}  // namespace

// Updates the tables first and chooses the word last, since the word is read from the updated
// tables. An empty result means that this event does not change the word. The caller must have
// handled shells and permission requests already.
std::optional<std::string> engine_link_event_status_word(EngineClient& c, std::string_view agent,
                                                         const bj::value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto& o = payload.get_object();
  auto type = text_at(o, "type");
  auto subtype = text_at(o, "subtype");
  auto method = text_at(o, "method");
  // 1-2. Background tasks.
  if (subtype) {
    if (auto id = event_task_id(payload)) tasks_from_single_event(c, agent, payload, *subtype, *id);
    if (*subtype == "background_tasks_changed") tasks_from_list(c, agent, o);
  }
  // 3-5. Workflows.
  auto item = wire_workflow_item(payload);
  if (item) {
    if (item->completed) {
      set_remove(c.workflows, agent, item->run_id);
    } else if (item->status == std::optional<std::string>("inProgress")) {
      // A run seen for the first time answers at once and skips the steps below, so this event
      // touches neither the open turn nor the usage limit. A repeat of a known run goes on to
      // them.
      if (set_add(c.workflows, agent, item->run_id)) return "busy";
    }
  } else if (subtype) {
    // The list is applied before the task's own event is looked at. Workflows started as tasks
    // share the set with the run ids above but are stored under their `task_id`.
    if (*subtype == "background_tasks_changed") workflows_from_list(c, agent, o);
    if (auto tid = text_at(o, "task_id")) {
      std::string id(*tid);
      if (*subtype == "task_started" && text_at(o, "task_type") == "local_workflow") {
        if (set_add(c.workflows, agent, id)) return "busy";
      } else if (*subtype == "task_updated" || *subtype == "task_notification") {
        auto st = task_event_status(o);
        // Without a status an update keeps the workflow and a notification ends it. With one,
        // `keeps_workflow` decides: "running" stays, "completed" goes. Removing an id that is not
        // a workflow has no effect.
        bool keep = st ? keeps_workflow(*st) : *subtype == "task_updated";
        if (!keep) set_remove(c.workflows, agent, id);
      }
    }
  }
  // 6. Open turn.
  bool tool_result = engine_event_is_tool_result(payload);
  // Computed once, because such a record both opens the turn here and gives a busy word in step 9.
  bool status_record = type == "system" && subtype == "status" && engine_event_has_status(payload);
  if (method == "turn/started") {
    c.open_turns.with([&](auto& s) { s.insert(agent_key(agent)); });
  } else if (method == "turn/completed" || type == "result") {
    // Closing is tested before the signs of activity below. A user message without a tool result
    // matches no branch and leaves the turn as it is.
    c.open_turns.with([&](auto& s) { s.erase(agent_key(agent)); });
  } else if ((type == "user" && tool_result) || type == "assistant" || status_record || type == "stream_event") {
    c.open_turns.with([&](auto& s) { s.insert(agent_key(agent)); });
  }
  // 7. End of turn for tasks no task list ever named.
  if (type == "result") {
    c.background_tasks.with([&](auto& m) {
      auto it = m.find(agent_key(agent));
      if (it == m.end()) return;
      for (auto t = it->second.begin(); t != it->second.end();) {
        TaskMark& mark = t->second;
        // A task no list has named survives one "result" after its last start or update. Started
        // in turn 1, it has its mark cleared by that turn's result; if no further event comes, the
        // next result removes it. Listed tasks are left to the lists and notifications.
        if (!mark.listed && !mark.started) {
          t = it->second.erase(t);
          continue;
        }
        if (!mark.listed) mark.started = false;
        ++t;
      }
      if (it->second.empty()) m.erase(it);
    });
  }
  // 8. Usage limit and auto-continue.
  bool was_limited = in_set(c.usage_limited, agent);
  // Logs only when the agent was not limited before, so repeated rate-limit errors give one line.
  auto limit = [&](bool via_auto) {
    bool added = c.usage_limited.with([&](auto& s) { return s.insert(agent_key(agent)).second; });
    if (!added) return;
    if (via_auto) kit::info("tillerd.usage_limited").kv("agent", agent).kv("via", "auto_continue");
    else kit::info("tillerd.usage_limited").kv("agent", agent);
  };
  if (type == "vuvudazid_auto_continue") {
    if (text_at(o, "state") == "armed") {
      c.auto_continue_armed.with([&](auto& s) { s.insert(agent_key(agent)); });
      limit(true);
    } else {
      // Any state other than "armed" disarms. The limit is lifted only if the agent was armed and
      // the event has no `sent` member; with `sent` the limit stays until another event clears it.
      bool was_armed = c.auto_continue_armed.with([&](auto& s) { return s.erase(agent_key(agent)) > 0; });
      if (was_armed && !o.contains("sent")) engine_link_usage_limit_clear(c, agent);
    }
  } else if (type == "stream_event") {
    engine_link_usage_limit_clear(c, agent);
  } else if (type == "assistant") {
    // An answer that failed on the rate limit sets the limit; any other assistant message shows
    // that the agent works again and lifts it. A "result" does neither, so a turn that ends while
    // limited is reported as "limited".
    if (text_at(o, "error") == "rate_limit") limit(false);
    else engine_link_usage_limit_clear(c, agent);
  }
  // 9. The word.
  if (type == "vuvudazid_auto_continue") {
    if (in_set(c.auto_continue_armed, agent)) return "limited";
    // The limit was there before this event and is gone now, so disarming it ended the wait.
    if (was_limited && !in_set(c.usage_limited, agent)) return "done";
  }
  if (method == "turn/started") return busy_or_limited(c, agent);
  if (method == "turn/completed") return done_or_busy(c, agent);
  if (type == "user" && tool_result) return busy_or_limited(c, agent);
  if (type == "result") return done_or_busy(c, agent);
  // This also covers a shell's own start: unless it is ambient it makes the agent busy, although
  // it is not kept among the tasks.
  if (type == "system" && (subtype == "task_started" || subtype == "task_updated") && !engine_event_is_ambient(payload)) {
    return busy_or_limited(c, agent);
  }
  if (status_record) return busy_or_limited(c, agent);
  if (type == "assistant" || type == "stream_event") return busy_or_limited(c, agent);
  if (type == "control_request") return "attention";
  // Other system events, such as a task's end, can finish the last open work after the turn has
  // closed. "busy" then turns to "done", provided no task, turn or workflow is left. Words such as
  // "attention" or "limited" are not overwritten here.
  if (type == "system" || (item && item->completed)) {
    if (!engine_link_agent_tasks_open(c, agent) && !engine_link_agent_turn_open(c, agent) &&
        !engine_link_agent_workflow_running(c, agent) &&
        engine_link_agent_status(c, agent) == std::optional<std::string>("busy")) {
      return "done";
    }
  }
  return std::nullopt;
}

AgentEventOutcome engine_link_agent_event(EngineClient& c, std::string_view agent, const bj::value& payload) {
  engine_link_last_event_touch(c, agent);
  // Must be taken before steps 3 and 4 change the watches and shells; it is compared with `after`
  // to decide whether the background state is reported.
  BackgroundState before = engine_link_background_state(c, agent);
  const bj::object* o = payload.is_object() ? &payload.get_object() : nullptr;
  std::optional<std::string_view> type = o ? text_at(*o, "type") : std::nullopt;
  std::optional<std::string_view> subtype = o ? text_at(*o, "subtype") : std::nullopt;
  // 3. Watcher tool uses.
  if (type == "assistant") {
    const auto* m = object_at(*o, "message");
    const auto* blocks = m ? array_at(*m, "content") : nullptr;
    auto items = blocks ? task_watch_scan(*blocks) : std::vector<TaskWatch>{};
    if (!items.empty()) {
      c.tool_watches.with([&](auto& t) {
        auto& rec = t[agent_key(agent)];
        for (auto& it : items) {
          // The same tool use can come again in a later message. It is skipped while it is still
          // among the recent ones, and beyond `kWatchRecentMax` the oldest makes room.
          bool seen = std::any_of(rec.recent.begin(), rec.recent.end(),
                                  [&](const WatchToolUse& w) { return w.tool_use_id == it.tool_use_id; });
          if (seen) continue;
          rec.recent.push_back(WatchToolUse{std::move(it.tool_use_id), std::move(it.task_ids)});
          while (rec.recent.size() > kWatchRecentMax) rec.recent.pop_front();
        }
      });
    }
  } else if (type == "system" && subtype) {
    c.tool_watches.with([&](auto& t) {
      auto it = t.find(agent_key(agent));
      if (it == t.end()) return;
      ToolWatch& rec = it->second;
      if (*subtype == "task_started") {
        auto use = text_at(*o, "tool_use_id");
        auto task = text_at(*o, "task_id");
        if (use && task) {
          // Ties a started task to the tool use that began it. If tool use u1 refers to b7 and a
          // start names u1 and task t9, both t9 and b7 become awaited and u1 leaves the recent
          // list. If b7 is a running shell, the background state is then awaited.
          auto w = std::find_if(rec.recent.begin(), rec.recent.end(),
                                [&](const WatchToolUse& x) { return x.tool_use_id == *use; });
          if (w != rec.recent.end()) {
            rec.awaited.emplace(*task);
            for (auto& r : w->referenced_ids) rec.awaited.insert(r);
            rec.recent.erase(w);
          }
        }
      } else if (*subtype == "task_notification") {
        if (auto task = text_at(*o, "task_id")) rec.awaited.erase(std::string(*task));
      } else if (*subtype == "background_tasks_changed") {
        // Without a `tasks` array the awaited ids stay as they are, whereas the shells in step 4
        // are emptied by the same event.
        if (const auto* tasks = array_at(*o, "tasks")) {
          const std::set<std::string> named = background_task_ids(*tasks);
          std::erase_if(rec.awaited, [&](const std::string& id) { return !named.contains(id); });
        }
      }
      // Has to come last: `rec` refers into the entry that this removes.
      if (rec.recent.empty() && rec.awaited.empty()) t.erase(it);
    });
  }
  // 4. Background shells.
  if (type == "system" && subtype) {
    if (*subtype == "task_notification") {
      if (auto id = event_task_id(payload)) engine_link_shell_remove(c, agent, *id);
    } else if (*subtype == "background_tasks_changed") {
      std::set<std::string> shells;
      if (const auto* tasks = array_at(*o, "tasks")) shells = background_bash_task_ids(*tasks);
      // The list is taken as complete: shells it does not name are gone, and a missing array
      // clears them all.
      engine_link_shells_replace(c, agent, std::move(shells));
    } else if (*subtype == "task_started") {
      auto id = event_task_id(payload);
      if (text_at(*o, "task_type") == "local_bash" && !engine_event_is_ambient(payload) && id) {
        engine_link_shell_add(c, agent, *id);
      }
    }
  }
  BackgroundState after = engine_link_background_state(c, agent);
  // 6. Permission requests.
  if (auto rid = wire_permission_request_id(payload)) {
    // `wire_permission_request_id` has already checked that the payload and its `request` are
    // objects, so neither pointer can be null here.
    const auto* req = object_at(*o, "request");
    auto use = text_at(*req, "tool_use_id");
    c.permission_requests.with([&](auto& m) {
      auto& list = m[agent_key(agent)];
      // A request delivered twice is stored once, so a single cancel or answer is enough to remove
      // it.
      bool dup = std::any_of(list.begin(), list.end(), [&](const PermissionRequest& r) { return r.request_id == *rid; });
      if (!dup) list.push_back({*rid, use ? std::optional<std::string>(*use) : std::nullopt});
    });
  } else if (type == "user") {
    if (const auto* blocks = message_content(*o)) {
      auto ids = tool_result_ids(*blocks);
      if (!ids.empty()) engine_link_permission_requests_answered(c, agent, ids);
    }
  } else if (type == "result") {
    // The end of the turn drops every request still open, answered or not.
    c.permission_requests.with([&](auto& m) { m.erase(agent_key(agent)); });
  } else if (type == "control_cancel_request") {
    if (auto rid2 = text_at(*o, "request_id")) engine_link_permission_request_cancel(c, agent, *rid2);
  }
  AgentEventOutcome out;
  // Comes after the permission step so that the check below sees the current requests. A tool
  // result that answers the last one gives "busy", not "attention".
  out.status_word = engine_link_event_status_word(c, agent, payload);
  // While a request is open, "busy" and "limited" give way to "attention". "done" is not replaced.
  if (out.status_word && (*out.status_word == "limited" || *out.status_word == "busy") &&
      engine_link_permission_pending(c, agent)) {
    out.status_word = "attention";
  }
  // The state counts as changed when either flag differs. If a shell keeps running and only
  // `awaited` changes, `running` is reported again so that the new flag reaches the caller.
  if (before != after) out.background = after.running ? BackgroundChange::running : BackgroundChange::idle;
  out.awaited = after.awaited;
  return out;
}

// The counterpart of `engine_link_event_status_word` for callers that know only that a turn began
// or ended. It touches just the open turn and the event time.
std::optional<std::string> engine_link_turn_status(EngineClient& c, std::string_view agent, bool started) {
  engine_link_last_event_touch(c, agent);
  if (started) {
    c.open_turns.with([&](auto& s) { s.insert(agent_key(agent)); });
    std::string word = engine_link_permission_pending(c, agent) ? "attention" : "busy";
    // A pending request keeps "attention" even for a limited agent; otherwise the limit replaces
    // "busy".
    return engine_link_limited_word(c, agent, word).value_or(word);
  }
  c.open_turns.with([&](auto& s) { s.erase(agent_key(agent)); });
  if (in_set(c.usage_limited, agent)) return "limited";
  // With tasks or a workflow still running the shown word is left alone. After that, only "busy"
  // turns to "done", so an "attention" stays as it is.
  if (engine_link_agent_tasks_open(c, agent) || engine_link_agent_workflow_running(c, agent)) return std::nullopt;
  if (engine_link_agent_status(c, agent) == std::optional<std::string>("busy")) return "done";
  return std::nullopt;
}

// ---- Status words and the page events

std::optional<std::string> engine_link_status_word(EngineClient& c, std::string_view agent, std::string word) {
  // The same rule as in `engine_link_agent_event`, applied again because a word can also arrive
  // here without having passed through that function.
  if ((word == "limited" || word == "busy") && engine_link_permission_pending(c, agent)) word = "attention";
  return c.status_table.with([&](auto& t) -> std::optional<std::string> {
    // `word` is passed as a copy and not moved, since it is still compared, logged and returned
    // below. An agent's first word always counts as a change.
    auto [it, fresh] = t.try_emplace(agent_key(agent), word);
    if (!fresh) {
      if (it->second == word) return std::nullopt;
      if (it->second == "attention") kit::info("tillerd.status_attention_left").kv("agent", agent).kv("to", word);
      it->second = word;
    }
    return word;
  });
}

void engine_link_status_emit_gui(LinkServices& svc, std::string_view agent, std::string_view word) {
  svc.notify_queue_push(agent, word);
  bj::object p;
  p["agentId"] = agent;
  p["status"] = word;
  // A failed emit is only logged. The table already holds the word, so showing the same word again
  // through `engine_link_status_show` sends nothing; the page hears of it with the next change.
  if (auto r = svc.emit("gui:status", p); !r) {
    kit::warn("tillerd.status_emit_failed").kv("agent", agent).kv("err", r.error());
  }
}

// The way to show a word: storing it and checking for a change happen in one `with`, and the page
// is told only after that has returned.
void engine_link_status_show(LinkServices& svc, EngineClient& c, std::string_view agent, std::string word) {
  if (auto w = engine_link_status_word(c, agent, std::move(word))) engine_link_status_emit_gui(svc, agent, *w);
}

void engine_link_background_emit(LinkServices& svc, std::string_view agent, bool running, bool awaited) {
  log::write_stderr("[vuvudazid] INFO gui.background agent=" + std::string(agent) +
                    " running=" + (running ? "true" : "false") + " awaited=" + (awaited ? "true" : "false"));
  bj::object p;
  p["agentId"] = agent;
  p["running"] = running;
  p["awaited"] = awaited;
  if (auto r = svc.emit("gui:background", p); !r) {
    kit::warn("tillerd.background_emit_failed").kv("agent", agent).kv("err", r.error());
  }
}

void engine_link_migrated_note(const EngineClient& c, std::string_view agent, std::string_view via) {
  // Notes a migration only for a legacy client that has already been asked to shut down; in any
  // other case nothing is logged.
  if (c.role.load() != ClientRole::Legacy || !c.shutdown_asked.load()) return;
  kit::info("tillerd.agent_migrated").kv("agent", agent).kv("via", via);
}

void engine_link_send_outcome_emit(LinkServices& svc, std::string_view agent, std::string_view message_id,
                                   std::string_view outcome) {
  bj::object p;
  p["agentId"] = agent;
  p["messageId"] = message_id;
  p["outcome"] = outcome;
  // The outcome is not stored here, and a failed emit leaves just the warning.
  if (auto r = svc.emit("gui:send-outcome", p); !r) {
    kit::warn("tillerd.send_outcome_emit_failed").kv("agent", agent).kv("outcome", outcome).kv("err", r.error());
  }
}

}  // namespace quorrin::engine_link
