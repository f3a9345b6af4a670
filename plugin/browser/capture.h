// Where the agents' console and network reads left off, and the arguments
// of the page agent's console and network queries. The page agent numbers
// each document's console and network entries from 0 and names the
// document with a random generation; a read "since the last call" resumes
// at the cursor kept per (agent, tab, kind), and starts again at 0 when the
// page's generation is no longer the cursor's (the tab navigated or
// reloaded). The tool host's log query (browser_mcp/page_host.h) drives
// them and reads the page's reply with `log_reply_read`.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/browser/browser_state.h"

namespace quorrin::agents::browser {

// The page agent's arguments, in its positional order.
boost::json::object browser_console_query_args(const std::optional<std::string>& level,
                                               const std::optional<std::string>& pattern, uint64_t since_seq);
boost::json::object browser_network_query_args(const std::optional<std::string>& status,
                                               const std::optional<std::string>& host_pattern, uint64_t since_seq);

// (generation, next sequence); ("", 0) when there is none.
std::pair<std::string, uint64_t> browser_capture_cursor_get(BrowserState& b, std::string_view agent_id,
                                                            std::string_view tab_id, std::string_view kind);
void browser_capture_cursor_set(BrowserState& b, std::string_view agent_id, std::string_view tab_id,
                                std::string_view kind, std::string generation, uint64_t next_seq);

}  // namespace quorrin::agents::browser
