#include "engine/server/payloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include <algorithm>

#include "base/json/write.h"
#include "engine/fleet/proctree.h"
#include "engine/fleet/text.h"
#include "engine/protocol/handshake.h"
#include "engine/server/cli.h"
#include "engine/server/runtime.h"
#include "engine/server/state.h"

namespace quorrin::server {

namespace bj = boost::json;

uint64_t build_number() {
  return fleet::unsigned_decimal(fleet::trim_unicode_space(protocol::kBuildNumberText)).value_or(0);
}

std::vector<std::string> engine_features(const ServerState& state) {
  // The history index is not part of this build: "history" is never offered.
  return protocol::welcome_features(false, state.store.has());
}

protocol::server::Welcome welcome_build(const ServerState& state) {
  protocol::WelcomeFacts facts;
  facts.build_id = protocol::engine_build_id();
  if (const EngineIdentity* id = state.identity.get()) facts.identity = {{id->engine_id, id->generation}};
  facts.history_enabled = false;
  facts.store_enabled = state.store.has();
  return protocol::welcome_build(facts);
}

void identity_fields_add(const ServerState& state, bj::object& o) {
  const EngineIdentity* id = state.identity.get();
  if (!id) return;
  o["engineId"] = id->engine_id;
  o["generation"] = id->generation;
}

namespace {

uint64_t uptime_seconds(const ServerState& state) {
  auto d = std::chrono::steady_clock::now() - state.start;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bj::value build_id_value() {
  const auto& id = protocol::engine_build_id();
  return id ? bj::value(*id) : bj::value(nullptr);
}

bj::array string_array(const std::vector<std::string>& v) {
  bj::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

void transport_add(const ServerState& state, bj::object& o) {
  if (const std::string* t = state.transport.get()) o["transport"] = *t;
}

bool regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path, or the path without a " (deleted)" suffix, names a regular file.
bool present_or_replaced(std::string p) {
  if (regular_file(p)) return true;
  constexpr std::string_view deleted = " (deleted)";
  if (p.ends_with(deleted)) {
    p.resize(p.size() - deleted.size());
    return regular_file(p);
  }
  return false;
}

// Starts a process probe when the last one is stale and none runs.
void probe_refresh(ServerState& state) {
  auto latest = state.usage.latest();
  if (latest && std::chrono::steady_clock::now() - latest->taken_at < state.timings.probe_interval) return;
  if (state.usage.running.exchange(true)) return;
  auto task = [](std::shared_ptr<ServerState> st) -> asio::awaitable<void> {
    struct Done {
      fleet::UsageSampleState& s;
      ~Done() { s.running.store(false); }
    } done{st->usage};
    auto overrides = st->fleet_overrides;
    auto job = [overrides]() { return machine_claude_procs(overrides); };
    auto count = co_await run_blocking(st->pool, std::move(job));
    auto sample = std::make_shared<fleet::UsageSample>();
    if (count) sample->machine_harness_count = *count;
    sample->taken_at = std::chrono::steady_clock::now();
    std::lock_guard lk(st->usage.mu);
    st->usage.current = std::move(sample);
  };
  auto coro = task(state.shared_from_this());
  asio::co_spawn(asio::make_strand(state.io), std::move(coro), asio::detached);
}

}  // namespace

std::string health_payload(const ServerState& state) {
  bj::object o;
  o["status"] = "ok";
  o["protocolVersion"] = protocol::kProtocolVersion;
  o["daemonVersion"] = protocol::kDaemonVersion;
  o["buildId"] = build_id_value();
  o["buildNumber"] = build_number();
  o["uptimeSeconds"] = uptime_seconds(state);
  o["commit"] = protocol::kCommit;
  if (auto flavor = daemon_env_flavor()) o["flavor"] = *flavor;
  if (state.role) o["role"] = *state.role;
  transport_add(state, o);
  identity_fields_add(state, o);
  return json::to_text(o);
}

bool resume_args_ensure(std::vector<std::string>& args, const std::optional<std::string>& session_id) {
  if (std::find(args.begin(), args.end(), "--resume") != args.end()) return true;
  if (!session_id) return false;
  args.push_back("--resume");
  args.push_back(*session_id);
  return true;
}

bool launcher_binary_present(const ServerState& state) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  bool own = ec ? true : present_or_replaced(exe.string());
  bool launcher = !state.launcher || present_or_replaced(*state.launcher);
  return own && launcher;
}

StatusDocument status_document(ServerState& state) {
  probe_refresh(state);
  auto probe = state.usage.latest();
  bool retiring = state.retiring.load();
  SpawnLimits limits = state.limits();

  bj::object o;
  o["status"] = retiring ? "retiring" : "ready";
  o["protocolVersion"] = protocol::kProtocolVersion;
  o["daemonVersion"] = protocol::kDaemonVersion;
  o["buildId"] = build_id_value();
  o["buildNumber"] = build_number();
  o["liveAgents"] = registry_live_count(state);
  o["busyAgents"] = registry_busy_count(state);
  o["connections"] = state.connections.load();
  o["uptimeSeconds"] = uptime_seconds(state);
  o["children"] = bj::array();
  if (probe && probe->machine_harness_count) {
    o["machineClaudeProcs"] = *probe->machine_harness_count;
  } else {
    o["machineClaudeProcs"] = nullptr;
  }
  if (probe) {
    auto age = std::chrono::steady_clock::now() - probe->taken_at;
    o["probeAgeMs"] =
        age.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
  } else {
    o["probeAgeMs"] = nullptr;
  }
  if (auto pct = fleet::limits_mem_free_pct()) {
    o["memFreePct"] = *pct;
  } else {
    o["memFreePct"] = nullptr;
  }
  o["limits"] = bj::object{{"maxMachineProcs", limits.max_claude_procs},
                           {"minMemFreePct", static_cast<unsigned>(limits.min_mem_free_pct)}};
  bj::object launcher;
  launcher["binaryPresent"] = launcher_binary_present(state);
  if (auto flavor = daemon_env_flavor()) {
    launcher["flavor"] = *flavor;
  } else {
    launcher["flavor"] = nullptr;
  }
  o["launcher"] = std::move(launcher);
  o["features"] = string_array(engine_features(state));
  o["commit"] = protocol::kCommit;
  if (state.role) o["role"] = *state.role;
  transport_add(state, o);
  identity_fields_add(state, o);

  bj::array clients;
  {
    std::lock_guard lk(state.conns_mu);
    for (const auto& [id, e] : state.conns) {
      bj::object c;
      c["label"] = e.label ? bj::value(*e.label) : bj::value(nullptr);
      c["capabilities"] = string_array(e.capabilities);
      const std::string* run = e.handle->run_id.get();
      c["runId8"] = run ? bj::value(std::string(protocol::first_chars(*run, 8))) : bj::value(nullptr);
      c["connectedAt"] = static_cast<int64_t>(e.connected_at);
      clients.push_back(std::move(c));
    }
  }
  o["clients"] = std::move(clients);
  return {static_cast<uint16_t>(retiring ? 503 : 200), json::to_text(o)};
}

}  // namespace quorrin::server
