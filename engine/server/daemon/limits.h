// How many harness processes the machine may run (the knob's name is fixed
// by its users) and how little free memory is tolerated before a new
// harness process is refused: two knobs read once at start-up. The
// admission decision itself belongs to spawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/fleet/probe.h"

namespace quorrin::server {

struct SpawnLimits {
  uint64_t max_claude_procs = 24;
  uint8_t min_mem_free_pct = 12;  // 0 turns the memory check off
};

inline constexpr uint64_t kDefaultMaxHarnessProcs = 24;
inline constexpr uint8_t kDefaultMinMemFreePct = 12;

// Unset → nullopt-in-variant; a valid value; or malformed.
struct LimitUnset {};
struct LimitMalformed {};
using MaxProcsParse = std::variant<LimitUnset, uint64_t, LimitMalformed>;
using MemPctParse = std::variant<LimitUnset, uint8_t, LimitMalformed>;

MaxProcsParse max_procs_parse(const std::optional<std::string_view>& raw);
MemPctParse mem_free_pct_parse(const std::optional<std::string_view>& raw);

// How many processes of this user run with the app's hook settings (and
// are not the engine): from ps, or the fixed count of the overrides. None
// when ps cannot be read. Blocking (bounded by the probe's time-out).
std::optional<uint64_t> machine_claude_procs(const fleet::FleetOverrides& overrides);

// QUORRIN_MAX_CLAUDE_PROCS and QUORRIN_MIN_MEM_FREE_PCT; a malformed value
// is logged (WARN tillerd.limits_malformed) and the default used.
SpawnLimits spawn_limits_from_env();

}  // namespace quorrin::server
