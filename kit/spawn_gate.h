// The spawn gate: one process-wide switch that stops the app from starting
// programs into a session that is ending. The session-end handling holds it
// and releases it; every program start asks the spawn check, which reads the
// gate and counts what it refuses and admits.
//
// Every program the app starts is built by `spawn_gate_check`, which sets the
// no-window creation flag and, while the kit's spawn gate is held (or the
// system reports it is shutting down), returns a refused command: its
// `refused` member names the reason and `platform::Child::spawn` fails it
// with invalid input before any process is made (its program text holds a NUL
// as well, so no name on PATH can ever run in its place). Refusals are logged
// at the 1st, 20th, 40th, …; the count starts again when the gate is
// released. Pseudo-terminal starts pass the same check
// (`spawn_gate_check_pty`): a refused one fails in `platform::PtyPair::spawn`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/pty.h"

namespace quorrin::kit {

class SpawnGate {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a hold lasts before the session may count as going on.
  static constexpr std::chrono::seconds kSessionContinuesAfter{20};

  // `probe` answers whether the operating system is shutting down.
  explicit SpawnGate(std::function<bool()> probe) : probe_(std::move(probe)) {}

  // Holds the gate (again: the hold instant moves forward); logs
  // "spawn_gate.held" when it was released before.
  void hold(std::string_view reason);
  // Releases a held gate and logs "spawn_gate.released" with the refusals
  // counted since; nothing at all when it was not held.
  void release(std::string_view reason);
  // Whether a held gate may be released because the session goes on: held
  // for kSessionContinuesAfter or more at `now` (or with no hold instant)
  // while the system is not shutting down.
  bool session_ending(Clock::time_point now) const;

  bool held() const { return held_.load(); }
  bool probe() const { return probe_(); }
  std::optional<Clock::time_point> held_since() const;
  // For the spawn check: counts one refused start and returns the count
  // since the last release; counts one admitted start.
  uint64_t count_refused() { return refused_.fetch_add(1) + 1; }
  void count_admitted() { admitted_.fetch_add(1); }
  uint64_t refused() const { return refused_.load(); }
  uint64_t admitted() const { return admitted_.load(); }

 private:
  std::function<bool()> probe_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> held_since_;  // under mu_
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> admitted_{0};
  std::atomic<bool> held_{false};
};

// The process's gate, probing platform::os_shutting_down.
SpawnGate& spawn_gate();
void spawn_gate_hold(std::string_view reason);
void spawn_gate_release(std::string_view reason);
bool spawn_gate_session_ending(SpawnGate::Clock::time_point now);

// The check of one program start: the refusal's reason ("sessionEnding"
// while the gate is held, else "osShuttingDown" while the system shuts
// down), counted and logged as "spawn_gate.refused" at the 1st, 20th, 40th,
// ...; none when the start may go ahead (counted as admitted).
std::optional<std::string_view> spawn_gate_refusal(SpawnGate& gate, std::string_view program);
// A pseudo-terminal start through the process's gate: a copy of `s`, its
// `refused` set when the check refuses it.
platform::PtySpawn spawn_gate_check_pty(platform::PtySpawn s);

}  // namespace quorrin::kit
