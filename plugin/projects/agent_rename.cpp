// An agent's new label, and with a session sync its running chat session's
// title: a label-intent marker on disk (read when the session is spawned
// again) and a renameSession to the engine that runs it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <algorithm>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/projects/project_commands.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/release.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/rules.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
namespace stdfs = std::filesystem;

// The id becomes a file name, so it is limited to ASCII letters, digits, '-' and '_'. With no '/'
// or '.' allowed it stays a single path component: "a1" gives runtime/label-intents/a1.stamp,
// while "../x" and an empty id are refused.
std::expected<stdfs::path, std::string> label_intent_marker_path(const stdfs::path& data_dir, std::string_view agent_id) {
  bool ok = !agent_id.empty() && std::ranges::all_of(agent_id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!ok) return std::unexpected("invalid internal agent id");
  return data_dir / "runtime" / "label-intents" / (std::string(agent_id) + ".stamp");
}

namespace {



struct AgentRenameArgs {
  std::string project_id;
  std::string agent_id;
  std::string label;
  bool sync_session = false;
};
constexpr auto json_record(std::type_identity<AgentRenameArgs>) {
  return json::record<AgentRenameArgs>("agent_rename",
      json::field("projectId", &AgentRenameArgs::project_id),
      json::field("agentId", &AgentRenameArgs::agent_id),
      name_arg(json::field("label", &AgentRenameArgs::label)),
      json::field("syncSession", &AgentRenameArgs::sync_session));
}

// The marker has no content; its presence and its times are all it carries. Writing it again for
// the same agent reuses the file.
std::expected<void, std::string> label_intent_write(const stdfs::path& data_dir, std::string_view agent_id) {
  auto path = label_intent_marker_path(data_dir, agent_id);
  if (!path) return std::unexpected(path.error());
  if (!path->has_parent_path()) return std::unexpected("label intent marker has no parent");
  std::error_code ec;
  stdfs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("create label intent dir");
  // Readable and writable by the owner alone, and closed on exec so that a spawned process does
  // not inherit the descriptor.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open label intent marker");
  std::expected<void, std::string> out;
  // A null time sets both file times to now, also for a marker left by an earlier rename. The sync
  // is tried only after that succeeded, and the descriptor is closed on either outcome.
  if (::futimens(fd, nullptr) != 0) out = std::unexpected("touch label intent marker");
  else if (::fsync(fd) != 0) out = std::unexpected("sync label intent marker");
  ::close(fd);
  return out;
}

// Without sync this ends after the document edit. With sync the order is session lock, data
// folder, document, marker, then the engine, and the renamed agent is returned even when the
// engine could not be told.
std::expected<vz::Agent, std::string> agent_rename_execute(AppState& st, const ProjectServices& svc,
                                                           const std::string& project_id, const std::string& agent_id,
                                                           std::string_view typed, bool sync) {
  auto label = agent_validate_name(typed);
  if (!label) return std::unexpected(label.error());
  bool local = false;
  {
    // The document mutex is held just for this lookup and released before the session lock is
    // waited for. An unknown project or agent leaves local false, and the edit below reports it.
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    const auto* p = vz::project_find(cell.doc, project_id);
    if (const auto* a = p ? vz::agent_find(*p, agent_id) : nullptr) local = !a->host_id;
  }
  // The pointer is declared before the lock, so on return the mutex is unlocked before its last
  // owner here lets go of it. The lock is held to the end, across the edit, the marker and the
  // engine request.
  std::shared_ptr<std::mutex> session;
  std::unique_lock<std::mutex> session_held;
  if (local && sync) {
    session = st.get<PlaceState>().session_locks.get(agent_id);
    session_held = std::unique_lock(*session);
  }
  std::optional<stdfs::path> data_dir;
  // Resolved before the edit, so that a missing data folder refuses the rename while the label is
  // still unchanged.
  if (sync) {
    if (!st.folders) return std::unexpected("app folders unavailable");
    auto d = st.folders->data_dir();
    if (!d) return std::unexpected(d.error().message);
    data_dir = *d;
  }
  // Project and agent are searched again, because the document may have changed since the lookup
  // above released its mutex.
  auto out = document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<vz::Agent, std::string> {
    auto p = std::ranges::find_if(doc.projects, [&](const vz::Project& x) { return x.id == project_id; });
    if (p == doc.projects.end()) return std::unexpected("project not found");
    auto a = std::ranges::find_if(p->agents, [&](const vz::Agent& x) { return x.id == agent_id; });
    if (a == p->agents.end()) return std::unexpected("agent not found");
    a->label = *label;
    return *a;
  });
  // The label is stored; the marker that it was asked for follows it.
  if (out && sync)
    if (auto m = label_intent_write(*data_dir, agent_id); !m) return std::unexpected(m.error());
  if (!out || !sync) return out;
  auto link = engine_link::engine_link_lookup_host(*st.engine_hosts, st.engine, out->host_id);
  // The agent counts as live when the engine has it itself or knows a peer that owns it. If
  // neither holds, no request is sent and the marker alone carries the intent.
  bool live = link && (engine_link::engine_link_has_agent(*link, agent_id) ||
                       engine_link::engine_link_find_peer_owner(*link, agent_id));
  if (!live) return out;
  // An unset hook gives false, the same as a harness kind without the feature.
  const bool remint = svc.harness_feature_supported && svc.harness_feature_supported(out->kind, "remoteControl");
  protocol::ClientMsg msg = protocol::client::RenameSession{*label, remint};
  bool sent = true;
  // A failed request is logged and does not fail the command, since label and marker are already
  // written.
  if (auto err = engine_link::engine_link_agent_request(*link, agent_id, msg)) {
    kit::warn("gui.rename_session_failed").kv("agent", agent_id).kv("err", err->message);
    sent = false;
  }
  kit::info("gui.rename_session").kv("agent", agent_id).kv("live", true).kv("sent", sent);
  return out;
}

}  // namespace

// The handler keeps its own share of the services, so they live as long as the registered command.
// Exceptions are turned into an error answer here.
void agent_rename_install(Dispatcher& d, std::shared_ptr<ProjectServices> svc) {
  d.declare<AgentRenameArgs>("agent_rename", RunOn::AsyncBlocking, [svc](const Call& c, AgentRenameArgs a) -> CommandResult {
    try {
      auto r = agent_rename_execute(c.state, *svc, a.project_id, a.agent_id, a.label, a.sync_session);
      if (!r) return std::unexpected(r.error());
      return to_value(*r);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("agent_rename task failed to join: ") + e.what());
    }
  }).returns<vz::Agent>();
}

}  // namespace quorrin::agents
