/*
 * Builds the text of MCP control requests and turns the answer to a status request into a smaller
 * JSON value for the app. A request is appended piece by piece to one string, with each variable
 * text going through the JSON string writer. In the other direction mcp_status_reply walks the
 * server list and passes each element to server_entry, which copies named members only, so headers
 * and unknown members are left behind. The functions share no state and can be called in any
 * order.
 */
#include "engine/protocol/mcp_control.h"

#include "base/json/pointer.h"
#include "base/json/write.h"

namespace quorrin::protocol {

namespace bj = boost::json;

namespace {

// Appends members to a request object that is already open. subtype must come first because it
// writes no comma, while key starts with one. Names passed as k are copied unescaped, so they must
// be plain literals; the values are escaped.
struct RequestWriter {
  std::string& out;
  void key(std::string_view k, std::string_view v) {
    out += ",\"";
    out += k;
    out += "\":";
    json::StringSink s{out};
    json::write_string(s, v);
  }
  void subtype(std::string_view v) {
    out += "\"subtype\":";
    json::StringSink s{out};
    json::write_string(s, v);
  }
};

}  // namespace

std::string mcp_control_request(std::string_view request_id, const McpOp& op) {
  std::string out = "{\"type\":\"control_request\",\"request_id\":";
  json::StringSink sink{out};
  json::write_string(sink, request_id);
  out += ",\"request\":{";
  RequestWriter w{out};
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, mcp_op::Status>) {
          w.subtype("mcp_status");
        } else if constexpr (std::is_same_v<T, mcp_op::Authenticate>) {
          w.subtype("mcp_authenticate");
          w.key("serverName", o.server_name);
        } else if constexpr (std::is_same_v<T, mcp_op::SubmitCallback>) {
          w.subtype("mcp_oauth_callback_url");
          w.key("serverName", o.server_name);
          w.key("callbackUrl", o.callback_url);
        } else if constexpr (std::is_same_v<T, mcp_op::Reconnect>) {
          w.subtype("mcp_reconnect");
          w.key("serverName", o.server_name);
        } else if constexpr (std::is_same_v<T, mcp_op::Toggle>) {
          w.subtype("mcp_toggle");
          w.key("serverName", o.server_name);
          out += o.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
        } else {
          // Takes every alternative not named above, so a new McpOp alternative needs its own
          // branch before this one.
          w.subtype("mcp_clear_auth");
          w.key("serverName", o.server_name);
        }
      },
      op);
  out += "}}";
  return out;
}

std::optional<std::string> url_scheme_host(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  // Without a delimiter find_first_of gives npos, and substr then takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user information: "a@b@c" gives the host "c". A port stays, as it
  // follows the host.
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (scheme.empty() || host.empty()) return std::nullopt;
  return std::string(scheme) + "://" + std::string(host);
}

namespace {

const bj::string* string_member(const bj::value& v, std::string_view key) {
  const bj::value* m = json::member(v, key);
  return m && m->is_string() ? &m->get_string() : nullptr;
}

bj::value server_entry(const bj::value& e) {
  bj::object out;
  // An element that is not an object still yields {}, so the list keeps its length and order.
  if (!e.is_object()) return out;
  for (std::string_view k : {"name", "status", "scope", "error"}) {
    if (const bj::string* s = string_member(e, k)) out[k] = *s;
  }
  if (const bj::value* c = json::member(e, "config"); c && c->is_object()) {
    if (const bj::string* t = string_member(*c, "type")) out["transport"] = *t;
    if (const bj::string* u = string_member(*c, "url")) {
      if (auto host = url_scheme_host(std::string_view(u->data(), u->size()))) out["host"] = *host;
    }
  }
  if (const bj::value* tools = json::member(e, "tools"); tools && tools->is_array()) {
    // Only the count goes out. An empty array gives 0, while a missing or ill-typed one gives no
    // member.
    out["toolCount"] = static_cast<uint64_t>(tools->get_array().size());
  }
  return out;
}

}  // namespace

bj::value mcp_status_reply(const bj::value& record) {
  const bj::value* found = json::member(record, "response");
  // With no response, r is null and the lookups below find nothing, which leads to null ids and an
  // empty list.
  bj::value r = found ? *found : bj::value(nullptr);
  bj::array servers;
  if (const bj::value* inner = json::member(r, "response")) {
    if (const bj::value* list = json::member(*inner, "mcpServers"); list && list->is_array()) {
      for (const bj::value& e : list->get_array()) servers.push_back(server_entry(e));
    }
  }
  bj::object out;
  const bj::value* subtype = json::member(r, "subtype");
  out["subtype"] = subtype ? *subtype : bj::value(nullptr);
  const bj::value* request_id = json::member(r, "request_id");
  out["request_id"] = request_id ? *request_id : bj::value(nullptr);
  // Only a string error selects the error form, and the servers gathered above are then dropped.
  // An error of 5 is ignored.
  if (const bj::string* err = string_member(r, "error")) {
    out["error"] = *err;
  } else {
    out["response"] = bj::object{{"mcpServers", std::move(servers)}};
  }
  return bj::object{{"type", "control_response"}, {"response", std::move(out)}};
}

ServerMsg codex_config_error_event(std::string_view request_id, std::string_view text) {
  bj::object response{{"subtype", "error"}, {"request_id", request_id}, {"error", text}};
  return server::Event{make_payload(bj::object{{"type", "control_response"}, {"response", std::move(response)}})};
}

}  // namespace quorrin::protocol
