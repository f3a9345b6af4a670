/*
 * Serves as the engine link's way into the app: it finds or starts the engines, hands out their
 * endpoints and tokens, and passes what the link reports on to the page and the chat routes.
 * Settings from the environment fix ports, channel and build, and the ensure methods work from
 * them. The app state is held weakly and locked per call, so calls that need it answer with an
 * empty or default result once it is gone. Host records are copied out of the document under its
 * mutex, and slow work runs on the copies. Detached threads use these services, which
 * engine_link_start therefore keeps.
 */
#include "plugin/engines/link_services.h"

#include "plugin/kernel/notify_hook.h"

#include "plugin/store/decide.h"
#include "base/log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/text/ascii.h"
#include "base/text/digits.h"
#include "kit/dirs.h"
#include "plugin/harness/history_retention.h"
#include "kit/env.h"
#include "kit/log.h"
#include "plugin/agent_place/send_outcome.h"
#include "platform/process.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/events.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/port_owner.h"
#include "plugin/engine_link/local_site.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/subscriptions.h"
#include "plugin/engine_link/token.h"
#include "plugin/engine_link/upkeep.h"
#include "plugin/engines/engine_remote.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/tmux_control.h"
#include "kit/subprocess.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/transport/wsl_relay.h"
#include "plugin/store/handoff.h"
#include "plugin/store/slot.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/tillerd_io/writers.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/engines/engines_state.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace el = engine_link;
namespace vz = quorrin::vuvudazid;
using namespace std::chrono_literals;

namespace {

// Takes a port from 1 to 65535 with spaces or tabs around it: " 3025 " gives 3025, while "0",
// "70000" and a missing value give nothing.
std::optional<uint16_t> port_parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // 65535 has five digits, so longer text is refused before it is read, leading zeros included:
  // "003025" gives no port.
  if (t.size() > 5) return std::nullopt;
  auto v = text::digits_value(t, 65535);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

el::CycleFailure failure(std::string reason, std::string text, std::optional<std::string> cause = std::nullopt) {
  return el::CycleFailure{std::move(reason), el::link_error(std::move(text), std::move(cause))};
}

// The document under its mutex, or nothing when a failed holder poisoned it.
template <class F>
auto with_doc(AppState& st, F&& fn) -> decltype(fn(std::declval<const vz::Vuvudazid&>())) {
  // Whatever `fn` returns must be a copy: a pointer or reference into the document would be used
  // after the lock is released. A poisoned cell gives the return type's empty value, such as no
  // host or a default AgentHome.
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return {};
  return fn(cell.doc);
}

}  // namespace

// Test values that do not parse are ignored and leave the default in place, so a bad variable does
// not fail the call. Order matters near the end: the supervision slots are filled from ports that
// the lines before may have replaced.
LinkSettings LinkSettings::from_env(const platform::Environment& env, const std::optional<std::filesystem::path>& exe) {
  LinkSettings s;
  auto& e = s.ensure;
  if (auto v = kit::kit_env_var(env, "TEST_ENGINE_PORTS")) {
    std::string_view t = *v;
    size_t comma = t.find(',');
    auto first = port_parse(std::string(t.substr(0, comma)));
    auto second = comma == std::string_view::npos ? std::nullopt : port_parse(std::string(t.substr(comma + 1)));
    // "3101,3102" replaces both ports; "3101", "3101,3101" and "3101,x" replace neither, so the
    // pair is never half changed.
    if (first && second && *first != *second) {
      e.ports[0] = *first;
      e.ports[1] = *second;
    }
  }
  if (auto v = kit::kit_env_var(env, "TEST_CHANNEL"); v && !text::trim_ascii(*v).empty())
    e.channel_word = std::string(text::trim_ascii(*v));
  e.build_number = tillerd_io::codec_app_build_number();
  if (auto v = kit::kit_env_var(env, "TEST_BUILD_NUMBER")) {
    if (uint64_t n = tillerd_io::detail::build_number_of(*v)) e.build_number = n;
  }
  e.port_base = el::engine_port_base(kit::kit_env_var(env, "PORT_BASE"));
  if (auto v = kit::kit_env_var(env, "TEST_ENGINE_READY_WAIT_MS")) {
    // Accepts 1 to 599999 ms; 0 or anything from ten minutes up keeps the built-in wait.
    if (uint64_t n = tillerd_io::detail::build_number_of(*v); n > 0 && n < 600000)
      e.health_wait = std::chrono::milliseconds(n);
  }
  if (exe) {
    e.resource_dir = exe->parent_path();
    e.exe_dir = exe->parent_path();
  }
  if (auto p = port_parse(kit::kit_env_var(env, "TEST_ENGINE_ATTACH"))) {
    // The token file is looked up only along with a valid attach port; a port without a file makes
    // local_engine_ensure fail with "launchFailed" once the engine has answered.
    s.attach_port = *p;
    if (auto f = kit::kit_env_var_os(env, "TEST_ENGINE_TOKEN_FILE"); f && !f->empty())
      s.attach_token_file = std::filesystem::path(*f);
  }
  // The supervision's two slots are this PC's two engine ports.
  s.connector.io.supervision.slot_ports[0] = s.attach_port.value_or(e.ports[0]);
  // Slot 0 follows the attach port where one is set, slot 1 does not: attaching to 3101 changes
  // the first slot only.
  s.connector.io.supervision.slot_ports[1] = e.ports[1];
  return s;
}

// The state is kept as a weak pointer because AppState owns these services through link_services;
// a strong one would keep both alive for ever.
AppLinkServices::AppLinkServices(std::weak_ptr<AppState> state, std::shared_ptr<vz::AppEvents> events,
                                 LinkSettings settings, ChatEventRoutes chat)
    : state_(std::move(state)), events_(std::move(events)), settings_(std::move(settings)), chat_(std::move(chat)) {
  if (auto st = state_.lock()) {
    const auto& e = settings_.ensure;
    auto& es = st->get<EnginesState>();
    es.engine_bundle = EngineBundleSource{e.resource_dir, e.exe_dir, e.build_number};
    // Shared rather than copied, so that the link's engine starts and the rest of the engines room
    // see the same deploy records and the same running removals.
    room_deploy_ = es.deploy;
    room_keeper_ = es.keeper;
  } else {
    // No app state to share them with: this link's alone.
    room_deploy_ = std::make_shared<deploy::DeployState>();
    room_keeper_ = std::make_shared<keeper::KeeperRecords>(std::make_shared<keeper::RemovalGate>());
  }
  // The inventory finds this PC's engine sessions on the app's own tmux
  // server in the distribution, where the engine launch makes them.
  el::engine_inventory_sessions_set([] {
    // The callback captures nothing, so it stays usable after this object is gone. A command that
    // fails or exits non-zero gives no names; tmux does that too when no server is running.
    std::vector<std::string> names;
    auto cmd = transport::transport_tmux_command(transport::Wsl{transport::distro_name()},
                                                 {"-L", "quorrin", "list-sessions", "-F", "#{session_name}"});
    kit::SubprocessOptions o{std::chrono::seconds(2), std::chrono::seconds(1), 8u << 20, 8u << 20, false, false};
    auto run = kit::subprocess_run(cmd, std::nullopt, o);
    if (!run || run->exit_code != 0) return names;
    std::string_view rest = run->out.bytes;
    // Splits at newlines without a trailing empty name: lines a and b, each ended by a newline,
    // give two names. A last line without a newline is still taken, as substr to npos reaches the
    // end.
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      names.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return names;
  });
}

AppLinkServices::~AppLinkServices() { el::store_tasks_stop_all(*store_); }

// Reads the token recorded for the local site and starts nothing: until an ensure has recorded
// one, the answer is "noToken".
std::expected<std::string, Failure> AppLinkServices::engine_token() {
  if (auto site = el::engine_local_site(*room_deploy_->site)) return site->token;
  return std::unexpected(el::link_error("noToken"));
}

std::expected<el::EngineSite, el::CycleFailure> AppLinkServices::local_engine_ensure(el::EngineClient&) {
  // One start at a time: a second cycle waits here instead of installing or launching beside the
  // first.
  std::lock_guard g(start_mu_);
  // The text this PC's engine writes into the lease files it holds for the
  // app (its folder's last name is the flavour's family): a lease it holds
  // is this app's, not another instance's.
  if (auto st = state_.lock()) {
    deploy::Flavor fl = deploy::flavor_of(settings_.ensure.channel_word, settings_.ensure.port_base);
    *st->get<PlaceState>().engine_holder_label.lock() = "Quorrin engine (" + fl.family + ")";
  }
  std::expected<el::EngineSite, el::CycleFailure> site;
  if (settings_.attach_port) {
    // A test's own engine: nothing is installed or started. The shipped
    // executable is still the one the link compares the engine with.
    const uint16_t port = *settings_.attach_port;
    const auto& e = settings_.ensure;
    if (auto exe = deploy::engine_bundled_path(e.resource_dir, e.exe_dir, deploy::kEngineTriple))
      deploy::last_bundled_engine_path_set(*deploy_, *exe);
    deploy::Flavor f = deploy::flavor_of(settings_.ensure.channel_word, settings_.ensure.port_base);
    // Only an engine that answers with this flavour's health word is attached to; anything else on
    // the port ends the cycle before the token file is read.
    if (el::engine_health_probe_port(port, f.health_word).kind != el::HealthProbeOutcome::Ours)
      return std::unexpected(failure("notAnswering", "no engine of this app answers on port " + std::to_string(port)));
    if (!settings_.attach_token_file) return std::unexpected(failure("launchFailed", "no engine token file named"));
    auto token = el::engine_link_token_read_file(*settings_.attach_token_file);
    if (!token) return std::unexpected(el::CycleFailure{el::engine_token_error_text(token.error()), token.error()});
    // Recorded from a copy first, since the next line moves the token out.
    el::engine_local_site_set(*room_deploy_->site, {port, *token});
    site = el::EngineSite{el::LocalEndpoint{port}, std::move(*token)};
  } else {
    site = deploy::engine_start_wsl(*deploy_, *room_deploy_, room_keeper_, settings_.ensure);
    if (!site) return site;
  }
  // The token never goes to a listener of another user that took the port.
  const uint16_t port = std::get<el::LocalEndpoint>(site->endpoint).port;
  el::PortOwner owner = el::engine_link_port_owner(port, settings_.connector.connect);
  if (owner.listening && owner.check.owner == el::PeerOwner::foreign)
    return std::unexpected(failure(std::string(el::kPortTaken), std::string(el::kPortTaken), owner.check.detail));
  return site;
}

// Returns a copy, so that ssh and ensure work can go on for as long as it needs without holding
// the document's mutex.
std::optional<vz::Host> AppLinkServices::host_full_record(std::string_view host_id) {
  auto st = state_.lock();
  if (!st) return std::nullopt;
  return with_doc(*st, [&](const vz::Vuvudazid& d) -> std::optional<vz::Host> {
    for (const auto& h : d.hosts)
      if (h.id == host_id) return h;
    return std::nullopt;
  });
}

std::optional<std::filesystem::path> AppLinkServices::shipped_engine_for(std::string_view triple) const {
  const auto& e = settings_.ensure;
  return deploy::engine_bundled_path(e.resource_dir, e.exe_dir, triple);
}

// The order is fixed by what each step yields: the record gives the transport, the transport lets
// the ensure run, and the ensure returns the socket path that the forward leads to. A failure at
// any step but the settings one ends the cycle.
std::expected<el::EngineSite, el::CycleFailure> AppLinkServices::remote_engine_ensure(el::EngineClient&,
                                                                                      const el::RemoteEndpoint& ep) {
  // A record gone or a transport that cannot be resolved fails the cycle
  // before the ensure begins: only the cycle's own line tells of it.
  auto host = host_full_record(ep.host_id);
  if (!host) return std::unexpected(failure("launchFailed", "the host's record is gone"));
  auto target = transport::host_target_resolve(*host);
  if (!target) return std::unexpected(failure("launchFailed", "the host's transport", target.error()));
  deploy::RemoteEnsureInput in;
  // `in` points at this frame's host copy, so `host` must live until engine_remote_ensure has
  // returned.
  in.host = &*host;
  in.transport = transport::HostTransport{target->ssh};
  in.build_number = settings_.ensure.build_number;
  in.exe_for = [this](std::string_view triple) { return shipped_engine_for(triple); };
  // Held in a local until the end because `in` takes bare pointers into EnginesState. Without the
  // state the ensure is given no platform cache and no standing shells.
  auto st = app_state();
  if (st) {
    in.platforms = &st->get<EnginesState>().remote_platforms;
    in.shells = &st->get<EnginesState>().remote_shells;
  }
  auto ensured = deploy::engine_remote_ensure(in);
  // The cycle fails as a launch; the remote_ensure line names the step.
  if (!ensured) return std::unexpected(failure("launchFailed", "the host's engine: " + ensured.error()));
  // Claude Code's transcript cleanup would delete the history the app
  // keeps; the outcome is shown per host and never stops the engine.
  (void)harness::remote_settings_apply_defaults(ep.host_id, harness::settings_transport_runner(in.transport));
  // The relay inside the distribution runs the engine installed there for
  // this app's flavour.
  const deploy::Flavor flavor = deploy::flavor_of(settings_.ensure.channel_word, settings_.ensure.port_base);
  // Passed as a callback, so the installed executable is looked up only if opening the forward
  // asks for it. The flavour is captured by value; a lookup error is rewrapped as the forward's
  // error type.
  auto relay_engine = [flavor](std::string_view distro) -> std::expected<std::string, transport::ForwardError> {
    auto exe = deploy::engine_installed_exe(transport::Wsl{std::string(distro)}, flavor);
    if (!exe) return std::unexpected(transport::ForwardError{exe.error(), {}});
    return *exe;
  };
  auto fwd = transport::host_wsl_forward_open(in.transport, ep.host_id, ep.local_socket, ensured->socket, relay_engine);
  if (!fwd) return std::unexpected(failure("forwardFailed", "forward the host's engine socket", fwd.error().text()));
  if (fwd->repaired) kit::warn("tillerd.forward_repaired").kv("host", ep.host_id);
  // The endpoint goes back unchanged: the link talks to the local end of the forward,
  // ep.local_socket, not to the socket on the host.
  return el::EngineSite{ep, std::move(ensured->token)};
}

void AppLinkServices::remote_forward_close(const el::RemoteEndpoint& ep) {
  // The link is over for good: the host's open shell goes with it.
  if (auto st = app_state()) st->get<EnginesState>().remote_shells.close(ep.host_id);
  // A removed host's forward was closed by its removal.
  auto host = host_full_record(ep.host_id);
  if (!host) return;
  auto target = transport::host_target_resolve(*host);
  if (!target) return;
  (void)transport::host_wsl_forward_close(transport::HostTransport{target->ssh}, ep.host_id, ep.local_socket,
                                          deploy::remote_layout(ep.base_root).socket);
}

// The descriptor belongs to the caller, who must close it. Which branch runs depends on where ssh
// runs: inside a distribution the socket is reached through a relay, otherwise directly.
std::expected<int, std::string> AppLinkServices::relay_connect(const el::RemoteEndpoint& ep) {
  if (transport::transport_ssh_distro()) {
    auto stream = transport::host_wsl_relay_connect(ep.local_socket);
    if (!stream) return std::unexpected(stream.error().message);
    // The duplicate gives the caller a descriptor that does not depend on the stream object's
    // lifetime. F_DUPFD_CLOEXEC also keeps it from being inherited by programs the app starts.
    int fd = ::fcntl(stream->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return fd;
  }
  // ssh runs on this side: its forward is a unix socket here.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The bound keeps a byte for the closing NUL, which the zeroed struct supplies: with Linux's
  // 108-byte sun_path the longest path is 107 bytes.
  if (ep.local_socket.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return std::unexpected(std::string("socket path too long"));
  }
  std::memcpy(addr.sun_path, ep.local_socket.data(), ep.local_socket.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before ::close, which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

// Gathers what the link compares a running engine with. Missing pieces are left unset instead of
// failing: no executable means no computed id, no readable pin means no pinned id.
el::BundledFacts AppLinkServices::bundled_local() {
  el::BundledFacts f;
  const auto& e = settings_.ensure;
  const deploy::Flavor flavor = deploy::flavor_of(e.channel_word, e.port_base);
  // The executable the last cycle used, else one lying straight in the app's
  // folders.
  std::optional<std::filesystem::path> path;
  auto is_file = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  if (auto last = deploy::last_bundled_engine_path_get(*deploy_); last && is_file(*last)) path = last;
  if (!path) {
    std::vector<std::filesystem::path> cands;
    // The first file found wins. With exe_dir /opt/app/bin the order is
    // /opt/app/bin/quorrin-engine, /opt/app/Resources/quorrin-engine, then the one in
    // resource_dir.
    if (e.exe_dir) {
      cands.push_back(*e.exe_dir / "quorrin-engine");
      cands.push_back(e.exe_dir->parent_path() / "Resources" / "quorrin-engine");
    }
    if (e.resource_dir) cands.push_back(*e.resource_dir / "quorrin-engine");
    for (const auto& c : cands)
      if (is_file(c)) {
        path = c;
        break;
      }
  }
  if (path) f.computed_build_id = el::engine_binary_build_id(path->string());
  // A pin in the app-side engine directory names the build that counts.
  if (auto st = state_.lock(); st && st->folders) {
    if (auto data = st->folders->data_dir()) {
      std::ifstream in(*data / "engines" / flavor.family / "bin" / "pin.json", std::ios::binary);
      if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (auto pin = deploy::engine_pin_parse(text)) f.pinned_build_id = pin->build_id;
      }
    } else {
      kit::warn("engine.dir").kv("outcome", "unresolved").kv("err", data.error().message);
    }
  }
  f.build_number = e.build_number;
  f.dev = flavor.dev;
  return f;
}

// Goes from host record to cached platform, target triple, shipped file and its build id, and
// gives nothing at the first gap. A host whose platform is not yet cached therefore has no id.
std::optional<std::string> AppLinkServices::remote_app_build_id(std::string_view host_id) {
  // Only what is known already: the I/O loop asks without a probe.
  auto host = host_full_record(host_id);
  if (!host) return std::nullopt;
  auto st = app_state();
  auto platform = deploy::engine_remote_platform_cached(st ? &st->get<EnginesState>().remote_platforms : nullptr, *host);
  if (!platform) return std::nullopt;
  auto triple = deploy::host_engine_target(platform->os, platform->arch);
  if (!triple) return std::nullopt;
  auto exe = shipped_engine_for(*triple);
  if (!exe) return std::nullopt;
  return el::engine_binary_build_id(exe->string());
}

namespace {

// The canonical lower-case UUID form (8-4-4-4-12).
bool engine_id_canonical(std::string_view id) {
  // Groups of 8, 4, 4, 4 and 12 digits with four dashes make 36 characters and put the dashes at
  // 8, 13, 18 and 23. Upper-case hex is refused.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char ch = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Looks on two fixed ports for engines of flavour "stable" outside this app's family and attaches
// those that give a /ready answer as peers of this PC's client. Any other client returns at once.
// When there is none to attach, the reason is logged.
void AppLinkServices::engine_probe(el::EngineClient& c) {
  auto st = state_.lock();
  if (!st || &c != st->engine.get()) return;
  std::string reason;
  bool attach_ran = false;
  platform::RoamingPathResolver resolver{"com.quorrin.nightly"};
  if (!kit::kit_stable_data_dir_exists(resolver)) {
    reason = "notRun";
  } else {
    struct Entry {
      uint16_t port;
      bool answered = false;
      std::optional<std::string> flavor;
      bool same_family = false;
      std::optional<bj::value> ready;
    };
    const auto app_class = tillerd_io::engine_channel_classify(settings_.ensure.channel_word);
    std::vector<Entry> entries;
    for (uint16_t port : {uint16_t{3025}, uint16_t{3035}}) {
      Entry e{port, false, std::nullopt, false, std::nullopt};
      // Requests run one after another on the calling thread: two ports, up to two requests each
      // of 1500 ms, so about 6 s at worst.
      auto h = el::engine_link_http_get(el::LocalEndpoint{port}, "/health", 1500ms);
      if (h && h->status == 200) {
        e.answered = true;
        boost::system::error_code ec;
        bj::value v = bj::parse(h->body, ec);
        if (ec || !v.is_object()) v = bj::object{};
        const auto& o = v.get_object();
        if (const auto* f = o.if_contains("flavor"); f && f->is_string()) {
          std::string_view t = text::trim_ascii(f->get_string());
          if (!t.empty()) e.flavor = std::string(t);
        }
        const auto* id = o.if_contains("engineId");
        bool id_ok = id && id->is_string() && engine_id_canonical(id->get_string());
        if (id_ok && e.flavor) {
          auto cls = tillerd_io::engine_channel_classify(*e.flavor);
          // Other is excluded because two unknown channel words would both classify as Other and
          // pass for one family.
          e.same_family = cls != tillerd_io::ChannelClass::Other && cls == app_class;
        }
        // The /ready answer is asked for only where it decides something; an engine without one is
        // not attached.
        if (e.flavor == "stable" && !e.same_family) e.ready = el::engine_get_ready(port, 1500ms);
      }
      entries.push_back(std::move(e));
    }
    std::vector<Entry*> attach;
    for (auto& e : entries)
      if (e.flavor == "stable" && !e.same_family && e.ready) attach.push_back(&e);
    if (attach.empty()) {
      bool stable_no_ready = false, family = false, any = false;
      for (const auto& e : entries) {
        stable_no_ready = stable_no_ready || (e.flavor == "stable" && !e.same_family);
        family = family || e.same_family;
        any = any || e.answered;
      }
      // The first matching reason wins: one port with a stable engine that gave no /ready answer
      // and another with a family engine gives "noAnswer", not "familyEngine".
      reason = stable_no_ready ? "noAnswer" : family ? "familyEngine" : any ? "notForeign" : "noAnswer";
    } else {
      attach_ran = true;
      el::ClientRef owner = st->engine;
      for (Entry* e : attach) {
        bool known = false;
        // A peer already attached to that port is kept, so a repeated probe adds no second client.
        for (const auto& p : el::engine_link_peer_clients(c)) known = known || p->port.copy() == e->port;
        if (known) continue;
        const uint16_t port = e->port;
        auto peer = std::make_shared<el::EngineClient>(el::LocalEndpoint{port});
        // Role and port are set before the peer joins the list, where other threads can find it
        // and the check above compares the port.
        peer->role.store(el::ClientRole::Peer);
        peer->port.set(port);
        size_t children = 0;
        if (const auto* ch = e->ready->is_object() ? e->ready->get_object().if_contains("children") : nullptr;
            ch && ch->is_array())
          for (const auto& x : ch->get_array()) {
            if (!x.is_object()) continue;
            const auto* alive = x.get_object().if_contains("alive");
            const auto* agent = x.get_object().if_contains("agentId");
            // A child counts unless `alive` is a plain false; a missing or odd value counts as
            // alive. The number is used in the log line only.
            if (agent && agent->is_string() && !(alive && alive->is_bool() && !alive->get_bool())) ++children;
          }
        owner->peer_clients.with([&](auto& l) { l.push_back(peer); });
        // The agents the page follows on this engine keep streaming through the peer.
        el::engine_link_subscriptions_copy(*owner, *peer);
        kit::info("tillerd.peer_attached").kv("port", port).kv("children", children);
        try {
          std::thread([this, owner, peer, port] {
            el::detail::set_thread_name("vuvudazid-tillerd-peer-" + std::to_string(port));
            el::PeerTimings t;
            t.connect = settings_.connector.connect;
            t.io = settings_.connector.io;
            el::engine_peer_link_run(*this, owner, peer, port, t);
          }).detach();
        } catch (const std::system_error&) {
          // Without a thread the peer would stay listed but never connect, and its port would
          // count as known in later probes.
          owner->peer_clients.with([&](auto& l) { std::erase(l, peer); });
          kit::warn("tillerd.peer_spawn_failed").kv("port", port);
        }
      }
    }
  }
  if (attach_ran) return;
  std::lock_guard g(peer_skip_mu_);
  // The skip line is written only when the reason differs from the last one, so repeated probes do
  // not fill the log.
  if (peer_skip_reason_ == reason) return;
  peer_skip_reason_ = reason;
  kit::info("tillerd.peer_skipped").kv("port", 3025).kv("reason", reason);
}

void AppLinkServices::store_redecide() {
  auto st = state_.lock();
  if (!st || !st->get<EnginesState>().store_app) return;
  store_backend::store_redecide_spawn(st->get<EnginesState>().store_app);
}

void AppLinkServices::host_lookup_install(store_backend::EngineBackend& local) {
  // Writes of threads cached from a host go to the engine its link records
  // (forgotten when the link closes).
  local.host_lookup_set([weak = std::weak_ptr<el::StoreBackendState>(store_)](
                            std::string_view host) -> std::optional<store_backend::HostEngineRecord> {
    // The backend gets only a weak hold on the link's store state. The lookup waits up to 10 s for
    // the host's record to settle, and without a recorded engine gives nothing.
    auto s = weak.lock();
    auto rec = s ? el::store_host_engine_get_settled(*s, host, std::chrono::milliseconds(10000)) : std::nullopt;
    if (!rec || !rec->engine) return std::nullopt;
    auto b = store_backend::store_backend_for_target(rec->engine->endpoint, rec->engine->token);
    b->ctx = rec->engine->ctx;
    return store_backend::HostEngineRecord{rec->engine_id, std::move(b)};
  });
}

void AppLinkServices::store_handoff_spawn(const el::ClientRef& c, const std::string& token) {
  // A write of a thread the cutover gave a host, made before this link's
  // first hand-off has recorded the host's engine, waits for it.
  if (auto st = state_.lock()) {
    auto slot = std::dynamic_pointer_cast<store_backend::StoreBackendSlot>(st->store);
    if (auto local = slot && !slot->file_override() ? slot->engine_backend() : nullptr) host_lookup_install(*local);
  }
  // Only a host's link hands off its store (none for this PC's client).
  el::engine_store_handoff_spawn(*this, store_, c, token);
}

namespace {

// The engine backend holds the vuvudazid: installed, and the app not forced
// back to the file.
std::shared_ptr<store_backend::EngineBackend> engine_backend_in_use(const std::shared_ptr<AppState>& st) {
  auto slot = st ? std::dynamic_pointer_cast<store_backend::StoreBackendSlot>(st->store) : nullptr;
  return slot && !slot->file_override() ? slot->engine_backend() : nullptr;
}

}  // namespace

void AppLinkServices::store_handoff_stop(const el::ClientRef& c) {
  // Forced back to the file, the host records are left as they are: the
  // file backend never reads them.
  el::engine_store_handoff_stop(*store_, *c, engine_backend_in_use(state_.lock()) != nullptr);
}

// Three answers: nothing while the store decision is pending, true when the engine holds the
// vuvudazid, false otherwise, also when the app state is gone. Callers must not read nothing as
// false.
std::optional<bool> AppLinkServices::store_in_engine() {
  auto st = state_.lock();
  auto slot = st ? std::dynamic_pointer_cast<store_backend::StoreBackendSlot>(st->store) : nullptr;
  if (slot && slot->decision_pending()) return std::nullopt;
  return engine_backend_in_use(st) != nullptr;
}

// Yields the host engine's id whichever side holds the vuvudazid; only with the engine backend in
// use is anything handed over.
std::expected<std::string, std::string> AppLinkServices::store_handoff(const el::StoreLink& engine,
                                                                      std::string_view host_id) {
  auto st = state_.lock();
  auto slot = st ? std::dynamic_pointer_cast<store_backend::StoreBackendSlot>(st->store) : nullptr;
  auto local = slot && !slot->file_override() ? slot->engine_backend() : nullptr;
  if (!local) {
    // The file holds the vuvudazid: nothing moves, the host's engine is
    // only named, and the hand-off's two lines say so.
    store_backend::HandoffReport report;
    auto sink = [](std::string_view line) { log::write_line(std::string(line)); };
    auto id = el::store_engine_id(engine, std::chrono::milliseconds(10000));
    if (!id) {
      store_backend::store_handoff_report(sink, host_id, report, std::unexpected(id.error()));
      return id;
    }
    report.host_engine_id = *id;
    store_backend::store_handoff_report(sink, host_id, report, {});
    return id;
  }
  auto host = store_backend::store_backend_for_target(engine.endpoint, engine.token);
  host->ctx = engine.ctx;
  auto report = store_backend::store_handoff(store_backend::handoff_store_of(local->engine_ref()),
                                             store_backend::handoff_store_of(host), host_id);
  // Only a missing engine id is an error here; what else the report tells does not fail the call.
  if (!report.host_engine_id) return std::unexpected(std::string("hostUnavailable"));
  host_lookup_install(*local);
  return *report.host_engine_id;
}

// Does nothing unless the engine holds the vuvudazid, the agent lives on a host and that host's
// engine is already recorded. The work runs on a thread of its own, so the caller does not wait
// for it.
void AppLinkServices::store_handoff_thread(const std::string& agent_id) {
  auto st = state_.lock();
  auto slot = st ? std::dynamic_pointer_cast<store_backend::StoreBackendSlot>(st->store) : nullptr;
  if (!slot || slot->file_override() || !slot->engine_backend()) return;
  std::optional<std::string> host;
  if (st->vuvudazid) {
    std::lock_guard g(st->vuvudazid->document.mutex);
    if (const auto* a = vz::agent_find(st->vuvudazid->document.doc, agent_id)) host = a->host_id;
  }
  if (!host || !el::store_host_engine_get(*store_, *host)) return;
  // The app's services outlive the thread: it holds them while it runs.
  std::weak_ptr<AppState> weak = st;
  try {
    std::thread([weak, store = store_, h = *host] {
      pthread_setname_np(pthread_self(), "store-handoff");
      // The weak reference is tried once; with the app gone the thread ends before touching the
      // store. `keep` is held until the event has been dealt with.
      auto app = weak.lock();
      std::shared_ptr<el::LinkServices> keep = app ? app->link_services : nullptr;
      if (!keep) return;
      (void)el::engine_link_store_event(*store, h);
    }).detach();
  } catch (const std::system_error& e) {
    kit::warn("store.handoff").text(" spawn_failed").kv("err", e.what());
  }
}

void AppLinkServices::status_changed(el::EngineClient&, const el::EngineStatus&) {}

void AppLinkServices::notify_queue_push(std::string_view agent_id, std::string_view word) {
  notify_hook_push(agent_id, word);
}

// Nothing means ssh can be used; a text is the reason it cannot. Every state but "ready" gives the
// same word, which link_ensure in the follow commands also uses.
std::optional<std::string> AppLinkServices::wsl_ready() {
  // ssh runs inside the app's distribution: no host is reached while it
  // cannot be used.
  if (deploy::distro_ready_check(*room_keeper_->removals).state == "ready") return std::nullopt;
  return std::string("remoteHostNotReady");
}
std::optional<std::string> AppLinkServices::ssh_distro() { return transport::transport_ssh_distro(); }
std::expected<std::string, std::string> AppLinkServices::wsl_socket_dir(std::string_view distro) {
  return transport::host_wsl_socket_dir(distro);
}

std::optional<el::HostRecord> AppLinkServices::host_record(std::string_view host_id) {
  auto st = state_.lock();
  if (!st) return std::nullopt;
  // Hands the link a reduced copy of the record; `flag` carries the host's provisioned state, and
  // the base root is set only where the record has one.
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

// An agent the document does not know and one without a host are told apart here, yet both lead
// the follow commands to this PC's link, as those test for `host` alone.
el::AgentHome AppLinkServices::agent_home(std::string_view agent_id) {
  auto st = state_.lock();
  if (!st) return {};
  return with_doc(*st, [&](const vz::Vuvudazid& d) -> el::AgentHome {
    const auto* a = vz::agent_find(d, agent_id);
    if (!a) return el::AgentHome{};
    if (!a->host_id) return el::AgentHome{el::AgentHome::local, {}};
    return el::AgentHome{el::AgentHome::host, *a->host_id};
  });
}

// The state in the context is null once the app state is gone: routes that take the context have
// to check it, while the browser token and turn routes are called only with a live state.
EngineEventContext AppLinkServices::event_context(std::chrono::steady_clock::duration decode) const {
  return EngineEventContext{state_.lock(), events_, decode};
}

void AppLinkServices::chat_event_forward(std::string_view agent_id, const protocol::ServerMsg& msg,
                                        std::chrono::steady_clock::duration decode) {
  if (chat_.forward) chat_.forward(event_context(decode), agent_id, msg);
}

void AppLinkServices::chat_event_session(std::string_view agent_id, std::string_view session_id) {
  if (chat_.session) chat_.session(event_context(), agent_id, session_id);
}

void AppLinkServices::chat_event_session_recorded(std::string_view agent_id, std::string_view session_id) {
  if (chat_.session_recorded) chat_.session_recorded(event_context(), agent_id, session_id);
}

void AppLinkServices::chat_event_peer_idle(std::string_view agent_id) {
  if (chat_.peer_idle) chat_.peer_idle(event_context(), agent_id);
}

void AppLinkServices::chat_event_thread_moved(const el::ClientRef& c, std::string_view agent_id) {
  if (chat_.thread_moved) chat_.thread_moved(event_context(), *this, c, agent_id);
}

void AppLinkServices::chat_event_mods_check(std::string_view agent_id, bool reused) {
  if (chat_.mods_check) chat_.mods_check(event_context(), agent_id, reused);
}

bool AppLinkServices::chat_event_browser_call(const engine_link::ClientRef& c, const protocol::server::BrowserCall& call) {
  if (!chat_.browser_call) return false;
  return chat_.browser_call(event_context(), c, call);
}

void AppLinkServices::chat_event_browser_token(std::string_view agent_id, bool reused,
                                              const std::optional<std::string>& echoed) {
  if (!chat_.browser_token) return;
  if (auto st = state_.lock()) chat_.browser_token(*st, agent_id, reused, echoed);
}

void AppLinkServices::chat_event_browser_turn(std::string_view agent_id, bool started) {
  if (!chat_.browser_turn) return;
  if (auto st = state_.lock()) chat_.browser_turn(*st, agent_id, started);
}

void AppLinkServices::owner_lease_child_gone(std::string_view agent_id) {
  if (auto st = state_.lock()) (void)agent_owner_lease_child_gone(*st, agent_id);
}

void AppLinkServices::chat_engine_warn(std::string_view text) { kit::warn("tillerd." + std::string(text)); }

void AppLinkServices::chat_send_outcome(el::EngineClient& c, std::string_view agent_id, std::string_view message_id,
                                       bool accepted) {
  if (auto st = state_.lock()) chat::chat_send_outcome_follow(st, c, agent_id, message_id, accepted);
}

std::expected<void, std::string> AppLinkServices::emit(std::string_view name, const bj::value& payload) {
  if (!events_) return std::unexpected(std::string("no page to tell"));
  return emit_event(*events_, name, payload);
}

void AppLinkServices::events_gather_begin() {
  if (events_) events_->gather_begin();
}

void AppLinkServices::events_gather_end() {
  if (events_) events_->gather_end();
}

el::ClientRef AppLinkServices::local_client() {
  auto st = state_.lock();
  return st ? st->engine : nullptr;
}

std::vector<el::ClientRef> AppLinkServices::host_clients() {
  std::vector<el::ClientRef> out;
  auto st = state_.lock();
  if (!st) return out;
  // Copied under the mutex and used after it, so that callers such as engine_update_run can send
  // to hosts without blocking changes to the map.
  std::lock_guard g(st->engine_hosts->mu);
  for (const auto& [_, c] : st->engine_hosts->clients) out.push_back(c);
  return out;
}

void engine_link_serves_install(AppState& st) {
  // The callback keeps a bare reference, which holds because it is stored in the very state it
  // refers to.
  st.engine_link_serves = [&st](std::string_view agent) {
    if (el::engine_link_has_agent(*st.engine, agent) || el::engine_link_find_peer_owner(*st.engine, agent)) return true;
    std::vector<el::ClientRef> hosts;
    {
      std::lock_guard g(st.engine_hosts->mu);
      for (const auto& [_, c] : st.engine_hosts->clients) hosts.push_back(c);
    }
    // A host's link also serves the agents its peer engines run there.
    for (const auto& c : hosts)
      if (el::engine_link_agent_known(*c, agent)) return true;
    return false;
  };
}

void engine_link_start(AppState& st) {
  auto svc = std::dynamic_pointer_cast<AppLinkServices>(st.link_services);
  if (!svc) return;
  // The link's threads hold the services by reference for the rest of the
  // process; they see the state go (and the client stopped) through their
  // weak reference to it.
  // Never destroyed: the threads are detached, and a process that returns
  // from main instead of ending at once (a test) must not free the services
  // under them while its statics go.
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<AppLinkServices>>;
  {
    std::lock_guard g(mu);
    // Kept before the connection is spawned, so there is no moment when its threads use services
    // that could go away.
    kept->push_back(svc);
  }
  el::engine_link_spawn_connection(*svc, st.engine, svc->settings().connector);
}

}  // namespace quorrin::agents
