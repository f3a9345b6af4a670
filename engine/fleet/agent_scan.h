// The agent process scan of the machine the app itself runs on: the
// processes started with the app's hook settings (and not the engine), each
// with the QUORRIN_AGENT_ID of its environment and its working folder. Read
// straight from /proc where there is one; elsewhere from `ps` twice and
// `lsof`, each a bounded probe (probe.h: 2 s, 8 MiB). The records are what
// the host scan script yields, so one reader of records serves both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fleet/probe.h"

namespace quorrin::fleet {

inline constexpr std::string_view kAgentIdVariable = "QUORRIN_AGENT_ID";

struct AgentProcess {
  uint32_t pid = 0;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  bool operator==(const AgentProcess&) const = default;
};

// /proc when /proc/self/environ can be looked at, else the probe chain.
// None: the scan failed; empty: no agent process. Blocks for at most three
// probes.
std::optional<std::vector<AgentProcess>> agent_process_scan_local();

// Every process directory under `root` whose command line holds the hook
// settings marker and not the engine marker, in directory order. No
// ownership test: another user's process comes without id or folder, as
// its environment and cwd cannot be read. None when `root` cannot be listed.
std::optional<std::vector<AgentProcess>> proc_agent_scan(const std::filesystem::path& root);

// The probe chain: `ps -axo pid=,command=` (exit 0 required), then
// `ps -E -ww -o pid=,command= -p <pid>...` for the environments, then, for
// records still without an agent id, `lsof -a -d cwd -Fpn -p <pids>`.
std::optional<std::vector<AgentProcess>> agent_process_scan_probes(const ProbeLimits& limits = {});

// Readers of the chain's listings.
std::vector<uint32_t> ps_agent_pids(std::string_view listing);
std::vector<AgentProcess> ps_env_agent_rows(std::string_view listing);
std::optional<std::string> env_agent_id(std::string_view line);
std::map<uint32_t, std::string> lsof_cwd_parse(std::string_view listing);

}  // namespace quorrin::fleet
