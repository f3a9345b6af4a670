/*
 * Gives the engine link what it needs from the app: settings, the token, a running local engine,
 * document lookups and a way to send events to the page. A connection cycle calls
 * local_engine_ensure, which checks who holds the port, starts the engine if needed and returns
 * the endpoint with the token. The services hold the app state only weakly, so methods that use it
 * lock it first and give an empty answer once it is gone. engine_link_start keeps the services
 * alive for the threads that use them by reference.
 */
#include "plugin/core/link_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/crypto/crypto.h"
#include "kit/env.h"
#include "kit/log.h"
#include "plugin/gui/send_outcome.h"
#include "platform/process.h"
#include "plugin/core/app_state.h"
#include "plugin/core/events.h"
#include "plugin/core/owner_lease.h"
#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/port_owner.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/token.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/tillerd_io/writers.h"
#include "plugin/vuvudazid/access.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace el = engine_link;
namespace vz = quorrin::vuvudazid;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Accepts plain decimal ports from 1 to 65535 with spaces or tabs around them. " 3044 " gives
// 3044, while "0", "+80" and "70000" give nothing. The limit of five characters keeps the sum at
// 99999 or less, so it cannot overflow.
std::optional<uint16_t> port_parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.empty() || t.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The cast to unsigned char matters: std::isspace is undefined for negative char values, which
// non-ASCII bytes can produce.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

el::CycleFailure failure(std::string reason, std::string text, std::optional<std::string> cause = std::nullopt) {
  return el::CycleFailure{std::move(reason), el::LinkError(std::move(text), std::move(cause))};
}

// Waits at most 1500 ms as the request's limit and takes only status 200 as an answer; a refused
// connection and an error status look the same to callers.
bool health_answers(uint16_t port) {
  auto reply = el::engine_link_http_get(el::LocalEndpoint{port}, "/health", 1500ms);
  return reply && reply->status == 200;
}

// The document under its mutex, or nothing when a failed holder poisoned it.
template <class F>
auto with_doc(AppState& st, F&& fn) -> decltype(fn(std::declval<const vz::Vuvudazid&>())) {
  // fn runs while the mutex is held, so it must be short and must not lock the document again. A
  // poisoned document gives the default value of fn's return type, which callers cannot tell from
  // "not found".
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return {};
  return fn(cell.doc);
}

}  // namespace

// XDG_DATA_HOME comes first, trimmed and without trailing slashes: "/srv/data/" gives
// "/srv/data/quorrin/engines/channels". If nothing is left of it, HOME with "/.local/share" is
// used, and without HOME there is no folder.
std::optional<std::filesystem::path> engine_flavor_dir(std::optional<std::string> home,
                                                       std::optional<std::string> xdg_data_home) {
  std::string base;
  if (xdg_data_home) {
    std::string_view x = trim(*xdg_data_home);
    while (!x.empty() && x.back() == '/') x.remove_suffix(1);
    base = std::string(x);
  }
  if (base.empty()) {
    if (!home || home->empty()) return std::nullopt;
    std::string h = *home;
    while (!h.empty() && h.back() == '/') h.pop_back();
    base = h + "/.local/share";
  }
  return std::filesystem::path(base) / "quorrin" / "engines" / "channels";
}

// Unset or malformed port variables do not fail: the main port keeps its default and the other
// port is derived from it.
LinkSettings LinkSettings::from_env(const platform::Environment& env, const std::optional<std::filesystem::path>& exe) {
  LinkSettings s;
  if (auto p = port_parse(kit::kit_env_var(env, "TILLERD_PORT"))) s.port = *p;
  if (auto p = port_parse(kit::kit_env_var(env, "TILLERD_OTHER_PORT"))) {
    s.other_port = *p;
  } else {
    // The two known ports point at each other, so 3044 gives 3045 and the reverse. With any other
    // main port, such as 4000, there is no other port unless it was set, and 0 stands for none.
    s.other_port = s.port == 3044 ? 3045 : s.port == 3045 ? 3044 : 0;
  }
  // A port cannot be its own peer, or the probe would find this PC's engine and attach to it a
  // second time.
  if (s.other_port == s.port) s.other_port = 0;
  // An explicit path wins over the binary beside the app's executable. With neither, the path
  // stays unset and engine_start reports noBinary.
  if (auto bin = kit::kit_env_var_os(env, "TILLERD_BIN"); bin && !bin->empty()) {
    s.engine_binary = std::filesystem::path(*bin);
  } else if (exe) {
    s.engine_binary = exe->parent_path() / "tillerd";
  }
  s.engine_dir = engine_flavor_dir(env.get("HOME"), env.get("XDG_DATA_HOME"));
  // The supervision's two slots are this PC's port and its other one.
  s.connector.io.supervision.slot_ports[0] = s.port;
  // Both slots are filled only after the ports are final, so the supervision sees the same values
  // as the rest of the settings.
  s.connector.io.supervision.slot_ports[1] = s.other_port;
  return s;
}

AppLinkServices::AppLinkServices(std::weak_ptr<AppState> state, std::shared_ptr<vz::AppEvents> events,
                                 LinkSettings settings)
    : state_(std::move(state)), events_(std::move(events)), settings_(std::move(settings)) {}

// The store tasks work with this object's store, so they are told to stop before the members go.
AppLinkServices::~AppLinkServices() { el::store_tasks_stop_all(*store_); }

// Empty when the state is gone or the private folder is unavailable; callers then report that the
// folder could not be created.
std::optional<std::filesystem::path> AppLinkServices::token_path() {
  auto st = state_.lock();
  if (!st || !st->folders) return std::nullopt;
  auto dir = st->folders->private_dir("agents");
  if (!dir) return std::nullopt;
  return *dir / "tillerd-token";
}

std::expected<std::string, el::LinkError> AppLinkServices::engine_token() {
  auto path = token_path();
  if (!path) return std::unexpected(el::LinkError("create app private dir"));
  return el::engine_link_token_read_file(*path);
}

namespace {

// Writes a fresh token where none is; an existing file is left to the reader.
std::optional<std::string> token_create(const std::filesystem::path& path) {
  // O_EXCL makes creation and the existence check one step, so two processes cannot both write a
  // token. Mode 0600 keeps other users out, and O_NOFOLLOW refuses a symlink at this path. EEXIST
  // returns no error, because a token is already there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? std::nullopt : std::optional<std::string>(std::strerror(errno));
  uint8_t raw[32];
  crypto::random_bytes(raw);
  // 32 random bytes become 64 lowercase hex characters.
  std::string token = crypto::hex_lower(std::span<const uint8_t>(raw));
  std::optional<std::string> err;
  size_t off = 0;
  // write may take only part of the data, so the loop continues from off. An interrupted call is
  // retried, and a write of zero bytes is reported as EIO because errno is not set then.
  while (off < token.size()) {
    ssize_t n = ::write(fd, token.data() + off, token.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = std::strerror(n < 0 ? errno : EIO);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = std::strerror(errno);
  ::close(fd);
  // A partial file must not stay: the next call would get EEXIST and take the cut-off token for a
  // complete one.
  if (err) ::unlink(path.c_str());
  return err;
}

}  // namespace

// Launches the engine on the configured port and waits until it answers /health. Success means it
// has answered; an error does not always mean that no process runs, since a slow engine is left
// running after the wait.
std::expected<void, el::CycleFailure> AppLinkServices::engine_start(const std::filesystem::path& token_file) {
  const auto& bin = settings_.engine_binary;
  std::error_code ec;
  if (!bin || !std::filesystem::is_regular_file(*bin, ec) || ::access(bin->c_str(), X_OK) != 0) {
    return std::unexpected(failure("noBinary", "no engine executable", bin ? bin->string() : std::string("unset")));
  }
  if (!settings_.engine_dir) return std::unexpected(failure("launchFailed", "engine folder unresolved", "HOME is not set"));
  const auto& dir = *settings_.engine_dir;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(failure("launchFailed", "create engine folder", ec.message()));
  // The token file must exist before the launch, because the engine is given only its path.
  if (auto err = token_create(token_file)) return std::unexpected(failure("launchFailed", "write tillerd token file", *err));
  // Owner claims give the engine its children ledger: an engine killed
  // outright leaves harnesses behind, and the next one started here sweeps
  // them before it serves.
  platform::Command cmd{*bin,
                        {"serve", "--port", std::to_string(settings_.port), "--engine-dir", dir.string(), "--owner-claims"}};
  // The token itself is not put in the environment; the engine gets the file's path instead.
  cmd.env = {{"QUORRIN_TILLERD_TOKEN_FILE", token_file.string()},
             {"QUORRIN_TILLERD_TOKEN", std::nullopt},
             {"QUORRIN_TILLERD_FLAVOR", "channels"},
             // The history index lives in the engine's own folder.
             {"QUORRIN_TILLERD_CACHE_DIR", (dir / "cache").string()}};
  cmd.cwd = dir;
  // Output and errors share one log, opened for appending so that earlier runs stay readable. The
  // app's own descriptor is closed after the spawn.
  int out = ::open((dir / "tillerd-out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(failure("launchFailed", "open engine output", std::strerror(errno)));
  auto child = platform::Child::spawn(cmd, platform::Stdio::null(), platform::Stdio::from_fd(out),
                                      platform::Stdio::from_fd(out));
  ::close(out);
  if (!child) return std::unexpected(failure("launchFailed", "start the engine", child.error().message()));
  kit::info("tillerd.launched").kv("port", settings_.port).kv("pid", child->pid());
  // Health is asked before the exit check, so an engine that already serves is accepted at once.
  // An engine that exits early ends the wait with its code instead of using up start_wait.
  for (auto until = Clock::now() + settings_.start_wait; Clock::now() < until;) {
    if (health_answers(settings_.port)) return {};
    auto done = child->try_wait();
    if (done && *done) {
      return std::unexpected(failure("launchFailed", "the engine exited", "code " + std::to_string(**done)));
    }
    std::this_thread::sleep_for(100ms);
  }
  // Still starting: it keeps running, and the next cycle finds it.
  return std::unexpected(failure("notAnswering", "the engine did not answer /health",
                                 std::to_string(settings_.start_wait.count()) + " ms"));
}

// The flag is set before the work and stays set even when the replacement fails, so repeated
// cycles against a taken port do not replace the token again. local_engine_ensure clears it once
// the port is held by an engine of this user.
void AppLinkServices::token_replace(const std::filesystem::path& path) {
  if (token_replaced_.exchange(true)) return;
  if (::unlink(path.c_str()) != 0) {
    if (errno != ENOENT) kit::warn("tillerd.token_replace").kv("outcome", "failed").kv("err", std::strerror(errno));
    return;  // no token yet: nothing could have been handed over
  }
  if (auto err = token_create(path)) {
    kit::warn("tillerd.token_replace").kv("outcome", "failed").kv("err", *err);
    return;
  }
  kit::warn("tillerd.token_replace").kv("outcome", "replaced").kv("reason", "portTaken");
}

std::expected<el::EngineSite, el::CycleFailure> AppLinkServices::local_engine_ensure(el::EngineClient&) {
  // One caller at a time goes through the check and the start, so two cycles cannot both find the
  // port free and launch an engine each.
  std::lock_guard g(start_mu_);
  // The text this PC's engine writes into the lease files it holds for the
  // app: a lease it holds is this app's, not another instance's.
  if (auto st = state_.lock(); st && settings_.engine_dir) {
    // A folder path ending in a slash has an empty filename, so "/x/channels/" steps up to
    // "/x/channels" and the label reads "Quorrin engine (channels)".
    auto dir = settings_.engine_dir->lexically_normal();
    if (dir.filename().empty()) dir = dir.parent_path();
    *st->engine_holder_label.lock() = "Quorrin engine (" + dir.filename().string() + ")";
  }
  auto path = token_path();
  if (!path) return std::unexpected(failure("launchFailed", "create app private dir"));
  // Nothing is sent to the port, and no engine started on it, while another
  // user's program holds it. Whatever reached the port before this check
  // (an earlier build, a script, a store command) may have carried the
  // token, so the token is replaced, once while the port stays taken.
  el::PortOwner owner = el::engine_link_port_owner(settings_.port, settings_.connector.connect);
  if (owner.listening && owner.check.owner == el::PeerOwner::foreign) {
    kit::warn("tillerd.port_taken").kv("port", settings_.port).kv("detail", owner.check.detail);
    token_replace(*path);
    return std::unexpected(failure(std::string(el::kPortTaken), std::string(el::kPortTaken), owner.check.detail));
  }
  // An owner that cannot be determined stops the cycle as well, but the token is kept, because
  // nothing shows that another user holds the port.
  if (owner.listening && owner.check.owner == el::PeerOwner::unknown) {
    return std::unexpected(failure("notAnswering", "check the engine port's owner", owner.check.detail));
  }
  // The port is back with this user, so a later takeover may replace the token again.
  if (owner.listening) token_replaced_.store(false);
  // A listener that passed the owner check but does not answer /health also leads to a start.
  if (!owner.listening || !health_answers(settings_.port)) {
    if (auto started = engine_start(*path); !started) return std::unexpected(started.error());
  }
  // The token is read only now, because engine_start may have just created the file.
  auto token = el::engine_link_token_read_file(*path);
  if (!token) return std::unexpected(el::CycleFailure{el::engine_token_error_text(token.error()), token.error()});
  return el::EngineSite{el::LocalEndpoint{settings_.port}, std::move(*token)};
}

// Fails every time, so a link to a host never gets an engine site from these services.
std::expected<el::EngineSite, el::CycleFailure> AppLinkServices::remote_engine_ensure(el::EngineClient&,
                                                                                      const el::RemoteEndpoint&) {
  return std::unexpected(failure("launchFailed", "host engines are not deployed by this build"));
}

std::expected<int, std::string> AppLinkServices::relay_connect(const el::RemoteEndpoint&) {
  return std::unexpected(std::string("no forward for this host"));
}

// The build id is computed from the binary that would be launched, so it stays unset when no
// binary is configured.
el::BundledFacts AppLinkServices::bundled_local() {
  el::BundledFacts f;
  if (settings_.engine_binary) f.computed_build_id = el::engine_binary_build_id(settings_.engine_binary->string());
  f.build_number = tillerd_io::codec_app_build_number();
  return f;
}

std::optional<std::string> AppLinkServices::remote_app_build_id(std::string_view) { return std::nullopt; }

// Looks for another engine on the other port and attaches it as a peer of this PC's client. It
// does nothing for other clients, without another port, or once the state is gone.
void AppLinkServices::engine_probe(el::EngineClient& c) {
  const uint16_t port = settings_.other_port;
  auto st = state_.lock();
  if (!st || port == 0 || &c != st->engine.get()) return;
  bool known = false;
  // A peer already attached to this port must not be added again, or two threads would serve the
  // same engine.
  for (const auto& p : el::engine_link_peer_clients(c)) known = known || p->port.copy() == port;
  if (known) return;
  auto probe = el::engine_link_health(port);
  if (!probe.health || !probe.health->is_object()) {
    // Nothing usable answers there now, so the skip message may be logged again for the next
    // engine that appears.
    peer_skipped_.store(false);
    return;
  }
  const auto* flavor = probe.health->get_object().if_contains("flavor");
  if (!flavor || !flavor->is_string() ||
      tillerd_io::engine_channel_classify(std::string(flavor->get_string())) != tillerd_io::ChannelClass::Release) {
    // Said once while the same engine stays there, not every few seconds.
    if (!peer_skipped_.exchange(true)) kit::info("tillerd.peer_skipped").kv("port", port).kv("reason", "notForeign");
    return;
  }
  auto peer = std::make_shared<el::EngineClient>(el::LocalEndpoint{port});
  peer->role.store(el::ClientRole::Peer);
  peer->port.set(port);
  el::ClientRef owner = st->engine;
  // The peer is listed before its thread starts, so a later probe sees the port as taken; the
  // catch below removes it again if no thread could be created.
  owner->peer_clients.with([&](auto& l) { l.push_back(peer); });
  try {
    // The thread is detached and uses this object by reference, so the services must outlive it.
    // It holds shared references to the owner and the peer itself.
    std::thread([this, owner, peer, port] {
      el::detail::set_thread_name("vuvudazid-tillerd-peer-" + std::to_string(port));
      el::PeerTimings t;
      t.connect = settings_.connector.connect;
      t.io = settings_.connector.io;
      el::engine_peer_link_run(*this, owner, peer, port, t);
    }).detach();
    kit::info("tillerd.peer_attached").kv("port", port);
  } catch (const std::system_error& e) {
    owner->peer_clients.with([&](auto& l) { std::erase(l, peer); });
    kit::warn("tillerd.peer_spawn_failed").kv("port", port).kv("err", e.what());
  }
}

void AppLinkServices::store_redecide() {
  // The store backend is not part of this build: the file stays in force.
  kit::kit_warn_unsupported_once("store_redecide_spawn");
}

void AppLinkServices::store_handoff_spawn(const el::ClientRef& c, const std::string& token) {
  // Only a host's link hands off its store (none for this PC's client).
  el::engine_store_handoff_spawn(*this, store_, c, token);
}

void AppLinkServices::status_changed(el::EngineClient&, const el::EngineStatus&) {}

std::optional<std::string> AppLinkServices::wsl_ready() {
  // ssh runs on this machine itself: there is no distribution to be missing.
  return std::nullopt;
}
std::optional<std::string> AppLinkServices::ssh_distro() { return std::nullopt; }
std::expected<std::string, std::string> AppLinkServices::wsl_home(std::string_view) {
  return std::unexpected(std::string("distroMissing"));
}
std::optional<std::string> AppLinkServices::wsl_mkdir_private(std::string_view, std::string_view) {
  return std::string("distroMissing");
}

// Copies the needed fields out under the mutex, so the caller holds no reference into the
// document. An unknown host and a poisoned document both give nothing.
std::optional<el::HostRecord> AppLinkServices::host_record(std::string_view host_id) {
  auto st = state_.lock();
  if (!st) return std::nullopt;
  return with_doc(*st, [&](const vz::Vuvudazid& d) -> std::optional<el::HostRecord> {
    for (const auto& h : d.hosts) {
      if (h.id != host_id) continue;
      el::HostRecord r;
      r.id = h.id;
      r.alias = h.alias;
      if (h.remote_base_root) r.remote_base_root = h.remote_base_root->string();
      r.flag = h.provisioned;
      return r;
    }
    return std::nullopt;
  });
}

// An agent without a host id lives on this PC. An unknown agent gives the default AgentHome, as
// does a poisoned document or a state that is gone.
el::AgentHome AppLinkServices::agent_home(std::string_view agent_id) {
  auto st = state_.lock();
  if (!st) return {};
  return with_doc(*st, [&](const vz::Vuvudazid& d) -> el::AgentHome {
    for (const auto& p : d.projects)
      for (const auto& a : p.agents) {
        if (a.id != agent_id) continue;
        if (!a.host_id) return el::AgentHome{el::AgentHome::local, {}};
        return el::AgentHome{el::AgentHome::host, *a.host_id};
      }
    return el::AgentHome{};
  });
}

// Sends an engine message to the page under a name made per agent, such as "gui:event:a1". A
// message that cannot be encoded or named is logged and dropped, and the caller gets no error.
void AppLinkServices::gui_forward(std::string_view agent_id, const protocol::ServerMsg& msg) {
  if (!events_) return;
  std::string name = "gui:event:" + std::string(agent_id);
  std::string text;
  if (auto w = tillerd_io::codec_server_msg_to_json(msg, text); !w) {
    kit::warn("gui.event_forward").kv("agent", agent_id).kv("outcome", "encodeFailed");
    return;
  }
  // The agent id becomes part of the event name, so the name is checked before it is used.
  if (!event_name_valid(name)) {
    kit::warn("gui.event_forward").kv("agent", agent_id).kv("outcome", "badName");
    return;
  }
  if (auto r = events_->emit(name, text); !r) kit::warn("gui.event_forward").kv("agent", agent_id).kv("err", r.error());
}

// Tells the page first and saves second, so a failed emit does not stop the record and a failed
// save does not hold back the event.
void AppLinkServices::gui_session(std::string_view agent_id, std::string_view session_id, bool record) {
  bj::object p{{"agentId", bj::string_view(agent_id.data(), agent_id.size())},
               {"sessionId", bj::string_view(session_id.data(), session_id.size())}};
  if (auto r = emit(std::string_view("gui:session"), p); !r)
    kit::warn("gui.session_emit_failed").kv("agent", agent_id).kv("err", r.error());
  if (!record) return;
  // The agent's new session is kept in its record.
  auto st = state_.lock();
  if (!st) return;
  auto ctx = st->vuvudazid_context();
  auto access = vz::vuvudazid_locate(ctx);
  if (!access) {
    kit::warn("gui.session_persist_failed").kv("agent", agent_id).kv("err", access.error().message);
    return;
  }
  bool found = false;
  // Declared outside the block so that the outcome is logged after the locked edit has ended.
  std::optional<std::string> err;
  {
    auto edit = access->read_locked();
    if (!edit) {
      kit::warn("gui.session_persist_failed").kv("agent", agent_id).kv("err", edit.error().message);
      return;
    }
    // Only a session id that differs is written, so a repeated report of the same session causes
    // no commit.
    for (auto& p2 : edit->document().projects)
      for (auto& a : p2.agents)
        if (a.id == agent_id && a.claude_session_id != session_id) {
          a.claude_session_id = std::string(session_id);
          found = true;
        }
    if (found) {
      if (auto r = vz::vuvudazid_commit(*edit); !r) err = r.error().message;
    }
  }
  // An unknown agent and an unchanged session both end here without a log line.
  if (!found) return;
  (void)access->read();
  if (err) kit::warn("gui.session_persist_failed").kv("agent", agent_id).kv("err", *err);
  else kit::info("gui.session_recorded").kv("agent", agent_id).kv("session", session_id);
}

void AppLinkServices::owner_lease_child_gone(std::string_view agent_id) {
  if (auto st = state_.lock()) (void)agent_owner_lease_child_gone(*st, agent_id);
}

void AppLinkServices::gui_engine_warn(std::string_view text) { kit::warn("tillerd." + std::string(text)); }

void AppLinkServices::gui_send_outcome(el::EngineClient& c, std::string_view agent_id, std::string_view message_id,
                                       bool accepted) {
  if (auto st = state_.lock()) gui::gui_send_outcome_follow(st, c, agent_id, message_id, accepted);
}

// Without an event sink this is an error, so callers can log it; gui_forward, in contrast, returns
// silently in that case.
std::expected<void, std::string> AppLinkServices::emit(std::string_view name, const bj::value& payload) {
  if (!events_) return std::unexpected(std::string("no page to tell"));
  return emit_event(*events_, name, payload);
}

el::ClientRef AppLinkServices::local_client() {
  auto st = state_.lock();
  return st ? st->engine : nullptr;
}

// Returns a copy of the references taken under the mutex, so callers can work through the list
// without holding it and the clients stay alive meanwhile.
std::vector<el::ClientRef> AppLinkServices::host_clients() {
  std::vector<el::ClientRef> out;
  auto st = state_.lock();
  if (!st) return out;
  std::lock_guard g(st->engine_hosts->mu);
  for (const auto& [_, c] : st->engine_hosts->clients) out.push_back(c);
  return out;
}

void engine_link_serves_install(AppState& st) {
  // The function captures the state by reference and is stored in that same state, so it must not
  // be copied out and called after the state is gone. It asks this PC's engine first, then its
  // peers, then the hosts.
  st.engine_link_serves = [&st](std::string_view agent) {
    if (el::engine_link_has_agent(*st.engine, agent) || el::engine_link_find_peer_owner(*st.engine, agent)) return true;
    std::vector<el::ClientRef> hosts;
    {
      // The host list is copied so that the clients are asked without holding the hosts' mutex,
      // which avoids nesting it with locks taken inside the link.
      std::lock_guard g(st.engine_hosts->mu);
      for (const auto& [_, c] : st.engine_hosts->clients) hosts.push_back(c);
    }
    for (const auto& c : hosts)
      if (el::engine_link_has_agent(*c, agent)) return true;
    return false;
  };
}

void engine_link_start(AppState& st) {
  // An unset service or another implementation gives null here, and no connection is started.
  auto svc = std::dynamic_pointer_cast<AppLinkServices>(st.link_services);
  if (!svc) return;
  // The link's threads hold the services by reference for the rest of the
  // process; they see the state go (and the client stopped) through their
  // weak reference to it.
  static std::mutex mu;
  static std::vector<std::shared_ptr<AppLinkServices>> kept;
  {
    std::lock_guard g(mu);
    // The list is static and nothing is removed from it, so each call keeps its services until the
    // process ends. They are added before the spawn, so the new threads find them already held.
    kept.push_back(svc);
  }
  el::engine_link_spawn_connection(*svc, st.engine, svc->settings().connector);
}

}  // namespace quorrin::agents
