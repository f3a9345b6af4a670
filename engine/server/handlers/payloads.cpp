/*
 * Builds the descriptions an engine gives of itself from the server state: the welcome, the health
 * body and the status document. Facts held in set-once slots are read on each call, so a field can
 * appear between two probes. The status document also joins the agent registry with the latest
 * process sample, which it never waits for: a stale sample is used as it is while a background
 * task takes the next one. Only that path starts work; the health body consults neither the agents
 * nor the sample.
 */
#include "engine/server/handlers/payloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include <algorithm>

#include "base/build/build_info.h"
#include "base/json/write.h"
#include "engine/fleet/probe_async.h"
#include "engine/fleet/proctree.h"
#include "engine/fleet/text.h"
#include "engine/protocol/handshake.h"
#include "engine/registry/activity.h"
#include "engine/server/daemon/cli.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

namespace bj = boost::json;

// Text such as "1234" with a line break after it gives 1234; "12a" gives 0.
uint64_t build_number() {
  return fleet::unsigned_decimal(fleet::trim_unicode_space(protocol::kBuildNumberText)).value_or(0);
}

// Depends on which slots are filled, so the list can grow while the engine starts.
std::vector<std::string> engine_features(const ServerState& state) {
  return protocol::welcome_features(state.history.has(), state.store.has());
}

protocol::server::Welcome welcome_build(const ServerState& state) {
  protocol::WelcomeFacts facts;
  facts.build_id = protocol::engine_build_id();
  if (const EngineIdentity* id = state.identity.get()) facts.identity = {{id->engine_id, id->generation}};
  facts.history_enabled = state.history.has();
  facts.store_enabled = state.store.has();
  return protocol::welcome_build(facts);
}

// Leaves both keys out while the identity is unknown, unlike buildId, which is then written as
// null.
void identity_fields_add(const ServerState& state, bj::object& o) {
  const EngineIdentity* id = state.identity.get();
  if (!id) return;
  o["engineId"] = id->engine_id;
  o["generation"] = id->generation;
}

namespace {

// A negative difference must be caught before the cast, which would turn it into a huge unsigned
// number.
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

// stat follows symbolic links, so a link to a regular file counts. A failing stat of whatever
// cause counts as absent.
bool regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path, or the path without a " (deleted)" suffix, names a regular file.
bool present_or_replaced(std::string p) {
  // The full name is tried first, so a file whose real name ends in " (deleted)" is still found.
  // Linux adds that suffix to the /proc/self/exe link once the running file is unlinked: "/opt/e
  // (deleted)" is then looked up as "/opt/e", where an upgrade may have put a new file.
  if (regular_file(p)) return true;
  constexpr std::string_view deleted = " (deleted)";
  if (p.ends_with(deleted)) {
    p.resize(p.size() - deleted.size());
    return regular_file(p);
  }
  return false;
}

bool fresh(const ServerState& state, const std::shared_ptr<const fleet::UsageSample>& s) {
  if (!s) return false;
  auto age = std::chrono::steady_clock::now() - s->taken_at;
  return age.count() < 0 || age < state.timings.probe_interval;  // a clock that went back counts as no time
}

bool dir_present(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Needs an entry whose child is set. The probe may be null, or older than the child; rssKb is null
// in both cases.
bj::object child_entry(const registry::AgentEntry& a, const fleet::UsageSample* probe, uint64_t now_ms) {
  const child::AgentChild& c = *a.child;
  bj::object o;
  o["agentId"] = c.agent_id;
  o["pid"] = c.pid;
  o["alive"] = c.alive->load();
  o["cwdPresent"] = dir_present(c.cwd);
  const child::HarnessStatus hs = c.harness->status(c);
  o["turnOpen"] = c.turn_clock->get().has_value();
  o["backgroundShells"] = hs.background_shells;
  // Read once, so the comparison and the subtraction see the same value even if output arrives
  // meanwhile. With last = 10000 and now_ms = 12900 the child is idle for 2 seconds; output
  // stamped at or after now_ms gives 0 instead of wrapping around.
  uint64_t last = c.last_output_ms->load();
  o["idleSeconds"] = last < now_ms ? (now_ms - last) / 1000 : 0;
  if (auto rss = probe ? child_rss_lookup(*probe, c.pid, c.agent_id) : std::nullopt) {
    o["rssKb"] = *rss;
  } else {
    o["rssKb"] = nullptr;
  }
  o["busy"] = registry::agent_busy_for_retire(c);
  o["autoContinueArmed"] = hs.auto_continue_armed;
  o["cliVersion"] = c.cli_version ? bj::value(*c.cli_version) : bj::value(nullptr);
  o["workflow"] = hs.workflow;
  o["openTasks"] = hs.open_tasks;
  o["releasing"] = c.releasing->load();
  o["bypassLaunch"] = c.bypass_launch;
  return o;
}

}  // namespace

// The optional keys (flavor, role, transport and the identity) are left out when unknown, so
// readers must not count on them.
std::string health_payload(const ServerState& state) {
  bj::object o;
  o["status"] = "ok";
  o["protocolVersion"] = protocol::kProtocolVersion;
  o["daemonVersion"] = protocol::kDaemonVersion;
  o["buildId"] = build_id_value();
  o["buildNumber"] = build_number();
  o["uptimeSeconds"] = uptime_seconds(state);
  o["commit"] = build_info::commit();
  if (auto flavor = daemon_env_flavor()) o["flavor"] = *flavor;
  if (state.role) o["role"] = *state.role;
  transport_add(state, o);
  identity_fields_add(state, o);
  return json::to_text(o);
}

// A link that cannot be read counts as present: only a definite look at the path may report the
// binary gone.
bool engine_binary_present() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? true : present_or_replaced(exe.string());
}

// With no launcher configured, only the engine's own binary decides.
bool launcher_binary_present(const ServerState& state) {
  bool launcher = !state.launcher || present_or_replaced(*state.launcher);
  return engine_binary_present() && launcher;
}

std::shared_ptr<const fleet::UsageSample> fleet_snapshot_cached(ServerState& state,
                                                                std::vector<fleet::SampledChild> pairs) {
  // The order matters: a fresh sample returns before the running flag is touched, and a caller
  // that finds the flag already set leaves at once with what there is, which may be stale or null.
  auto first = state.usage.latest();
  if (fresh(state, first) || state.usage.running.exchange(true)) return first;
  // A sample may have been finished between the first look and the taking of the flag. Without
  // this second look a new one would start right after it. No task runs on this path, so the flag
  // must be given back here, or no later call could sample again.
  auto again = state.usage.latest();
  if (fresh(state, again)) {
    state.usage.running.store(false);
    return again;
  }
  // The sample task clears the running flag however it ends.
  auto task = fleet::usage_sample_task(state.pool, state.usage, state.fleet_overrides, std::move(pairs));
  asio::co_spawn(asio::make_strand(state.io), std::move(task), asio::detached);
  return first;
}

// The pid alone is not enough, since the system reuses pids: the sample must have been taken for
// this very pair of pid and agent, or the memory of an earlier process could be reported for a new
// child.
std::optional<uint64_t> child_rss_lookup(const fleet::UsageSample& probe, uint32_t pid, const std::string& agent_id) {
  if (!probe.children.count(fleet::SampledChild{pid, agent_id})) return std::nullopt;
  auto it = probe.rss_by_pid.find(pid);
  if (it == probe.rss_by_pid.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> mem_free_pct(const ServerState& state) {
  if (state.fixed_mem_free_pct) return state.fixed_mem_free_pct;
  return fleet::limits_mem_free_pct();
}

StatusDocument status_document(ServerState& state) {
  // Agents being released are listed too, so their processes stay visible, and sampled, until they
  // leave the registry.
  std::vector<registry::AgentRef> agents = state.registry->list_agents();
  for (auto& a : state.registry->releasing_snapshot()) agents.push_back(std::move(a));
  std::vector<fleet::SampledChild> pairs;
  // The same pair is the key of the later memory lookup, so a child that started after the shown
  // sample has null memory until a newer one arrives.
  for (const auto& a : agents) pairs.push_back({a->pid(), a->agent_id()});
  auto probe = fleet_snapshot_cached(state, std::move(pairs));
  // Read once, so the status text and the HTTP code at the end cannot disagree.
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
  bj::array children;
  // One reading for the whole list, so the idle times of the children are comparable.
  const uint64_t now_ms = unix_ms_now();
  for (const auto& a : agents) children.push_back(child_entry(*a, probe.get(), now_ms));
  o["children"] = std::move(children);
  if (probe && probe->machine_harness_count) {
    o["machineClaudeProcs"] = *probe->machine_harness_count;
  } else {
    o["machineClaudeProcs"] = nullptr;
  }
  if (probe) {
    // The age of the sample used above, not of one this call may have started. It can exceed the
    // probe interval, as when nobody asked for a while.
    auto age = std::chrono::steady_clock::now() - probe->taken_at;
    o["probeAgeMs"] =
        age.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
  } else {
    o["probeAgeMs"] = nullptr;
  }
  if (auto pct = mem_free_pct(state)) {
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
  o["commit"] = build_info::commit();
  if (state.role) o["role"] = *state.role;
  transport_add(state, o);
  identity_fields_add(state, o);

  bj::array clients;
  {
    // Held only while the entries are copied into JSON; the text is made after the lock is
    // released.
    sync::MutexLock lk(state.conns_mu);
    for (const auto& [id, e] : state.conns) {
      bj::object c;
      c["label"] = e.label ? bj::value(*e.label) : bj::value(nullptr);
      c["capabilities"] = string_array(e.capabilities);
      // Only the first 8 characters are shown; null while the connection has no run id.
      const std::string* run = e.handle->run_id.get();
      c["runId"] = run ? bj::value(std::string(protocol::first_chars(*run, 8))) : bj::value(nullptr);
      c["connectedAt"] = static_cast<int64_t>(e.connected_at);
      clients.push_back(std::move(c));
    }
  }
  o["clients"] = std::move(clients);
  return {static_cast<uint16_t>(retiring ? 503 : 200), json::to_text(o)};
}

}  // namespace quorrin::server
