/*
 * Reads the two spawn knobs from the environment and counts the harness processes on the machine.
 * Each raw value is parsed into one of three cases, unset, valid or malformed, and
 * spawn_limits_from_env keeps the struct's default for the first and last, logging only the
 * malformed one.
 */
#include "engine/server/daemon/limits.h"

#include <cstdlib>
#include <string>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "engine/fleet/text.h"

namespace quorrin::server {

namespace {

// The view returned points into keep, so it holds only while the caller's string lives and is not
// changed.
std::optional<std::string_view> env_view(const char* name, std::string& keep) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  keep = v;
  if (!text::utf8_valid(keep)) return std::nullopt;  // not Unicode: counts as unset
  return std::string_view(keep);
}

}  // namespace

MaxProcsParse max_procs_parse(const std::optional<std::string_view>& raw) {
  if (!raw) return LimitUnset{};
  auto v = fleet::unsigned_decimal(fleet::trim_unicode_space(*raw), UINT64_MAX);
  if (!v) return LimitMalformed{};
  return *v;
}

MemPctParse mem_free_pct_parse(const std::optional<std::string_view>& raw) {
  if (!raw) return LimitUnset{};
  auto v = fleet::unsigned_decimal(fleet::trim_unicode_space(*raw), 65535);
  // The parse runs in a wider type than the result, so 101 is seen as 101 and refused before the
  // cast to uint8_t could cut anything off.
  if (!v || *v > 100) return LimitMalformed{};
  return static_cast<uint8_t>(*v);
}

std::optional<uint64_t> machine_claude_procs(const fleet::FleetOverrides& overrides) {
  // A fixed count skips the probe, so no process is started.
  if (overrides.machine_harness_count) return *overrides.machine_harness_count;
  auto out = fleet::probe_run(fleet::machine_harness_listing());
  if (!out) return std::nullopt;
  return fleet::machine_harness_count(*out);
}

SpawnLimits spawn_limits_from_env() {
  SpawnLimits limits;
  std::string keep;
  auto procs = max_procs_parse(env_view("QUORRIN_MAX_CLAUDE_PROCS", keep));
  if (auto* n = std::get_if<uint64_t>(&procs)) {
    limits.max_claude_procs = *n;
  } else if (std::holds_alternative<LimitMalformed>(procs)) {
    log::warn("tillerd.limits_malformed")
        .kv("knob", "QUORRIN_MAX_CLAUDE_PROCS")
        .kv("using_default", kDefaultMaxHarnessProcs);
  }
  // keep can be used again because procs already holds a parsed number, not a view into it.
  auto pct = mem_free_pct_parse(env_view("QUORRIN_MIN_MEM_FREE_PCT", keep));
  if (auto* n = std::get_if<uint8_t>(&pct)) {
    limits.min_mem_free_pct = *n;
  } else if (std::holds_alternative<LimitMalformed>(pct)) {
    log::warn("tillerd.limits_malformed")
        .kv("knob", "QUORRIN_MIN_MEM_FREE_PCT")
        .kv("using_default", static_cast<unsigned>(kDefaultMinMemFreePct));
  }
  return limits;
}

}  // namespace quorrin::server
