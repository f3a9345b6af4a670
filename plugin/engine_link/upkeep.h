// Small background upkeep of the app's view of its engines and agents: the
// activity tally the notification thread keeps (tray state and which word
// deserves a desktop notice), the periodic inventory line of this PC's
// engines, and a throttle for repeated progress steps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quorrin::engine_link {

// ---- Activity tally

enum class TallyAggregate : uint8_t { idle = 0, busy = 1, attention = 2, unchanged = 255 };
enum class NoticeKind : uint8_t { done = 0, attention = 1, none = 2 };
enum class ToastMode : uint8_t { focused = 0, installed_only = 1, show = 255 };

struct TallyView {
  bool agent_in_view = false;    // the main window is visible and shows this agent
  bool window_in_front = false;  // the main window is visible and in the foreground
  bool toasts_available = false;
};

struct TallyOutcome {
  uint64_t busy = 0, attention = 0;
  TallyAggregate aggregate = TallyAggregate::unchanged;
  NoticeKind kind = NoticeKind::none;
  ToastMode toast = ToastMode::show;
  bool flash = false;
  bool operator==(const TallyOutcome&) const = default;
};

// Owned by the notification thread alone, so it has no lock.
struct ActivityTally {
  std::map<std::string, std::string, std::less<>> statuses;
  std::map<std::string, NoticeKind, std::less<>> notified;
  uint64_t busy = 0, attention = 0;
  TallyAggregate aggregate = TallyAggregate::idle;
};

TallyOutcome activity_tally_update(ActivityTally& t, std::string_view agent, std::string_view word,
                                   const TallyView& view);
// After the caller removed a deleted agent from both maps.
TallyOutcome activity_tally_recount(ActivityTally& t);
// "idle", "busy", "attention" (the tray's state words); "" for unchanged.
std::string_view tally_aggregate_word(TallyAggregate a);

// ---- Engine inventory

// One agent child in an engine's /ready answer.
struct ChannelChild {
  bool cwd_present = true;
  bool turn_open = true;
  uint64_t background_shells = 0;
  bool operator==(const ChannelChild&) const = default;
};
// What an engine's /ready answer said, when it was usable (a JSON object
// whose "status" is "ready" or "retiring" and whose "liveAgents" is a whole
// number).
struct ChannelDetails {
  bool retiring = false;
  uint64_t live_agents = 0;
  std::vector<ChannelChild> children;
  uint64_t uptime_seconds = 0;
  std::optional<uint64_t> machine_claude_procs, mem_free_pct, build_number;
  std::optional<std::string> engine_id;
};
// One engine found on this PC: its port, what keeps it running ("tmux",
// "launchd", "-" when not known), and what it said when it answered.
struct ChannelEntry {
  uint16_t port = 0;
  std::string keeper = "tmux";
  std::optional<ChannelDetails> details;
};

// The ports of the names that start with `prefix` and go on with a decimal
// port (an optional "+"), sorted, repeats skipped.
std::vector<uint16_t> engine_session_ports(const std::vector<std::string>& names, std::string_view prefix);
// A /ready body as the inventory reads it; none when it is not usable.
std::optional<ChannelDetails> engine_channel_details(const boost::json::value& ready);
// One entry per engine session ("qr-eng-<port>") among `sessions`, kept by
// "tmux", with no details when its /ready (0.5 s) gives nothing usable;
// and one per port of `ports` that no session names whose engine answers
// usably there (what keeps it is not known: "-"). Ascending port order,
// each port asked once.
std::vector<ChannelEntry> engine_status_channels_probe(const std::vector<uint16_t>& ports,
                                                       const std::vector<std::string>& sessions = {});
// The names of the sessions on the app's dedicated tmux server where this
// PC's engine runs; set by the app at start (empty until then).
void engine_inventory_sessions_set(std::function<std::vector<std::string>()> lister);
// "flavor=… daemons=… live_children=… ports=… machine_claude=… mem_free_pct=… launchd=… engines=…"
std::string engine_inventory_summary(std::string_view flavor, const std::vector<ChannelEntry>& entries);

// Runs the job on a new thread "tillerd-inventory" that nobody joins; false
// (the job discarded, a warning logged) when the thread cannot be started.
bool engine_inventory_spawn(std::function<void()> job);

// The inventory's state: at most one job per interval, start to start, never
// two at a time; the line is logged only when it changed. A job refers to
// its state, which must outlive it (the process-wide one lives for good).
class EngineInventory {
 public:
  using Clock = std::chrono::steady_clock;
  struct Steps {
    std::function<std::string()> compute;              // the summary
    std::function<void(const std::string&)> log;       // the INFO line
    std::function<bool(std::function<void()>)> spawn;  // engine_inventory_spawn
  };
  EngineInventory(std::chrono::milliseconds interval, Steps steps, Clock::time_point created = Clock::now());
  // One supervision pass; true when it handed a job to the spawner.
  bool pass(Clock::time_point now = Clock::now());
  // Tests shorten the interval of the process-wide one.
  void set_interval(std::chrono::milliseconds interval);
  bool running() const { return running_.load(); }
  std::optional<std::string> last_summary() const;

 private:
  void run_job();
  std::chrono::milliseconds interval_;
  Steps steps_;
  std::mutex mu_;
  Clock::time_point last_start_;
  std::atomic<bool> running_{false};
  mutable std::mutex summary_mu_;
  std::optional<std::string> last_summary_;
};

// The one of this process, created on the first call; its interval and the
// `ports` its job probes are those of the latest call.
EngineInventory& engine_inventory_global(std::chrono::milliseconds interval, std::vector<uint16_t> ports);
// The INFO "tillerd.inventory" line with the summary.
void engine_inventory_log(const std::string& summary);

// ---- Progress throttle

struct ProgressThrottle {
  std::chrono::steady_clock::duration min_interval = std::chrono::milliseconds(250);
  std::chrono::steady_clock::time_point last_at{};
  std::optional<std::string> last_step;
};
// Whether the step may be emitted now; when it may, it is recorded.
bool progress_throttle_pass(ProgressThrottle& t, std::string_view step,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace quorrin::engine_link
