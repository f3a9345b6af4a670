#include "plugin/clone/git.h"
#include "plugin/projects/history_commands.h"

#include <boost/json.hpp>

#include <algorithm>
#include <map>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/agents/close_assessment.h"
#include "platform/shell/ipc.h"
#include "plugin/clone/create.h"
#include "plugin/clone/reopen.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/projects/history_rows.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/engine_link/requests.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace el = engine_link;
namespace vz = quorrin::vuvudazid;
namespace srv = protocol::server;

namespace {

struct HistoryQueryCallArgs {
  std::string query;
  std::optional<uint32_t> limit;
  std::optional<std::string> current_project_id;
  std::optional<bool> refresh;
};
constexpr auto json_record(std::type_identity<HistoryQueryCallArgs>) {
  return json::record<HistoryQueryCallArgs>("history_query",
      json::field("query", &HistoryQueryCallArgs::query),
      json::field("limit", &HistoryQueryCallArgs::limit, json::optional, json::null_absent),
      json::field("currentProjectId", &HistoryQueryCallArgs::current_project_id, json::optional, json::null_absent),
      json::field("refresh", &HistoryQueryCallArgs::refresh, json::optional, json::null_absent));
}

struct HistoryReopenArgs {
  std::string session_id;
  std::optional<std::string> host_id;
  std::string project_id;
};
constexpr auto json_record(std::type_identity<HistoryReopenArgs>) {
  return json::record<HistoryReopenArgs>("history_reopen",
      json::field("sessionId", &HistoryReopenArgs::session_id),
      json::field("hostId", &HistoryReopenArgs::host_id, json::optional),
      json::field("projectId", &HistoryReopenArgs::project_id));
}


// Without a limit the view gets as many rows as the engine hands out.
constexpr uint32_t kDefaultLimit = 200;

bj::value opt(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

// A copy of what the rows need of the document, taken under its mutex.
struct DocView {
  struct Project {
    std::string id, name, path;
    std::vector<std::string> clones;
  };
  std::vector<Project> projects;
  std::map<std::string, std::string> open_sessions;  // session id -> agent id, this PC's agents
  std::vector<std::string> host_ids;
};

std::optional<DocView> doc_view(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  DocView v;
  for (const auto& p : cell.doc.projects) {
    DocView::Project dp{p.id, p.name, p.path.string(), {}};
    for (const auto& a : p.agents) {
      if (a.clone_path) dp.clones.push_back(a.clone_path->string());
      if (a.claude_session_id && !a.host_id) v.open_sessions.emplace(*a.claude_session_id, a.id);
    }
    v.projects.push_back(std::move(dp));
  }
  for (const auto& h : cell.doc.hosts) v.host_ids.push_back(h.id);
  return v;
}

// A copy of the document for the rows, taken under its mutex.
std::optional<vz::Vuvudazid> history_doc_copy(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  return cell.doc;
}

el::ClientRef connected_local(AppState& st) {
  el::ClientRef c = st.engine;
  if (!c || !el::engine_link_current_connection(*c) || !el::engine_link_is_ready(*c)) return nullptr;
  return c;
}

}  // namespace

bj::value history_query_result_to_json(const HistoryQueryResult& r) {
  bj::array rows;
  for (const auto& x : r.rows) {
    bj::object o;
    o["sessionId"] = x.session_id;
    o["hostId"] = opt(x.host_id);
    o["hostName"] = opt(x.host_name);
    o["projectId"] = opt(x.project_id);
    o["projectName"] = opt(x.project_name);
    o["displayTitle"] = x.display_title;
    o["defaultLabel"] = opt(x.default_label);
    o["branch"] = opt(x.branch);
    o["lastAt"] = x.last_at;
    o["snippet"] = opt(x.snippet);
    o["matchedIn"] = opt(x.matched_in);
    o["state"] = x.state;
    o["openAgentId"] = opt(x.open_agent_id);
    rows.push_back(std::move(o));
  }
  bj::array hosts;
  for (const auto& h : r.hosts) {
    bj::object o;
    o["hostId"] = opt(h.host_id);
    o["state"] = h.state;
    o["indexedFiles"] = h.indexed_files;
    o["totalFiles"] = h.total_files;
    hosts.push_back(std::move(o));
  }
  return bj::object{{"rows", std::move(rows)}, {"hosts", std::move(hosts)}};
}

std::expected<HistoryQueryResult, std::string> history_query_execute(AppState& st, const HistoryQueryArgs& a,
                                                                      const HistoryServices& svc) {
  auto view = doc_view(st);
  auto doc = history_doc_copy(st);
  if (!view || !doc) return std::unexpected(std::string(kDocumentPoisoned));
  HistoryHostContext here;
  if (auto home = clone::app_home_dir()) here.local_clones = *home / "projects";
  HistoryQueryResult out;
  HistoryHost local;
  el::ClientRef c = connected_local(st);
  if (!c) {
    local.state = "offline";
  } else if (!el::engine_link_has_history(*c)) {
    local.state = "unsupported";
  } else {
    if (a.refresh) (void)el::engine_link_history_refresh(*c);
    // Every session of this PC, in a project of the document or not: "/"
    // is the prefix of every working folder.
    std::string id = el::engine_link_history_request_id(*c);
    auto answer = el::engine_link_request<protocol::ServerMsg>(
        *c, c->history_reply_slots, id, std::nullopt,
        protocol::client::HistoryQuery{id, a.query, {"/"}, a.limit.value_or(kDefaultLimit)}, svc.wait,
        "requestTimeout");
    if (!answer) return std::unexpected(answer.error().message);
    const auto* res = std::get_if<srv::HistoryResults>(&*answer);
    if (!res) return std::unexpected(std::string("historyIo"));
    if (res->error) return std::unexpected(*res->error);
    local.state = res->progress.building ? "building" : "ok";
    local.indexed_files = res->progress.indexed_files;
    local.total_files = res->progress.total_files;
    for (const auto& s : res->sessions)
      if (auto row = history_row_build(*doc, here, s, false)) out.rows.push_back(std::move(*row));
    // Rows of the project the view is in come first, each group in the
    // engine's order.
    if (a.current_project_id) {
      std::stable_partition(out.rows.begin(), out.rows.end(),
                            [&](const HistoryRow& r) { return r.project_id == a.current_project_id; });
    }
  }
  out.hosts.push_back(std::move(local));
  // Host engines are not reached by this build.
  for (const auto& h : view->host_ids) out.hosts.push_back(HistoryHost{h, "offline", 0, 0});
  kit::info("history.query").kv("rows", out.rows.size()).kv("local", out.hosts.front().state);
  return out;
}

std::expected<bj::value, std::string> history_reopen_execute(AppState& st, const std::string& session_id,
                                                              const std::optional<std::string>& host_id,
                                                              const std::string& project_id,
                                                              const HistoryServices& svc) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view host_kind = host_id ? "remote" : "local";
  auto refuse = [&](std::string_view word) { return std::unexpected(history_reopen_refuse(start, host_kind, word)); };
  if (host_id) return refuse("historyHostOffline");
  auto view = doc_view(st);
  if (!view) return refuse("historyIo");
  const DocView::Project* project = nullptr;
  for (const auto& p : view->projects)
    if (p.id == project_id) project = &p;
  if (!project) return refuse("historyProjectRemoved");
  if (view->open_sessions.contains(session_id)) return refuse("historyAlreadyOpen");
  auto facts = svc.harness_facts ? svc.harness_facts(vz::HarnessKind::claude) : std::nullopt;
  if (!facts) {
    kit::warn("history.reopen").kv("outcome", "createFailed").kv("reason", "noHarnessCatalogue");
    return refuse("createFailed");
  }
  el::ClientRef c = connected_local(st);
  if (!c) return refuse("historyUnavailable");
  if (!el::engine_link_has_history(*c)) return refuse("historyUnsupported");
  std::string id = el::engine_link_history_request_id(*c);
  auto answer = el::engine_link_request<protocol::ServerMsg>(
      *c, c->history_reply_slots, id, std::nullopt,
      protocol::client::HistoryPrepareReopen{id, session_id, project->path}, svc.wait, "historyUnavailable");
  if (!answer) return refuse(answer.error().message);
  const auto* ready = std::get_if<srv::HistoryReopenReady>(&*answer);
  if (!ready) return refuse("historyIo");
  if (ready->error) return refuse(*ready->error);

  std::optional<vz::Agent> added;
  std::string refusal;
  auto stored = document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
    vz::Project* p = nullptr;
    for (auto& x : doc.projects)
      if (x.id == project_id) p = &x;
    bool taken = false;
    for (const auto& x : doc.projects)
      for (const auto& a : x.agents) taken = taken || (a.claude_session_id == ready->session_id && !a.host_id);
    if (!p || taken) {
      refusal = !p ? "historyProjectRemoved" : "historyAlreadyOpen";
      return std::unexpected(refusal);
    }
    NewAgentInput in{p->path, &p->agents, &doc.settings, vz::HarnessKind::claude, std::nullopt, std::nullopt, false,
                      clone::clone_has_git(p->path)};
    vz::Agent a = agent_record_new(in, *facts);
    a.label = history_reopen_label(std::nullopt, p->agents);
    a.claude_session_id = ready->session_id;
    a.session_history.push_back(ready->session_id);
    // The reopened thread heads its project's list, as a new agent does.
    p->agents.insert(p->agents.begin(), a);
    added = std::move(a);
    return {};
  });
  // A document that cannot be had or stored is a failed create.
  if (!stored) return refuse(refusal.empty() ? "createFailed" : refusal);
  // The reopened thread's agent works in a clone of its own, made now
  // (no fetch, nested repositories left alone) with the project's origin.
  auto made = chat::this_pc_clone_ensure(st, added->id, clone::CloneResetMode::NoFetchNoNested);
  if (!made) {
    kit::warn("tillerd.history_reopen_clone_failed").kv("agent", added->id).kv("err_kind", "other")
        .text(" " + made.error());
    (void)document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
      history_reopen_agent_rollback(doc, project_id, added->id);
      return {};
    });
    return refuse("historyIo");
  }
  // In its own clone the thread goes back to the branch it worked on, as
  // origin has it; an agent working in place stays where the folder is.
  std::string_view branch_kind = "default";
  if (*made) {
    clone::clone_origin_sync(project->path, **made);
    added->clone_path = **made;
    if (clone::clone_reopen_branch(**made, ready->branch, added->id)) branch_kind = "named";
  }
  kit::info("history.reopen").kv("outcome", "reopened").kv("agent", added->id);
  history_reopen_log(start, host_kind, "reopened", branch_kind);
  boost::system::error_code ec;
  bj::value v = bj::parse(json::to_text(*added), ec);
  if (ec) return std::unexpected(ec.message());
  return v;
}

void history_commands_install(Dispatcher& d, HistoryServices svc) {
  auto shared = std::make_shared<HistoryServices>(std::move(svc));
  d.declare<HistoryQueryCallArgs>("history_query", RunOn::AsyncBlocking, [shared](const Call& call, HistoryQueryCallArgs in) -> CommandResult {
    HistoryQueryArgs a;
    a.query = std::move(in.query);
    a.limit = in.limit;
    a.current_project_id = std::move(in.current_project_id);
    a.refresh = in.refresh.value_or(false);
    try {
      auto r = history_query_execute(call.state, a, *shared);
      if (!r) return std::unexpected(r.error());
      return history_query_result_to_json(*r);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("history_query task failed to join: ") + e.what());
    }
  });
  d.declare<HistoryReopenArgs>("history_reopen", RunOn::AsyncBlocking, [shared](const Call& call, HistoryReopenArgs a) -> CommandResult {
    try {
      return history_reopen_execute(call.state, a.session_id, a.host_id, a.project_id, *shared);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("history_reopen task failed to join: ") + e.what());
    }
  });
}

}  // namespace quorrin::agents
