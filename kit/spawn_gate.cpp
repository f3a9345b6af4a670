/*
 * Keeps the held flag, the hold instant and the counters of the gate, and decides for each program
 * start whether it may go ahead. Flag and counters are atomic, so the check itself takes no lock;
 * the mutex guards only the instant.
 */
#include "kit/spawn_gate.h"

#include <filesystem>

#include "kit/log.h"
#include "platform/session.h"

namespace quorrin::kit {

// The instant is written before `held` is set, and `held` cleared before the
// instant: a release racing a hold can leave the gate held without an
// instant, which session_ending() answers from the probe alone.
void SpawnGate::hold(std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    held_since_ = Clock::now();
  }
  // Only the caller that turns the flag on logs; a repeated hold just moves the instant.
  if (!held_.exchange(true)) info("spawn_gate.held").kv("reason", reason);
}

void SpawnGate::release(std::string_view reason) {
  if (!held_.exchange(false)) return;
  {
    std::lock_guard lk(mu_);
    held_since_.reset();
  }
  // Reads and clears in one step, so a refusal arriving meanwhile is counted for this release or
  // the next, never lost.
  uint64_t refused = refused_.exchange(0);
  info("spawn_gate.released").kv("reason", reason).kv("refused", refused);
}

std::optional<SpawnGate::Clock::time_point> SpawnGate::held_since() const {
  std::lock_guard lk(mu_);
  return held_since_;
}

bool SpawnGate::session_ending(Clock::time_point now) const {
  if (!held_.load()) return false;
  auto since = held_since();
  // A `now` taken before the latest hold also counts as too early. After 19 seconds the answer is
  // no; from 20 on the probe decides.
  if (since && (now < *since || now - *since < kSessionContinuesAfter)) return false;
  return !probe_();
}

SpawnGate& spawn_gate() {
  static SpawnGate gate([] { return platform::os_shutting_down(); });
  return gate;
}

void spawn_gate_hold(std::string_view reason) { spawn_gate().hold(reason); }
void spawn_gate_release(std::string_view reason) { spawn_gate().release(reason); }
bool spawn_gate_session_ending(SpawnGate::Clock::time_point now) { return spawn_gate().session_ending(now); }

std::optional<std::string_view> spawn_gate_refusal(SpawnGate& gate, std::string_view program) {
  std::optional<std::string_view> reason;
  if (gate.held()) reason = "sessionEnding";
  else if (gate.probe()) reason = "osShuttingDown";
  if (!reason) {
    gate.count_admitted();
    return std::nullopt;
  }
  uint64_t n = gate.count_refused();
  std::string name = std::filesystem::path(program).filename().string();
  // A path ending in a slash has no file name, so the whole text is logged.
  if (name.empty()) name = std::string(program);
  if (n == 1 || n % 20 == 0) info("spawn_gate.refused").kv("program", name).kv("reason", *reason).kv("refused", n);
  return reason;
}

platform::PtySpawn spawn_gate_check_pty(platform::PtySpawn s) {
  if (auto reason = spawn_gate_refusal(spawn_gate(), s.program)) s.refused = std::string(*reason);
  return s;
}

}  // namespace quorrin::kit
