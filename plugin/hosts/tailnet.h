// The tailnet status of this PC and of every SSH host, from one reading of
// the Tailscale tool: whether a host is a tailnet peer and how it is
// reached, what changed since the last reading (log lines, whether the UI
// needs a new event, which engine links should stop waiting), and the
// refresh that keeps it current: a background thread while somebody needs
// it, the UI command with a short cache, and the publishing of results.
// Nothing here is written to disk.
//
// The tailnet reads Tailscale's tool with boost's JSON parser
// (the status is read for a few members and its key order does not matter).
// Its refresh thread waits through a `TailnetClock`, so tests drive it with a
// clock whose waits jump to their deadline. The thread ("tailnet-refresh")
// starts with the plugin and runs for the process: every 30 s while the page
// polls (`state_poll` kicks it when the previous poll is 15 s or more old) or
// some host's engine link is not ready, parked otherwise;
// `host_tailnet_status` shares its cache (2 s) and its refresh lock
// (`host_tailnet_shared`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/fields.h"
#include "plugin/hosts/tailscale_status.h"

namespace quorrin::tailnet {

using Clock = std::chrono::steady_clock;

enum class TailnetPath : uint8_t { direct, relay, idle };

struct HostTailnet {
  enum class Kind : uint8_t { online, offline, notOnTailnet, unknown };
  Kind kind = Kind::unknown;
  TailnetPath path = TailnetPath::idle;  // online only
  std::optional<int64_t> last_seen_ms;   // offline only
};
std::string_view host_tailnet_kind_word(const HostTailnet& h);
// "direct", "relay" or "idle" when online, else "-".
std::string_view host_tailnet_path_word(const HostTailnet& h);

struct TailnetStatus {
  std::map<std::string, HostTailnet> hosts;  // by host id, byte-wise
  uint64_t read_at_ms = 0;
  std::optional<int32_t> key_expires_in_days;
  bool key_expired = false;
  TailnetSelfState self_state = TailnetSelfState::unknown;
};
// Everything but readAtMs.
bool tailnet_status_equal(const TailnetStatus& a, const TailnetStatus& b);

// The status as the page reads it: a host's path only when it is online,
// when it was last seen (or null) only when it is offline.
struct TailnetSelfPage {
  std::string_view state;
  std::optional<int32_t> key_expires_in_days;
  bool key_expired = false;
};
struct TailnetHostPage {
  std::string_view kind;
  std::optional<std::string_view> path;
  std::optional<std::optional<int64_t>> last_seen_ms;
};
struct TailnetPage {
  TailnetSelfPage self;
  std::map<std::string, TailnetHostPage> hosts;
  uint64_t read_at_ms = 0;
};
constexpr auto json_record(std::type_identity<TailnetSelfPage>) {
  using namespace quorrin::json;
  return record<TailnetSelfPage>("tailnet self", field("state", &TailnetSelfPage::state),
                          field("keyExpiresInDays", &TailnetSelfPage::key_expires_in_days, optional, null_absent),
                          field("keyExpired", &TailnetSelfPage::key_expired));
}
constexpr auto json_record(std::type_identity<TailnetHostPage>) {
  using namespace quorrin::json;
  return record<TailnetHostPage>("tailnet host", field("kind", &TailnetHostPage::kind),
                          field("path", &TailnetHostPage::path, optional, omit_absent),
                          field("lastSeenMs", &TailnetHostPage::last_seen_ms, optional, omit_absent));
}
constexpr auto json_record(std::type_identity<TailnetPage>) {
  using namespace quorrin::json;
  return record<TailnetPage>("tailnet status", field("self", &TailnetPage::self), field("hosts", &TailnetPage::hosts),
                             field("readAtMs", &TailnetPage::read_at_ms));
}
// The page's form (`TailnetPage`) as text.
std::string tailnet_status_to_json(const TailnetStatus& s);

// (host id, alias) in document order.
using TailnetHosts = std::vector<std::pair<std::string, std::string>>;

struct TailnetRefresh {
  std::vector<std::pair<std::string, std::string>> wakes;  // host id, reason word
  std::vector<std::string> log_lines;
  TailnetStatus status;
  bool changed = false;
};

struct TailnetTracker {
  std::mutex mu;
  std::optional<std::string> last_outcome;
  std::set<std::string> known_tailnet_hosts;
  std::map<std::string, std::string> alias_hostnames;
  std::map<std::string, std::pair<std::string, std::string>> logged_host_words;
  std::optional<std::pair<Clock::time_point, TailnetStatus>> last_read;
  std::optional<TailnetStatus> last_emitted;
  std::optional<std::tuple<std::optional<int32_t>, bool, TailnetSelfState>> last_logged_self;
};

// One reading of the tool: a TailnetRead, or the self state it stands for
// with no peer list and maybe a failure word.
struct TailnetReading {
  TailnetRead read;
  std::optional<std::string> failure;
};
TailnetReading tailnet_reading_from(const ToolResult& tool, int64_t now_ms);

bool looks_like_tailnet_address(std::string_view name);
std::optional<std::string> ssh_config_hostname(const std::string& alias);

TailnetRefresh tailnet_status_read(TailnetTracker& tracker, Clock::time_point instant, const TailnetHosts& hosts,
                                   std::map<std::string, std::string> alias_map, const TailnetReading& reading,
                                   uint64_t now_ms);
// `resolve` and `read_tool` are the ssh -G lookup and the tool's run.
class TailnetClock;
// `resolve` and `read_tool` are the ssh -G lookup and the tool's run; the
// instant is taken from `clock` once the tool has answered.
TailnetRefresh tailnet_refresh_once(TailnetTracker& tracker, const TailnetHosts& hosts, uint64_t now_ms,
                                    TailnetClock& clock,
                                    const std::function<std::optional<std::string>(const std::string&)>& resolve,
                                    const std::function<ToolResult()>& read_tool);

// ----- refresh and event -----

struct TailnetTimings {
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  std::chrono::nanoseconds poll_recent = std::chrono::seconds(15);
  std::chrono::nanoseconds cache_fresh = std::chrono::seconds(2);
};

// The clock of the refresh: a real one, or a test's.
class TailnetClock {
 public:
  virtual ~TailnetClock() = default;
  virtual Clock::time_point now() = 0;
  virtual uint64_t wall_ms() = 0;
  // Waits on `cv` (with `lk` held) until `done` or the deadline.
  virtual void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Clock::time_point deadline,
                          const std::function<bool()>& done) = 0;
};
TailnetClock& tailnet_real_clock();

// What the refresh needs of the rest of the app.
struct TailnetApp {
  std::function<TailnetHosts()> host_list;  // under the document's lock
  std::function<bool()> some_link_not_ready;
  std::function<std::expected<void, std::string>(std::string_view event, std::string_view payload)> emit;
  std::function<void(const std::string& host_id, const std::string& reason)> wake;
  std::function<std::optional<std::string>(const std::string&)> resolve = ssh_config_hostname;
  std::function<ToolResult()> read_tool = [] { return tailscale_status_json(); };
};

// The tailnet's members of the plugin's shared state.
struct TailnetShared {
  std::mutex refresh_mu;
  std::mutex signal_mu;
  std::condition_variable signal_cv;
  bool kick = false;
  std::mutex poll_mu;
  std::optional<Clock::time_point> last_state_poll;
  TailnetTracker tracker;
  TailnetTimings timings;
  TailnetClock* clock = &tailnet_real_clock();
};

// The state poll's part: notes the poll, and kicks the thread when the
// previous poll is absent or at least poll_recent old.
void tailnet_note_state_poll(TailnetShared& sh);
void tailnet_publish(const TailnetApp& app, const TailnetRefresh& r);
TailnetStatus host_tailnet_status_body(TailnetShared& sh, const TailnetApp& app);
// One turn of the refresh thread: wait for the period or a kick, then
// refresh when somebody needs it, else park.
void tailnet_refresh_step(TailnetShared& sh, const TailnetApp& app, bool& parked);
[[noreturn]] void tailnet_refresh_thread(TailnetShared& sh, const TailnetApp& app);

}  // namespace quorrin::tailnet
