/*
 * Serves the page's host commands: adding, listing, removing and probing ssh hosts, and answering
 * for their history, the tailnet, the distribution's key and the ssh aliases.
 * host_commands_install binds each name to its handler. Handlers change the document through
 * document_edit and otherwise copy what they need under its mutex, so that slow work such as a
 * probe does not hold that lock. Engine clients sit in a separate table with a mutex of its own;
 * removal takes the record out of the document first and closes the client afterwards.
 */
#include "plugin/hosts/host_commands.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/json/write.h"
#include "base/text/shown.h"
#include "base/text/space.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/vuvudazid/rules.h"
#include "plugin/engine_link/client.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/engines/engine_remote.h"
#include "plugin/harness/history_retention.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/events.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/ssh_config/ssh_config.h"
#include "plugin/hosts/tailnet.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/master.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/hosts/host_state.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
namespace tp = quorrin::transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAliasRefused = "host alias cannot start with '-' or contain whitespace or ':'";

struct HostAddCallArgs {
  std::string alias;
  std::optional<std::string> label;
};
constexpr auto json_record(std::type_identity<HostAddCallArgs>) {
  return json::record<HostAddCallArgs>("host add", json::field("alias", &HostAddCallArgs::alias),
                                       json::field("label", &HostAddCallArgs::label, json::optional));
}
struct DistroKeyArgs {
  bool generate = false;
};
constexpr auto json_record(std::type_identity<DistroKeyArgs>) {
  return json::record<DistroKeyArgs>("distro key", json::field("generate", &DistroKeyArgs::generate));
}
// The distribution's own key, made when asked.
struct DistroKeyAnswer {
  bool present = false;
  std::optional<std::string> public_key;
};
constexpr auto json_record(std::type_identity<DistroKeyAnswer>) {
  return json::record<DistroKeyAnswer>("distro key", json::field("present", &DistroKeyAnswer::present),
                                       json::field("publicKey", &DistroKeyAnswer::public_key, json::optional));
}
// A host's history words: whether its engine keeps sessions' history.
struct HostHistoryWords {
  std::string history_retention;
  std::string history_daemon;
};
constexpr auto json_record(std::type_identity<HostHistoryWords>) {
  return json::record<HostHistoryWords>("host history",
                                        json::field("historyRetention", &HostHistoryWords::history_retention),
                                        json::field("historyDaemon", &HostHistoryWords::history_daemon));
}

// What a probe found on the host, as the page shows it (none as null).
struct HostProbeAnswer {
  // Member order matters: host_probe_answer fills this struct by position, and the eleven optional
  // strings have one type, so swapping two of them would still compile and show the wrong value
  // under a name.
  bool reachable = false;
  std::optional<std::string> os, arch, home, git_path, node_path, tmux_path, tmux_version, mosh_path, claude_path,
      muse_path, codex_path;
  bool codex_authed = false;
  bool github_reachable = false;
  bool tmux_below_floor = false;
  std::string history_retention;
  std::string history_daemon;
};
constexpr auto json_record(std::type_identity<HostProbeAnswer>) {
  using json::field;
  using A = HostProbeAnswer;
  constexpr auto none_as_null = json::optional;
  return json::record<A>(
      "host probe", field("reachable", &A::reachable), field("os", &A::os, none_as_null),
      field("arch", &A::arch, none_as_null), field("home", &A::home, none_as_null),
      field("gitPath", &A::git_path, none_as_null), field("nodePath", &A::node_path, none_as_null),
      field("tmuxPath", &A::tmux_path, none_as_null), field("tmuxVersion", &A::tmux_version, none_as_null),
      field("moshPath", &A::mosh_path, none_as_null), field("claudePath", &A::claude_path, none_as_null),
      field("musePath", &A::muse_path, none_as_null), field("codexPath", &A::codex_path, none_as_null),
      field("codexAuthed", &A::codex_authed), field("githubReachable", &A::github_reachable),
      field("tmuxBelowFloor", &A::tmux_below_floor), field("historyRetention", &A::history_retention),
      field("historyDaemon", &A::history_daemon));
}

// The two history enums become words here; the other members are copied as they are. A new member
// needs its place in the struct, in this list and in the JSON record.
HostProbeAnswer host_probe_answer(const tp::HostProbe& p) {
  return HostProbeAnswer{p.reachable,
                         p.os,
                         p.arch,
                         p.home,
                         p.git_path,
                         p.node_path,
                         p.tmux_path,
                         p.tmux_version,
                         p.mosh_path,
                         p.claude_path,
                         p.muse_path,
                         p.codex_path,
                         p.codex_authed,
                         p.github_reachable,
                         p.tmux_below_floor,
                         std::string(tp::history_retention_word(p.history_retention)),
                         std::string(tp::history_daemon_word(p.history_daemon))};
}

// The event carries no payload, so it says only that something changed. A missing event sink is
// treated like a failed emit: it is logged under the caller's warn_event and the command still
// succeeds.
void host_changed_emit(AppState& st, std::string_view host_id, std::string_view warn_event) {
  EmitResult r = st.events ? emit_event(*st.events, "agents:vuvudazid-changed", nullptr)
                           : EmitResult(std::unexpected(std::string("no page to tell")));
  if (!r) kit::warn(warn_event).kv("host_id", host_id).kv("err", r.error());
}

CommandResult host_add(const Call& c, HostAddCallArgs a) {
  // The checked alias is the trimmed one, and from here on it is used in place of a.alias; " web1
  // " is stored and compared as "web1".
  auto alias = host_alias_check(a.alias);
  if (!alias) return std::unexpected(alias.error());
  std::string label;
  // The label is only shown: what a name may not hold is dropped.
  if (const auto& l = a.label) label = std::string(text::trim_unicode_space(text::shown_text_clean(*l)));
  // Covers both a label that was not given and one that cleaning left empty.
  if (label.empty()) label = *alias;
  // Filled inside the edit and read after it: the list gets a copy, and this one becomes the
  // answer with its id and time.
  vz::Host made;
  auto added = document_edit(c.state, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
    // The duplicate check sits in the same edit as the insertion, so it looks at the list that is
    // about to be extended. It compares exactly: "Web1" and "web1" are two hosts.
    if (std::ranges::any_of(doc.hosts, [&](const vz::Host& h) { return h.alias == *alias; }))
      return std::unexpected("a host with this alias is already registered");
    // Draws again until no registered host has the id, since the id is the key for the engine
    // clients, the masters and the agents' host_id.
    do {
      made.id = vz::vuvudazid_uuid_v4();
    } while (std::ranges::any_of(doc.hosts, [&](const vz::Host& h) { return h.id == made.id; }));
    made.alias = *alias;
    made.label = label;
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A system clock set before 1970 gives a negative count, which is stored as 0.
    made.created_at = secs < 0 ? 0 : static_cast<int64_t>(secs);
    doc.hosts.push_back(made);
    return {};
  });
  if (!added) return std::unexpected(added.error());
  kit::info("host.added").kv("host_id", made.id);
  return to_value(made);
}

CommandResult host_list(const Call& c) {
  auto& cell = c.state.vuvudazid->document;
  std::vector<vz::Host> hosts;
  {
    // The records are copied under the lock and turned into JSON after it is released, which keeps
    // the hold short.
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    hosts = cell.doc.hosts;
  }
  bj::array out;
  for (const auto& h : hosts) out.push_back(to_value(h));
  return out;
}

// What removal closes once the record is gone: the link, the socket forward
// with its relay, the master. Nothing here fails the command.
void host_teardown(AppState& st, const vz::Host& removed) {
  // The handle is moved out and its entry erased under the lock, then shut down outside it. Later
  // lookups no longer find the client, and other users of the table do not wait for the shutdown.
  engine_link::ClientRef link;
  {
    std::lock_guard lk(st.engine_hosts->mu);
    if (auto it = st.engine_hosts->clients.find(removed.id); it != st.engine_hosts->clients.end()) {
      link = std::move(it->second);
      st.engine_hosts->clients.erase(it);
    }
  }
  if (link) {
    engine_link::engine_link_shutdown(*link);
    // Only a remote endpoint has a socket forward to close. Its two ends are the local socket kept
    // in the endpoint and the remote one worked out from base_root, so both must be read while
    // link is still held.
    if (const auto* ep = std::get_if<engine_link::RemoteEndpoint>(&link->endpoint)) {
      if (auto target = tp::host_target_resolve(removed)) {
        const std::string remote = deploy::remote_layout(ep->base_root).socket;
        (void)tp::host_wsl_forward_close(tp::HostTransport{target->ssh}, removed.id, ep->local_socket, remote);
      }
    }
    // This handle is let go before the master is ended; the client itself lives on if another
    // holder remains.
    link.reset();
  }
  if (st.get<HostState>().masters) tp::transport_master_reap(*st.get<HostState>().masters, removed.id);
  // Any ssh of the host (a probe, a seed run) forms the shared master by
  // itself, without a slot in the table: it is told to exit as well, or it
  // would outlive the host by its persist time.
  if (auto target = tp::host_target_resolve(removed)) tp::transport_master_exit(tp::SshMasterSlot{target->ssh});
}

CommandResult host_remove(const Call& c, HostArgs a) {
  const std::string& id = a.host_id;
  auto removed = document_edit(c.state, [&](vz::Vuvudazid& doc) -> std::expected<vz::Host, std::string> {
    auto it = std::ranges::find_if(doc.hosts, [&](const vz::Host& h) { return h.id == id; });
    bool attached = false;
    // The agents of every project are scanned, because one agent with this host_id is enough to
    // block the removal.
    for (const auto& p : doc.projects)
      for (const auto& a : p.agents) attached = attached || a.host_id == id;
    // Tested before attached, so an unknown id answers "host not found" even when an agent still
    // names it.
    if (it == doc.hosts.end()) return std::unexpected("host not found");
    if (attached) return std::unexpected("host has agents attached to it; remove or reassign them first");
    // Copied before the erase, which invalidates the iterator. The teardown needs the whole record
    // to resolve the ssh target once the document no longer has it.
    vz::Host gone = *it;
    std::erase_if(doc.hosts, [&](const vz::Host& h) { return h.id == id; });
    return gone;
  });
  // A refused or failed edit stops here, so the connections of a host that stays registered are
  // left alone.
  if (!removed) return std::unexpected(removed.error());
  host_teardown(c.state, *removed);
  host_changed_emit(c.state, id, "host.removed_emit_failed");
  kit::info("host.removed").kv("host_id", id);
  return nullptr;
}

CommandResult host_probe(const Call& c, HostArgs a) {
  const std::string& id = a.host_id;
  if (auto bad = host_wsl_ready()) return std::unexpected(*bad);
  tp::host_spawn_timeline_log("host_probe", id);
  const auto began = Clock::now();
  // Works on a copy of the record, so the document is not locked while the host is being asked.
  auto host = host_record_find(c.state, id);
  if (!host) return std::unexpected(host.error());
  auto target = tp::host_target_resolve(*host);
  if (!target) return std::unexpected(target.error());
  auto probe = tp::host_probe_run(tp::HostTransport{target->ssh});
  if (!probe) return std::unexpected(probe.error());
  // The probe leaves these two to the engine side: they are set from the retention lookup and the
  // open link, in the order of the returned pair, and also when the host was not reachable.
  std::tie(probe->history_retention, probe->history_daemon) = host_engine_features(c.state, id);
  // An unreachable host is an answer, not an error: the stored record keeps its earlier findings
  // and the page gets reachable as false.
  if (probe->reachable) {
    tp::ProbeChanges changed;
    auto stored = document_edit(c.state, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
      // The host is looked up again by id, since the list may have changed during the probe. If it
      // was removed meanwhile, no record matches and nothing is written back.
      for (auto& h : doc.hosts)
        if (h.id == id) changed = tp::host_record_apply_probe(h, *probe);
      return {};
    });
    if (!stored) return std::unexpected(stored.error());
    // Other findings are stored without telling the page; only a change reported for muse or codex
    // sends the event.
    if (changed.muse || changed.codex) host_changed_emit(c.state, id, "host.probed_emit_failed");
    if (changed.muse)
      kit::info("host.muse_probe")
          .kv("host_id", id)
          .kv("path", tp::host_path_display(probe->muse_path, probe->home))
          .kv("source", "probe");
    if (changed.codex)
      kit::info("host.codex_probe")
          .kv("host_id", id)
          .kv("path", tp::host_path_display(probe->codex_path, probe->home))
          .kv("source", "probe");
  }
  kit::info("host.probed")
      .kv("host_id", id)
      .kv("reachable", probe->reachable ? "true" : "false")
      .kv("cowfs", probe->cowfs)
      .kv("dur_ms", time::ms_since(began));
  return answer_value(host_probe_answer(*probe));
}

CommandResult host_history_status(const Call& c) {
  std::vector<std::string> ids;
  {
    // Only the ids are taken under the document lock. The feature lookup below locks the client
    // table, and this way the two locks are not held together.
    auto& cell = c.state.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& h : cell.doc.hosts) ids.push_back(h.id);
  }
  std::map<std::string, std::pair<tp::HistoryRetention, tp::HistoryDaemon>> table;
  for (const auto& id : ids) table[id] = host_engine_features(c.state, id);
  std::map<std::string, HostHistoryWords> out;
  for (const auto& [id, words] : table)
    out[id] = HostHistoryWords{std::string(tp::history_retention_word(words.first)),
                               std::string(tp::history_daemon_word(words.second))};
  return answer_value(out);
}

CommandResult host_tailnet_status(const Call& c) {
  tailnet::TailnetStatus s = tailnet::host_tailnet_status_body(host_tailnet_shared(), host_tailnet_app(c.state));
  // The tailnet side renders JSON text, which is parsed back because a command answers with a
  // value.
  return bj::parse(tailnet::tailnet_status_to_json(s));
}

CommandResult host_distro_key(const Call&, DistroKeyArgs a) {
  const bool generate = a.generate;
  auto distro = tp::transport_ssh_distro();
  // Needed before the readiness check, which counts a missing distribution as ready; a key command
  // has nowhere to look without one.
  if (!distro) return std::unexpected(std::string("notWindows"));
  if (auto bad = host_wsl_ready()) return std::unexpected(*bad);
  auto key = tp::host_wsl_key_generate(*distro, generate);
  if (!key) return std::unexpected(key.error());
  return answer_value(DistroKeyAnswer{key->present, key->public_key});
}

// Only what host_add would take as it stands: a pattern ssh reads as one
// word may still hold white space, a ":" or a leading "-".
CommandResult host_ssh_aliases(const Call&) {
  std::vector<std::string> out;
  // The check trims before it judges, so " web1" would pass as "web1"; comparing the result with
  // the entry drops such names.
  for (auto& a : ssh_config::ssh_config_read())
    if (auto ok = host_alias_check(a); ok && *ok == a) out.push_back(a);
  return answer_value(out);
}

}  // namespace

// Returns the trimmed alias, and callers must use that rather than their raw text. "web1" passes,
// while "-v", "a:b" and "my host" are refused; ssh would read a leading "-" as an option.
std::expected<std::string, std::string> host_alias_check(std::string_view raw) {
  std::string_view alias = text::trim_unicode_space(raw);
  if (alias.empty()) return std::unexpected(std::string("host alias cannot be empty"));
  bool bad = alias.front() == '-';
  for (size_t i = 0; !bad && i < alias.size(); ++i) bad = alias[i] == ':' || text::unicode_space_len(alias, i) > 0;
  if (bad) return std::unexpected(std::string(kAliasRefused));
  if (auto unusable = tp::host_alias_unusable(alias)) return std::unexpected(*unusable);
  return std::string(alias);
}

// Hands out a copy, since a reference into the list could not be used once the lock is released.
// The caller's record can therefore be older than the document.
std::expected<vz::Host, std::string> host_record_find(AppState& st, std::string_view host_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
  for (const auto& h : cell.doc.hosts)
    if (h.id == host_id) return h;
  return std::unexpected(std::string("host not found"));
}

// None means ready; otherwise the text is the reason, which callers return as their error. With no
// ssh distribution there is nothing to wait for, so that counts as ready too.
std::optional<std::string> host_wsl_ready() {
  auto distro = tp::transport_ssh_distro();
  if (!distro) return std::nullopt;
  // Asked before the home lookup so that an absent distribution gets its own word instead of a
  // home error. Any other presence answer goes on to that lookup.
  if (distro_presence_probe_capped() == "absent") return std::string("distroMissing");
  if (auto home = tp::host_wsl_home(*distro); !home) return home.error();
  return std::nullopt;
}

// The daemon word has three outcomes: no client, or one whose features are not ready, stays
// unknown; a ready one is supported if it lists "history" and tooOld if not. Retention is looked
// up by host id and does not depend on the link.
std::pair<tp::HistoryRetention, tp::HistoryDaemon> host_engine_features(AppState& st, const std::string& host_id) {
  tp::HistoryDaemon daemon = tp::HistoryDaemon::unknown;
  engine_link::ClientRef link;
  {
    // The handle is copied under the lock, so the client stays alive for the question below even
    // if the host is removed at that moment.
    std::lock_guard lk(st.engine_hosts->mu);
    if (auto it = st.engine_hosts->clients.find(host_id); it != st.engine_hosts->clients.end()) link = it->second;
  }
  if (link) {
    if (auto features = engine_link::engine_link_features_if_ready(*link))
      daemon = std::ranges::find(*features, "history") != features->end() ? tp::HistoryDaemon::supported
                                                                           : tp::HistoryDaemon::tooOld;
  }
  return {harness::history_retention_for(host_id), daemon};
}

// The names are what the page calls, and the returns types describe the answers, so a handler
// whose answer changes shape needs its line here changed too.
void host_commands_install(Dispatcher& d) {
  d.declare("host_add", RunOn::Main, host_add).returns<vz::Host>();
  d.declare("host_list", RunOn::Main, {}, host_list).returns<std::vector<vz::Host>>();
  d.declare("host_remove", RunOn::Main, host_remove).returns<void>();
  // The probe waits on the host for up to 90 s: on the blocking pool, never
  // on an asynchronous worker.
  d.declare("host_probe", RunOn::Async, host_probe, Dispatcher::Body::Blocking).returns<HostProbeAnswer>();
  d.declare("host_history_status", RunOn::Async, {}, host_history_status)
      .returns<std::map<std::string, HostHistoryWords>>();
  d.declare("host_tailnet_status", RunOn::AsyncBlocking, {}, host_tailnet_status, Dispatcher::Body::Blocking)
      .returns<tailnet::TailnetPage>();
  d.declare("host_distro_key", RunOn::AsyncBlocking, host_distro_key, Dispatcher::Body::Blocking)
      .returns<DistroKeyAnswer>();
  d.declare("host_ssh_aliases", RunOn::AsyncBlocking, {}, host_ssh_aliases, Dispatcher::Body::Blocking)
      .returns<std::vector<std::string>>();
  // If the worker's result cannot be collected, the page still gets a list, an empty one, and the
  // failure shows only in the log.
  d.set_join_fallback("host_ssh_aliases", [](std::string_view) {
    kit::warn("ssh_config.read_failed").kv("outcome", "join_error");
    return CommandResult(bj::array{});
  });
}

}  // namespace quorrin::agents
