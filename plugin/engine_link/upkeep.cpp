#include "plugin/engine_link/upkeep.h"

#include <boost/json.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

#include "kit/env.h"
#include "kit/log.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/probe.h"
#include "base/text/digits.h"

namespace quorrin::engine_link {

namespace bj = boost::json;

// ---- Activity tally

namespace {

TallyOutcome recount(ActivityTally& t) {
  uint64_t busy = 0, attention = 0;
  for (const auto& [_, word] : t.statuses) {
    busy += word == "busy";
    attention += word == "attention";
  }
  TallyAggregate agg = attention > 0 ? TallyAggregate::attention
                       : busy > 0    ? TallyAggregate::busy
                                     : TallyAggregate::idle;
  TallyOutcome out;
  if (busy == t.busy && attention == t.attention && agg == t.aggregate) return out;
  t.busy = busy;
  t.attention = attention;
  t.aggregate = agg;
  out.busy = busy;
  out.attention = attention;
  out.aggregate = agg;
  return out;
}

}  // namespace

TallyOutcome activity_tally_update(ActivityTally& t, std::string_view agent, std::string_view word,
                                   const TallyView& view) {
  std::optional<std::string> previous;
  if (auto it = t.statuses.find(agent); it != t.statuses.end()) {
    previous = std::move(it->second);
    it->second = std::string(word);
  } else {
    t.statuses.emplace(std::string(agent), std::string(word));
  }
  TallyOutcome out = recount(t);
  std::optional<NoticeKind> candidate;
  if (word == "busy") {
    if (auto it = t.notified.find(agent); it != t.notified.end()) t.notified.erase(it);
  } else if (word == "done") {
    if (previous && (*previous == "busy" || *previous == "attention" || *previous == "limited")) {
      candidate = NoticeKind::done;
    }
  } else if (word == "attention") {
    if (previous != "attention") candidate = NoticeKind::attention;
  }
  if (!candidate) return out;
  auto it = t.notified.find(agent);
  if (it != t.notified.end() && it->second == *candidate) return out;
  if (it != t.notified.end()) {
    it->second = *candidate;
  } else {
    t.notified.emplace(std::string(agent), *candidate);
  }
  out.kind = *candidate;
  out.toast = view.agent_in_view && view.window_in_front ? ToastMode::focused
              : view.toasts_available                    ? ToastMode::show
                                                         : ToastMode::installed_only;
  out.flash = *candidate == NoticeKind::attention && !view.window_in_front;
  return out;
}

TallyOutcome activity_tally_recount(ActivityTally& t) { return recount(t); }

std::string_view tally_aggregate_word(TallyAggregate a) {
  switch (a) {
    case TallyAggregate::idle:
      return "idle";
    case TallyAggregate::busy:
      return "busy";
    case TallyAggregate::attention:
      return "attention";
    case TallyAggregate::unchanged:
      break;
  }
  return "";
}

// ---- Engine inventory

namespace {

template <class T, class F>
std::string joined(const std::vector<T>& items, F item) {
  if (items.empty()) return "-";
  std::string out;
  for (const auto& e : items) {
    if (!out.empty()) out += ',';
    out += item(e);
  }
  return out;
}

std::string first_detail(const std::vector<ChannelEntry>& entries,
                         std::optional<uint64_t> ChannelDetails::* field) {
  for (const auto& e : entries) {
    if (e.details && (*e.details).*field) return std::to_string(*((*e.details).*field));
  }
  return "-";
}

}  // namespace

std::vector<uint16_t> engine_session_ports(const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<uint16_t> out;
  for (const std::string& raw : names) {
    std::string_view n = raw;
    while (!n.empty() && (n.front() == ' ' || n.front() == '\t' || n.front() == '\r')) n.remove_prefix(1);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t' || n.back() == '\r')) n.remove_suffix(1);
    if (n.size() <= prefix.size() || !n.starts_with(prefix)) continue;
    std::string_view d = n.substr(prefix.size());
    if (d.front() == '+') d.remove_prefix(1);
    if (d.empty()) continue;
    if (auto v = text::digits_value(d, 65535)) out.push_back(static_cast<uint16_t>(*v));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {
// Process-wide: read by the inventory, which is one per process (`engine_inventory_global`).
std::mutex g_sessions_mu;
std::function<std::vector<std::string>()> g_sessions;
}  // namespace

void engine_inventory_sessions_set(std::function<std::vector<std::string>()> lister) {
  std::lock_guard g(g_sessions_mu);
  g_sessions = std::move(lister);
}

std::optional<ChannelDetails> engine_channel_details(const bj::value& ready) {
  if (!ready.is_object()) return std::nullopt;
  const bj::object& o = ready.get_object();
  const auto* status = o.if_contains("status");
  if (!status || !status->is_string() || (status->get_string() != "ready" && status->get_string() != "retiring"))
    return std::nullopt;
  auto live = probe_doc_whole(o.if_contains("liveAgents"));
  if (!live) return std::nullopt;
  auto flag = [](const bj::object* c, std::string_view key) {
    const auto* v = c ? c->if_contains(key) : nullptr;
    return v && v->is_bool() ? v->get_bool() : true;
  };
  ChannelDetails d;
  d.retiring = status->get_string() == "retiring";
  d.live_agents = *live;
  if (const auto* kids = o.if_contains("children"); kids && kids->is_array()) {
    for (const auto& k : kids->get_array()) {
      const bj::object* c = k.if_object();
      ChannelChild child;
      child.cwd_present = flag(c, "cwdPresent");
      child.turn_open = flag(c, "turnOpen");
      child.background_shells = probe_doc_whole(c ? c->if_contains("backgroundShells") : nullptr).value_or(0);
      d.children.push_back(child);
    }
  }
  d.uptime_seconds = probe_doc_whole(o.if_contains("uptimeSeconds")).value_or(0);
  d.machine_claude_procs = probe_doc_whole(o.if_contains("machineClaudeProcs"));
  d.mem_free_pct = probe_doc_whole(o.if_contains("memFreePct"));
  d.build_number = probe_doc_whole(o.if_contains("buildNumber"));
  if (const auto* id = o.if_contains("engineId"); id && id->is_string() && !id->get_string().empty())
    d.engine_id = std::string(id->get_string());
  return d;
}

std::vector<ChannelEntry> engine_status_channels_probe(const std::vector<uint16_t>& ports,
                                                       const std::vector<std::string>& sessions) {
  using namespace std::chrono_literals;
  const std::vector<uint16_t> in_tmux = engine_session_ports(sessions, "qr-eng-");
  std::vector<uint16_t> all = in_tmux;
  for (uint16_t port : ports)
    if (port != 0) all.push_back(port);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<ChannelEntry> out;
  for (uint16_t port : all) {
    ChannelEntry e;
    e.port = port;
    if (auto ready = engine_get_ready(port, 500ms)) e.details = engine_channel_details(*ready);
    const bool session = std::binary_search(in_tmux.begin(), in_tmux.end(), port);
    // A port no session names holds an engine only when one answers there;
    // what keeps such an engine is not known here.
    if (!session && !e.details) continue;
    e.keeper = session ? "tmux" : "-";
    out.push_back(std::move(e));
  }
  return out;
}

std::string engine_inventory_summary(std::string_view flavor, const std::vector<ChannelEntry>& entries) {
  uint64_t live = 0, launchd = 0;
  for (const auto& e : entries) {
    if (e.details) live += e.details->live_agents;
    launchd += e.keeper == "launchd";
  }
  std::string ports = joined(entries, [](const ChannelEntry& e) { return std::to_string(e.port); });
  std::string engines = joined(entries, [](const ChannelEntry& e) {
    std::string build = "-", id = "-";
    if (e.details) {
      if (e.details->build_number && *e.details->build_number != 0) build = std::to_string(*e.details->build_number);
      if (e.details->engine_id && !e.details->engine_id->empty()) id = e.details->engine_id->substr(0, 8);
    }
    return std::to_string(e.port) + ":" + e.keeper + ":" + build + ":" + id;
  });
  std::string s;
  s += "flavor=" + std::string(flavor);
  s += " daemons=" + std::to_string(entries.size());
  s += " live_children=" + std::to_string(live);
  s += " ports=" + ports;
  s += " machine_claude=" + first_detail(entries, &ChannelDetails::machine_claude_procs);
  s += " mem_free_pct=" + first_detail(entries, &ChannelDetails::mem_free_pct);
  s += " launchd=" + std::to_string(launchd);
  s += " engines=" + engines;
  return s;
}

bool engine_inventory_spawn(std::function<void()> job) {
  try {
    std::thread([job = std::move(job)] {
      detail::set_thread_name("tillerd-inventory");
      job();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    kit::warn("tillerd.inventory_skipped").kv("reason", "threadSpawnFailed");
    return false;
  }
}

EngineInventory::EngineInventory(std::chrono::milliseconds interval, Steps steps, Clock::time_point created)
    : interval_(interval), steps_(std::move(steps)), last_start_(created) {}

void EngineInventory::set_interval(std::chrono::milliseconds interval) {
  std::lock_guard g(mu_);
  interval_ = interval;
}

bool EngineInventory::pass(Clock::time_point now) {
  std::lock_guard g(mu_);
  if (now - last_start_ < interval_) return false;
  bool idle = false;
  // A job still under way keeps the last start, so the next pass tries again.
  if (!running_.compare_exchange_strong(idle, true)) return false;
  last_start_ = now;
  if (!steps_.spawn([this] { run_job(); })) {
    running_.store(false);
    return false;
  }
  return true;
}

void EngineInventory::run_job() {
  std::string summary = steps_.compute();
  bool changed;
  {
    std::lock_guard g(summary_mu_);
    changed = last_summary_ != summary;
    last_summary_ = summary;
    // Logged under the lock so two summaries never appear out of order.
    if (changed) steps_.log(summary);
  }
  running_.store(false);
}

std::optional<std::string> EngineInventory::last_summary() const {
  std::lock_guard g(summary_mu_);
  return last_summary_;
}

void engine_inventory_log(const std::string& summary) { kit::info("tillerd.inventory").text(" " + summary); }

EngineInventory& engine_inventory_global(std::chrono::milliseconds interval, std::vector<uint16_t> ports) {
  // The ports of the latest pass: this PC's engine may have moved since.
  static std::mutex ports_mu;
  static std::vector<uint16_t> current;
  {
    std::lock_guard g(ports_mu);
    current = std::move(ports);
  }
  static EngineInventory* inventory = new EngineInventory(
      interval, EngineInventory::Steps{
                    [] {
                      std::vector<uint16_t> probe;
                      {
                        std::lock_guard g(ports_mu);
                        probe = current;
                      }
                      std::function<std::vector<std::string>()> lister;
                      {
                        std::lock_guard g(g_sessions_mu);
                        lister = g_sessions;
                      }
                      return engine_inventory_summary(kit::kFlavour,
                                                      engine_status_channels_probe(probe, lister ? lister() : std::vector<std::string>{}));
                    },
                    engine_inventory_log, engine_inventory_spawn});
  inventory->set_interval(interval);
  return *inventory;
}

// ---- Progress throttle

bool progress_throttle_pass(ProgressThrottle& t, std::string_view step, std::chrono::steady_clock::time_point now) {
  if (t.last_step && *t.last_step == step) {
    auto passed = now < t.last_at ? std::chrono::steady_clock::duration::zero() : now - t.last_at;
    if (passed < t.min_interval) return false;
  }
  t.last_at = now;
  t.last_step = std::string(step);
  return true;
}

}  // namespace quorrin::engine_link
