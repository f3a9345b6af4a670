// Bounded runs of probe programs (ps): a time-out, an output cap, and the
// output only when the program succeeded. A hung or flooding ps can
// therefore never pin the thread that asked. Also the machine harness count
// and the per-child memory sample built on top of such runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::fleet {

struct ProbeRequest {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // on top of the engine's own
  // Whether the output counts only after exit status 0. Listings whose
  // program exits non-zero after printing what it found (ps -p with a pid
  // gone meanwhile, lsof) set it false.
  bool need_exit_zero = true;
  // Invalid UTF-8 is replaced instead of failing the run.
  bool utf8_lossy = false;
};

struct ProbeLimits {
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds poll = std::chrono::milliseconds(10);
  uint64_t output_cap = 8u << 20;  // 8 MiB
};

// Runs the program with stdout captured and stderr to the null device. The
// output, when the program exited 0 (or at all, without `need_exit_zero`)
// within the time-out, wrote at most the cap and wrote valid UTF-8 (or any
// bytes, replaced, with `utf8_lossy`); none otherwise. Blocks for up to the time-out
// (plus the time the killed program takes to go). A time-out is logged.
std::optional<std::string> probe_run(const ProbeRequest& req, const ProbeLimits& limits = {});

// WARN tillerd.probe_timeout program=<program> timeout_ms=<ms>.
void probe_log_timeout(std::string_view program, std::chrono::nanoseconds timeout);

// Markers of the command lines of harnesses the desktop app launched.
inline constexpr std::string_view kHooksSettingsMarker = "quorrin-hooks-settings";
inline constexpr std::string_view kEngineFolderMarker = "quorrin-engine";

// Lines of a "pid=,command=" listing whose command hands the hook settings
// marker over as the value of "--settings" (the next argument, or after
// "="; a value may hold blanks, so it runs to the next argument that
// begins with "-") and does not name the engine folder. A process that
// merely names the marker elsewhere is no harness the app launched.
uint64_t machine_harness_count(std::string_view listing);

// The listing the machine count reads: ps of the processes of this
// engine's own (effective) user only. What another user runs can neither
// take this user's slots nor fill the listing.
ProbeRequest machine_harness_listing();

// "-o pid=,rss= -p <pid>..." for the pids in order; none for no pids.
std::optional<std::vector<std::string>> usage_rss_args(const std::vector<uint32_t>& pids);
// pid → rss of a "pid=,rss=" listing; lines without two numbers are
// skipped, a later line for a pid replaces the earlier one.
std::map<uint32_t, uint64_t> usage_rss_parse(std::string_view listing);

struct SampledChild {
  uint32_t pid = 0;
  std::string agent_id;
  auto operator<=>(const SampledChild&) const = default;
};

struct UsageSample {
  std::optional<uint64_t> machine_harness_count;
  std::map<uint32_t, uint64_t> rss_by_pid;
  std::set<SampledChild> children;
  std::chrono::steady_clock::time_point taken_at{};
};

// Stand-ins the engine may carry for the two ps probes (tests, fixed
// settings): when set they are used instead of running ps.
struct FleetOverrides {
  // A fixed machine harness count; the inner none says "no count".
  std::optional<std::optional<uint64_t>> machine_harness_count;
  std::function<std::map<uint32_t, uint64_t>(const std::vector<uint32_t>& pids)> rss_probe;
};

// The engine's current usage sample and its bookkeeping.
struct UsageSampleState {
  mutable std::mutex mu;
  std::shared_ptr<const UsageSample> current;  // guarded by mu
  std::atomic<uint64_t> probe_runs{0};
  // Set by whoever starts a sample task, cleared by the task (also when it is dropped).
  std::atomic<bool> running{false};

  std::shared_ptr<const UsageSample> latest() const {
    std::lock_guard lk(mu);
    return current;
  }
};

}  // namespace quorrin::fleet
