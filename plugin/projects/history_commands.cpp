#include "plugin/projects/history_commands.h"

#include <boost/json.hpp>

#include <algorithm>
#include <map>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/agents/close_assessment.h"
#include "platform/shell/ipc.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/agent_place/clone_state.h"
#include "plugin/agent_place/harness_home.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"
#include "plugin/clone/remove.h"
#include "plugin/clone/reopen.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/projects/history_backend.h"
#include "plugin/projects/history_rows.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/transport/this_pc_distro.h"
#include "plugin/remote_seed/clone_remove.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/engine_link/requests.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace el = engine_link;
namespace vz = quorrin::vuvudazid;
namespace srv = protocol::server;
namespace stdfs = std::filesystem;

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

// A copy of the document for the rows, taken under its mutex.
std::optional<vz::Vuvudazid> history_doc_copy(AppState& st) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  return cell.doc;
}

// The clone folder the agent's record names now.
std::optional<stdfs::path> history_agent_clone_path(AppState& st, std::string_view agent_id) {
  auto doc = history_doc_copy(st);
  if (!doc) return std::nullopt;
  if (const auto* a = vz::agent_find(*doc, agent_id)) return a->in_place ? std::nullopt : a->clone_path;
  return std::nullopt;
}

}  // namespace

bj::value history_query_result_to_json(const HistoryQueryResult& r) { return answer_value(r); }

std::expected<HistoryQueryResult, std::string> history_query_execute(AppState& st, const HistoryQueryArgs& a,
                                                                      const HistoryServices& svc) {
  auto doc = history_doc_copy(st);
  if (!doc) return std::unexpected(std::string(kDocumentPoisoned));
  std::optional<stdfs::path> clones;
  if (auto home = clone::app_home_dir()) clones = *home / "projects";
  auto backends = history_backend_select(st);
  // This PC's agents in the distribution keep their clones there.
  if (svc.this_pc_in_distro && svc.this_pc_in_distro(st))
    for (auto& b : backends)
      if (!b.host_id)
        if (auto root = transport::this_pc_distro_app_root()) b.remote_base_root = *root;
  return history_list(*doc, clones, backends, st.get<HistoryState>(), a, svc.query_timeout);
}

namespace {

// The reopen's claim on {host, session}, given back when the open ends.
struct HistoryOpenClaim {
  HistoryState& state;
  std::pair<std::optional<std::string>, std::string> key;
  bool held = false;
  HistoryOpenClaim(HistoryState& s, std::optional<std::string> host, std::string session)
      : state(s), key(std::move(host), std::move(session)) {
    std::lock_guard g(state.mu);
    held = state.opening.insert(key).second;
  }
  ~HistoryOpenClaim() {
    if (!held) return;
    std::lock_guard g(state.mu);
    state.opening.erase(key);
  }
};

bool history_agent_holds(const vz::Agent& a, const std::optional<std::string>& host_id, const std::string& session) {
  if (a.host_id != host_id) return false;
  return a.claude_session_id == session || std::ranges::find(a.session_history, session) != a.session_history.end();
}

// Whether the folder's checked-out branch is `branch`.
bool history_folder_on_branch(const stdfs::path& folder, const std::string& branch) {
  auto head = clone::clone_git_stdout(folder, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!head) return false;
  std::string_view h = *head;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.remove_suffix(1);
  return h == branch;
}

}  // namespace

std::string history_reopen_refusal_word(const HistoryReopenOutcome& o) {
  switch (o.kind) {
    case HistoryReopenOutcome::ready: return {};
    case HistoryReopenOutcome::refused:
      if (o.code == "historyNotFound") return "historyNotFound";
      if (o.code == "historyUnavailable") return "historyUnsupported";
      return "historyIo";
    case HistoryReopenOutcome::unsupported: return "historyUnsupported";
    case HistoryReopenOutcome::unavailable: return "historyHostOffline";
  }
  return "historyIo";
}

std::expected<bj::value, std::string> history_reopen_execute(AppState& st, const std::string& session_id,
                                                              const std::optional<std::string>& host_id,
                                                              const std::string& project_id,
                                                              const HistoryServices& svc) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view host_kind = host_id ? "remote" : "local";
  auto refuse = [&](std::string_view word) { return std::unexpected(history_reopen_refuse(start, host_kind, word)); };
  auto doc = history_doc_copy(st);
  if (!doc) return std::unexpected(std::string(kDocumentPoisoned));
  const vz::Project* project = nullptr;
  for (const auto& p : doc->projects)
    if (p.id == project_id) project = &p;
  if (!project) return refuse("historyProjectRemoved");
  for (const auto& a : project->agents)
    if (history_agent_holds(a, host_id, session_id)) return refuse("historyAlreadyOpen");
  const stdfs::path project_path = project->path;

  // The engine of the session's host; a host needs its base folder and its
  // record.
  std::optional<HistoryBackendEntry> backend;
  for (auto& b : history_backend_select(st))
    if (b.host_id == host_id) {
      backend = std::move(b);
      break;
    }
  if (!backend) return refuse("historyHostOffline");
  if (host_id && (!backend->remote_base_root ||
                  std::ranges::none_of(doc->hosts, [&](const vz::Host& h) { return h.id == *host_id; })))
    return refuse("historyHostOffline");

  auto& hist = st.get<HistoryState>();
  HistoryOpenClaim claim(hist, host_id, session_id);
  if (!claim.held) return refuse("historyAlreadyOpen");

  // This PC's agents work in the distribution once it is ready: a reopened
  // one's clone is made there, as every launch makes its clone.
  const bool in_distro = !host_id && svc.this_pc_in_distro && svc.this_pc_in_distro(st);
  std::optional<std::string> distro_root;
  if (in_distro)
    if (auto root = transport::this_pc_distro_app_root()) distro_root = *root;

  // The session's own record, from its engine or the last listing.
  std::optional<std::string> local_clones;
  if (auto home = clone::app_home_dir()) local_clones = path_with_trailing_slash(*home / "projects");
  std::vector<std::string> prefixes;
  if (host_id) {
    prefixes.push_back(path_with_trailing_slash(
        transport::remote_path_join(transport::PathFlavour::Transport, *backend->remote_base_root, {"clones"})));
  } else {
    if (distro_root) prefixes.push_back(path_with_trailing_slash(stdfs::path(*distro_root) / "clones" / project_id));
    if (local_clones) prefixes.push_back(*local_clones);
    prefixes.push_back(project_path.string());
  }
  auto lookup = history_backend_query(*backend->client, "", prefixes, 200, svc.query_timeout);
  if (lookup.kind == HistoryQueryOutcome::unsupported) return refuse("historyUnsupported");
  if (lookup.kind == HistoryQueryOutcome::unavailable) return refuse("historyHostOffline");
  std::optional<protocol::HistorySession> record;
  for (const auto& s : lookup.sessions)
    if (s.session_id == session_id) {
      record = s;
      break;
    }
  if (!record) {
    std::lock_guard g(hist.mu);
    if (auto it = hist.cache.find(host_id); it != hist.cache.end())
      for (const auto& s : it->second)
        if (s.session_id == session_id) {
          record = s;
          break;
        }
  }

  auto facts = svc.harness_facts ? svc.harness_facts(vz::HarnessKind::claude) : std::nullopt;
  if (!facts) return refuse("createFailed");
  std::optional<vz::Agent> added;
  std::string refusal;
  auto stored = document_edit(st, [&](vz::Vuvudazid& d) -> std::expected<void, std::string> {
    vz::Project* p = nullptr;
    for (auto& x : d.projects)
      if (x.id == project_id) p = &x;
    if (!p) {
      refusal = "project not found";
      return std::unexpected(refusal);
    }
    // This PC's new agent clones the project's folder: not while a cleanup
    // of the project runs, nor from a folder that is gone.
    if (!host_id) {
      if (auto busy = cleanup_in_progress_check(d, project_id)) {
        refusal = *busy;
        return std::unexpected(refusal);
      }
      std::error_code ec;
      if (!stdfs::is_directory(p->path, ec)) {
        refusal = "projectFolderMissing";
        return std::unexpected(refusal);
      }
    }
    NewAgentInput in{p->path, &p->agents, &d.settings, vz::HarnessKind::claude, std::nullopt, std::nullopt, false,
                     !host_id && clone::clone_has_git(p->path)};
    vz::Agent a = agent_record_new(in, *facts);
    a.label = history_reopen_label(record, p->agents);
    if (host_id) {
      a.host_id = host_id;
      a.clone_path.reset();
      a.in_place = false;
    }
    // The reopened thread heads its project's list, as a new agent does.
    p->agents.insert(p->agents.begin(), a);
    added = std::move(a);
    return {};
  });
  if (!stored) {
    history_reopen_log(start, host_kind, "createFailed", "default");
    return std::unexpected(refusal.empty() ? stored.error() : refusal);
  }
  const std::string agent_id = added->id;

  // The transcript folder a local clone gets, removed by a rollback only
  // when this open made it.
  std::optional<stdfs::path> new_transcripts;
  auto rollback = [&] {
    auto undone = document_edit(st, [&](vz::Vuvudazid& d) -> std::expected<void, std::string> {
      history_reopen_agent_rollback(d, project_id, agent_id);
      return {};
    });
    if (!undone)
      kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                                " WARN tillerd.history_reopen_rollback_failed agent=" + agent_id + " err=" +
                                undone.error());
    if (!host_id && added->clone_path && !added->in_place) {
      // A clone in the distribution goes by the distribution's own removal.
      const auto there = in_distro ? remote_seed::this_pc_clone_remove("history_reopen:", agent_id, *added->clone_path)
                                   : remote_seed::DistroCloneRemoval::NotDistro;
      if (there == remote_seed::DistroCloneRemoval::NotDistro) {
        std::error_code cause;
        if (auto gone = clone::clone_remove_dir(*added->clone_path, &cause); !gone)
          kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                                    " WARN tillerd.history_reopen_rollback_clone agent=" + agent_id + " err_kind=" +
                                    (cause ? std::string(vz::io_kind_name(cause)) : std::string("other")));
      }
    }
    if (new_transcripts) {
      std::error_code ec;
      stdfs::remove_all(*new_transcripts, ec);
    }
  };

  // The new agent's clone is this open's until it ends: no launch or
  // cleanup works on it while it is made, prepared and put on its branch.
  auto clone_lock = chat::agent_clone_lock_for(st, agent_id);
  std::lock_guard clone_hold(*clone_lock);

  // Where the resumed thread works: its own clone here (made now, no fetch,
  // nested repositories left alone, with the project's origin), the
  // project folder for an agent in place, or its clone location on the host.
  std::string work;
  std::optional<stdfs::path> local_clone;
  if (host_id) {
    work = transport::remote_path_join(transport::PathFlavour::Transport, *backend->remote_base_root,
                                       {"clones", project_id, agent_id})
               .generic_string();
  } else if (in_distro && !added->in_place) {
    // Prepared as a launch prepares it (the seed batch, the folder's work
    // carried), so its spawn goes on in that clone.
    auto prep = this_pc_chat_prepare(st, agent_id);
    if (!prep || !*prep || !(*prep)->clone) {
      kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                                " WARN tillerd.history_reopen_clone_failed agent=" + agent_id + " err_kind=other");
      added->clone_path = history_agent_clone_path(st, agent_id);
      rollback();
      return refuse("historyIo");
    }
    const std::string made = *(*prep)->clone;
    added->clone_path = stdfs::path(made);
    // Git works on it where the app opens the distribution's files.
    if (auto home = transport::this_pc_distro_home())
      if (auto opened = home->for_app(made)) local_clone = *opened;
    if (auto home = harness_home_in_distro())
      new_transcripts = missing_path(claude_transcript_dir_join(home->claude_projects(), made));
    work = made;
  } else {
    auto made = chat::this_pc_clone_ensure(st, agent_id, clone::CloneResetMode::NoFetchNoNested, false, true);
    if (!made) {
      // The kind of the file system's error behind the failure, if any.
      const std::string kind = made.error().code ? std::string(vz::io_kind_name(made.error().code)) : "other";
      kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                                " WARN tillerd.history_reopen_clone_failed agent=" + agent_id + " err_kind=" + kind);
      added->clone_path = history_agent_clone_path(st, agent_id);
      rollback();
      return refuse("historyIo");
    }
    if (*made) {
      local_clone = **made;
      added->clone_path = **made;
      clone::clone_origin_sync(project_path, **made);
      if (const auto home = harness_home_beside_app(); !home.home.empty())
        new_transcripts = missing_path(claude_transcript_dir_join(home.claude_projects(), (**made).string()));
      work = (**made).string();
    } else {
      work = project_path.string();
    }
  }

  auto prepared = history_backend_prepare_reopen(*backend->client, session_id, work, svc.prepare_timeout);
  if (prepared.kind != HistoryReopenOutcome::ready) {
    rollback();
    return refuse(history_reopen_refusal_word(prepared));
  }
  // The branch the thread worked on: the engine's word, else the record's.
  std::optional<std::string> branch = first_of_two_texts(prepared.branch, record ? record->branch : std::nullopt);
  std::string_view branch_kind = "default";
  if (local_clone) {
    if (clone::clone_reopen_branch(*local_clone, branch, agent_id)) branch_kind = "named";
  } else if (host_id && branch && clone::git_ref_name_is_valid(*branch) &&
             !history_folder_on_branch(project_path, *branch)) {
    history_pending_branch_set(st, agent_id, *branch);
    branch_kind = "named";
  }

  const std::string resumed = prepared.session_id.value_or(session_id);
  std::optional<vz::Agent> saved;
  auto recorded = document_edit(st, [&](vz::Vuvudazid& d) -> std::expected<void, std::string> {
    auto a = history_reopen_session_record(d, agent_id, resumed);
    if (!a) return std::unexpected(a.error());
    if (auto* x = vz::agent_find(d, agent_id)) {
      x->claude_session_id = resumed;
      saved = *x;
    }
    return {};
  });
  if (!recorded || !saved) {
    std::string err = recorded ? std::string("agent not found") : recorded.error();
    kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                              " WARN tillerd.history_reopen_save_failed agent=" + agent_id + " err=" + err);
    history_pending_branch_clear(st, agent_id);
    rollback();
    return refuse("historyIo");
  }
  history_reopen_log(start, host_kind, "ok", branch_kind);
  boost::system::error_code ec;
  bj::value v = bj::parse(json::to_text(*saved), ec);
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
  }, Dispatcher::Body::Blocking).returns<HistoryQueryResult>();
  d.declare<HistoryReopenArgs>("history_reopen", RunOn::AsyncBlocking, [shared](const Call& call, HistoryReopenArgs a) -> CommandResult {
    try {
      auto agent = history_reopen_execute(call.state, a.session_id, a.host_id, a.project_id, *shared);
      if (!agent) return agent;
      // The new agent's wait for its first launch is timed as any new
      // agent's; on this PC the project's spare clones are topped up.
      if (const auto* o = agent->if_object(); o && o->if_contains("id") && o->at("id").is_string()) {
        SpawnTimeline t;
        t.created_at = std::chrono::steady_clock::now();
        t.remote = a.host_id.has_value();
        (*call.state.get<PlaceState>().spawn_timelines.lock())[std::string(o->at("id").as_string())] = t;
      }
      if (!a.host_id) spare_refresh_spawn(call.state, a.project_id);
      return agent;
    } catch (const std::exception& e) {
      return std::unexpected(std::string("history_reopen task failed to join: ") + e.what());
    }
  }, Dispatcher::Body::Blocking).returns<vz::Agent>();
}

}  // namespace quorrin::agents
