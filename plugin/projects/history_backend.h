// The history index of every engine the app is linked to: this PC's engine
// first, then each SSH host's, sorted by host id (`history_backend_select`).
// One request cycle serves a search and a prepare-reopen: wait for the
// link (25 ms rounds), no "history" feature is unsupported at once, else a
// request id of its own, sent and awaited, all within one deadline; any
// other failure is unavailable. `history_list` asks every backend at once on
// "history-query" threads, waits the time-out and 200 ms more, stands the
// cache in for a host that did not answer, and orders and cuts the rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/protocol/server_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/projects/history_commands.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

struct HistoryBackendEntry {
  std::optional<std::string> host_id;           // none: this PC
  // A host's base folder, when known; for this PC, its app folder in the
  // distribution once its agents work there.
  std::optional<std::string> remote_base_root;
  engine_link::ClientRef client;
};

// This PC's engine, then every host engine link by host id (bytewise).
std::vector<HistoryBackendEntry> history_backend_select(AppState& st);

struct HistoryQueryOutcome {
  enum Kind : uint8_t { results, unsupported, unavailable } kind = unavailable;
  std::vector<protocol::HistorySession> sessions;
  protocol::HistoryProgress progress;
};
struct HistoryReopenOutcome {
  enum Kind : uint8_t { ready, refused, unsupported, unavailable } kind = unavailable;
  std::optional<std::string> branch;      // ready
  std::optional<std::string> session_id;  // ready: the session the engine prepared
  std::string code;                       // refused: the engine's error code
};

HistoryQueryOutcome history_backend_query(engine_link::EngineClient& c, const std::string& query,
                                          const std::vector<std::string>& cwd_prefixes, uint32_t limit,
                                          std::chrono::steady_clock::duration timeout);
HistoryReopenOutcome history_backend_prepare_reopen(engine_link::EngineClient& c, const std::string& session_id,
                                                    const std::string& target_cwd,
                                                    std::chrono::steady_clock::duration timeout);

// The sessions of each host's last answer (none: this PC), and the opens
// running now by {host, session}.
struct HistoryState {
  std::mutex mu;
  std::map<std::optional<std::string>, std::vector<protocol::HistorySession>> cache;
  std::set<std::pair<std::optional<std::string>, std::string>> opening;
};

inline constexpr std::chrono::seconds kHistoryQueryTimeout{3};
inline constexpr std::chrono::seconds kHistoryPrepareTimeout{30};

// 50 without a limit, 0 is 1, at most 200.
uint32_t history_effective_limit(std::optional<uint32_t> limit);

// The cached sessions matching every white-space separated word of the
// query (lowercased) in title, AI title and first prompt; their snippet
// dropped, `matchedIn` "title" when there are words.
std::vector<protocol::HistorySession> history_cached_matches(const std::vector<protocol::HistorySession>& cached,
                                                             const std::string& query);

// The working-folder prefixes one backend is searched under.
std::vector<std::string> history_lookup_prefixes(const vuvudazid::Vuvudazid& doc,
                                                 const std::optional<std::filesystem::path>& local_clones,
                                                 const HistoryBackendEntry& b);

HistoryQueryResult history_list(const vuvudazid::Vuvudazid& doc, const std::optional<std::filesystem::path>& local_clones,
                                const std::vector<HistoryBackendEntry>& backends, HistoryState& state,
                                const HistoryQueryArgs& request, std::chrono::steady_clock::duration timeout);

}  // namespace quorrin::agents
