/*
 * Builds the argument objects of the two log queries and keeps the resume cursors in a map of
 * BrowserState, where a get takes a copy under the lock and a set writes back under it.
 */
#include "plugin/browser/capture.h"

#include <boost/json.hpp>

namespace quorrin::agents::browser {

namespace bj = boost::json;

namespace {
// An absent filter becomes an explicit JSON null, so the query objects hold the same keys whether
// or not a filter is given.
bj::value text_or_null(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }
}  // namespace

bj::object browser_console_query_args(const std::optional<std::string>& level, const std::optional<std::string>& pattern,
                                      uint64_t since_seq) {
  return bj::object{{"level", text_or_null(level)}, {"pattern", text_or_null(pattern)}, {"sinceSeq", since_seq}};
}

bj::object browser_network_query_args(const std::optional<std::string>& status,
                                      const std::optional<std::string>& host_pattern, uint64_t since_seq) {
  return bj::object{{"status", text_or_null(status)}, {"hostPattern", text_or_null(host_pattern)}, {"sinceSeq", since_seq}};
}

std::pair<std::string, uint64_t> browser_capture_cursor_get(BrowserState& b, std::string_view agent_id,
                                                            std::string_view tab_id, std::string_view kind) {
  auto g = b.capture_cursors.lock();
  auto it = g->find({std::string(agent_id), std::string(tab_id), std::string(kind)});
  if (it == g->end()) return {"", 0};
  return it->second;
}

void browser_capture_cursor_set(BrowserState& b, std::string_view agent_id, std::string_view tab_id,
                                std::string_view kind, std::string generation, uint64_t next_seq) {
  // A set inserts or replaces, so the last one wins. Get and set lock separately: nothing holds a
  // cursor still between the two.
  auto g = b.capture_cursors.lock();
  (*g)[{std::string(agent_id), std::string(tab_id), std::string(kind)}] = {std::move(generation), next_seq};
}

}  // namespace quorrin::agents::browser
