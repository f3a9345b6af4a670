// Which processes on a host's Linux side belong to an agent: a scan script
// run by `sh` through the host's transport lists every process of the user
// that carries the app's hook settings on its command line (and is not the
// engine), with its QUORRIN_AGENT_ID and working folder.
//
// Host scans (`plugin/agents/fleet_scan`): a POSIX `sh` script run through
// the host's transport (the distribution by `wsl.exe`, a host by ssh; none on
// `Local`: "noTransport") lists the user's processes whose command line holds
// the hook settings marker and not the engine's, with their
// `QUORRIN_AGENT_ID` and working folder; the markers are written as two
// quoted halves so the scanning shell never matches itself. A process belongs
// to the agent by its id, or, without one, by a working folder that is the
// agent's folder or below it component by component (clone-10 is not
// clone-1); one with neither while a folder is asked for is
// "identityUnreadable" (unless it has ended meanwhile: gone or a zombie, it
// holds nothing and is left out); 8 s for the whole scan ("unreachable"), a
// missing end line "scanFailed". A remote agent's removal scans its host with
// it. The folder-holder commands answer "folderScanIncomplete" when `/proc`
// cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/fleet/agent_scan.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

// One agent process: the script's record (each ends with a NUL), or what this machine's own scan
// reads (`fleet::agent_process_scan_local`), one record for both.
using ScanRecord = fleet::AgentProcess;

std::string fleet_scan_agents_script();
// The records up to the end record; none when it never comes.
std::optional<std::vector<ScanRecord>> fleet_scan_read(std::string_view out);

// The answer: an error word ("noTransport", "unreachable", "scanFailed",
// "identityUnreadable"), or the agent's pids in scan order (empty: none).
struct ScanWord {
  std::string word;
  bool operator==(const ScanWord&) const = default;
};
using ScanAnswer = std::variant<ScanWord, std::vector<uint32_t>>;
ScanAnswer fleet_scan_result_pids(const std::optional<std::vector<ScanRecord>>& records, std::string_view agent_id,
                                  const std::optional<std::string>& folder);
// Blocking: 8 s for the whole scan.
ScanAnswer fleet_scan_agent_pids(const transport::HostTransport& t, std::string_view agent_id,
                                 const std::optional<std::string>& folder);
// The processes working in `folder` on the host, whatever agent id they
// carry: another app of the user may run an agent of the same id elsewhere
// there. One whose folder cannot be read counts when it carries
// `agent_id`. Blocking, as above.
ScanAnswer fleet_scan_folder_pids(const transport::HostTransport& t, std::string_view agent_id,
                                  const std::string& folder);
// The same answer from this machine's own process table, with no script.
ScanAnswer fleet_scan_agent_pids_local(std::string_view agent_id, const std::optional<std::string>& folder);

}  // namespace quorrin::agents
