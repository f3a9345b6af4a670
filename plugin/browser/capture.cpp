#include "plugin/browser/capture.h"

#include <boost/json.hpp>

namespace quorrin::agents::browser {

namespace bj = boost::json;

namespace {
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
  auto g = b.capture_cursors.lock();
  (*g)[{std::string(agent_id), std::string(tab_id), std::string(kind)}] = {std::move(generation), next_seq};
}

std::variant<LogBuffers, std::string> browser_mcp_log_buffers(const bj::value& reply) {
  const auto* o = reply.if_object();
  if (!o) return std::string("the page gave no answer object");
  if (const auto* e = o->if_contains("error")) return e->is_string() ? std::string(e->get_string()) : bj::serialize(*e);
  LogBuffers out;
  if (const auto* lines = o->if_contains("lines"); lines && lines->is_array())
    for (const auto& l : lines->get_array())
      if (l.is_string()) out.lines.emplace_back(l.get_string());
  if (const auto* n = o->if_contains("nextSeq")) {
    if (n->is_uint64()) out.next_seq = n->get_uint64();
    else if (n->is_int64() && n->get_int64() > 0) out.next_seq = static_cast<uint64_t>(n->get_int64());
    else if (n->is_double() && n->get_double() > 0) out.next_seq = static_cast<uint64_t>(n->get_double());
  }
  if (const auto* g = o->if_contains("gen"); g && g->is_string()) out.gen = std::string(g->get_string());
  return out;
}

bj::value mcp_tool_result_json(const std::vector<ToolContent>& content, bool is_error) {
  bj::array parts;
  for (const auto& c : content) {
    if (const auto* t = std::get_if<ToolText>(&c)) parts.push_back(bj::object{{"type", "text"}, {"text", t->text}});
    else {
      const auto& i = std::get<ToolImage>(c);
      parts.push_back(bj::object{{"type", "image"}, {"data", i.data}, {"mimeType", i.mime_type}});
    }
  }
  return bj::object{{"content", std::move(parts)}, {"isError", is_error}};
}

}  // namespace quorrin::agents::browser
