#include "plugin/hosts/host_terminals.h"

#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/log.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/hosts/host_commands.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/events.h"
#include "plugin/agent_place/pty_emitter.h"
#include "plugin/pty/session.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/terminal.h"
#include "plugin/transport/transport.h"
#include "plugin/agent_place/terminal_sessions.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace tp = quorrin::transport;

namespace {

constexpr std::string_view kHostIdUnusable = "host id cannot name a terminal (letters, digits and - / : _ only)";
constexpr std::string_view kConnectLine = "echo 'Quorrin: connection established. You can continue in the app.'";

// What tells the two kinds apart: the key's prefix, the program run on the
// host and the names of the start's log lines.
struct HostTerminalFlavour {
  std::string_view prefix;
  std::string_view program;
  std::string_view pruned;
  std::string_view started;
  std::string_view concurrent;
};

const HostTerminalFlavour& host_terminal_flavour(HostTerminalKind kind) {
  static const HostTerminalFlavour login{"host-login:", "claude", "host.login_pruned_dead", "host.login_started",
                                         "host.login_concurrent"};
  static const HostTerminalFlavour connect{"host-connect:", kConnectLine, "host.connect_pruned_dead",
                                           "host.connect_started", "host.connect_concurrent"};
  return kind == HostTerminalKind::login ? login : connect;
}

struct HostTerminalArgs {
  std::string host_id;
  uint16_t rows = 0;
  uint16_t cols = 0;
};
constexpr auto json_record(std::type_identity<HostTerminalArgs>) {
  return json::record<HostTerminalArgs>("host terminal", json::field("hostId", &HostTerminalArgs::host_id),
                                        json::field("rows", &HostTerminalArgs::rows),
                                        json::field("cols", &HostTerminalArgs::cols));
}

CommandResult host_terminal_command(const Call& c, const HostTerminalArgs& a, HostTerminalKind kind) {
  auto key = host_terminal_start(c.state, kind, a.host_id, a.rows, a.cols);
  if (!key) return std::unexpected(key.error());
  return bj::value(bj::string(*key));
}

// Whether events named after the id reach the page: the window's event
// socket carries only ASCII letters, digits and "-", "/", ":", "_".
bool host_terminal_id_usable(std::string_view id) {
  return std::ranges::all_of(id, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

}  // namespace

std::string host_terminal_key(HostTerminalKind kind, std::string_view host_id) {
  return std::string(host_terminal_flavour(kind).prefix) + std::string(host_id);
}

std::expected<std::string, std::string> host_terminal_start(AppState& st, HostTerminalKind kind,
                                                            const std::string& host_id, uint16_t rows, uint16_t cols) {
  const auto& f = host_terminal_flavour(kind);
  // A connect first makes sure ssh can run at all (the distribution it runs
  // in), then says where it runs; a sign-in goes straight to its host.
  if (kind == HostTerminalKind::connect) {
    if (auto bad = host_wsl_ready()) return std::unexpected(*bad);
    tp::host_spawn_timeline_log("host_connect", host_id);
  }
  auto host = host_record_find(st, host_id);
  if (!host) return std::unexpected(host.error());
  const std::string key = host_terminal_key(kind, host_id);
  // The terminal's output and end reach the page as events named after the
  // key; an id those names cannot carry would give a terminal nobody sees.
  if (!host_terminal_id_usable(host_id)) return std::unexpected(std::string(kHostIdUnusable));
  // The host's ssh transport as every other host command resolves it (its
  // alias checked, its master's folder made in the distribution).
  auto target = tp::host_target_resolve(*host);
  if (!target) return std::unexpected(target.error());
  const tp::HostTransport t{target->ssh};

  // Two starts of one key never interleave; the sessions mutex is taken
  // only for the two short looks, never across the spawn.
  auto key_lock = chat::agent_session_lock_for(st, key);
  std::lock_guard held(*key_lock);
  {
    auto g = st.get<TerminalSessions>().sessions.lock();
    if (g.poisoned()) return std::unexpected(sessions_poisoned_error());
    if (auto it = g->find(key); it != g->end()) {
      if (it->second->alive->load()) return key;
      g->erase(it);
      kit::info(f.pruned).kv("host_id", host_id);
    }
  }
  tp::PtyCommand cmd = tp::transport_interactive_command(t, {"bash", "-lc", std::string(f.program)});
  platform::PtySpawn spawn{std::move(cmd.program), std::move(cmd.args), std::move(cmd.env_set),
                           std::move(cmd.env_remove), std::nullopt};
  auto s = pty::pty_spawn_raw_session(key, std::move(spawn), rows, cols, page_pty_emitter(st));
  if (!s) return std::unexpected(s.error());
  auto g = st.get<TerminalSessions>().sessions.lock();
  if (g.poisoned()) {
    pty::pty_session_close(**s);
    return std::unexpected(sessions_poisoned_error());
  }
  if (g->contains(key)) {
    // Registered meanwhile by a path that does not take the key's lock:
    // the one in the map wins.
    kit::warn(f.concurrent).kv("host_id", host_id).text("; dropping extra PTY");
    pty::pty_session_close(**s);
    return key;
  }
  g->emplace(key, *s);
  kit::info(f.started).kv("host_id", host_id);
  return key;
}

void host_terminal_commands_install(Dispatcher& d) {
  // Both take locks, may make the socket folder in the distribution and
  // start processes and threads: on the blocking pool.
  d.declare<HostTerminalArgs>(
       "host_login", RunOn::AsyncBlocking,
       [](const Call& c, HostTerminalArgs a) { return host_terminal_command(c, a, HostTerminalKind::login); },
       Dispatcher::Body::Blocking)
      .returns<std::string>();
  d.declare<HostTerminalArgs>(
       "host_connect", RunOn::AsyncBlocking,
       [](const Call& c, HostTerminalArgs a) { return host_terminal_command(c, a, HostTerminalKind::connect); },
       Dispatcher::Body::Blocking)
      .returns<std::string>();
}

}  // namespace quorrin::agents
