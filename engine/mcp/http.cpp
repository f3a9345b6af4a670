/*
 * Decides which HTTP requests are admitted to the MCP endpoint and answers the JSON-RPC methods
 * that need no browser. Request text becomes an McpHead, which mcp_http_check_head can judge
 * before any body has arrived. mcp_http_check takes head and body together and yields the agent id
 * with the parsed JSON, ready for mcp_http_rpc to answer or mark for relaying. No state is kept
 * between calls; the expected token comes from the lookup passed in.
 */
#include "engine/mcp/http.h"

#include <boost/json.hpp>

#include "base/text/ascii.h"
#include "engine/mcp/tools.h"
#include "base/text/digits.h"

namespace quorrin::mcp {

namespace bj = boost::json;

namespace {

// Names are stored in lower case by the head parser, so ask in lower case. Null means absent,
// which differs from an empty value; the pointer is good only while the head is unchanged.
const std::string* header(const McpHead& h, const std::string& name) {
  auto it = h.headers.find(name);
  return it == h.headers.end() ? nullptr : &it->second;
}

bool digits(std::string_view s) { return text::all_digits(s); }

}  // namespace

// A new refusal needs a case here and in mcp_refusal_status; otherwise it falls through to
// badRequest and 400.
std::string_view mcp_refusal_word(McpRefusal r) {
  switch (r) {
    case McpRefusal::methodNotAllowed: return "methodNotAllowed";
    case McpRefusal::tooLarge: return "tooLarge";
    case McpRefusal::unknownAgent: return "unknownAgent";
    case McpRefusal::unauthorized: return "unauthorized";
    case McpRefusal::badOrigin: return "badOrigin";
    case McpRefusal::notAcceptable: return "notAcceptable";
    case McpRefusal::badVersion: return "badVersion";
    case McpRefusal::badRequest: return "badRequest";
  }
  return "badRequest";
}

uint16_t mcp_refusal_status(McpRefusal r) {
  switch (r) {
    case McpRefusal::methodNotAllowed: return 405;
    case McpRefusal::tooLarge: return 413;
    case McpRefusal::unknownAgent: return 404;
    case McpRefusal::unauthorized: return 401;
    case McpRefusal::badOrigin: return 403;
    case McpRefusal::notAcceptable: return 406;
    case McpRefusal::badVersion: return 400;
    case McpRefusal::badRequest: return 400;
  }
  return 400;
}

// The words are plain letters, so they go into the JSON without escaping.
std::string mcp_refusal_body(McpRefusal r) { return "{\"error\":\"" + std::string(mcp_refusal_word(r)) + "\"}"; }

std::optional<McpHead> mcp_http_parse_head(std::string_view text) {
  auto line = net::http_request_line(text);
  if (!line || line->target.empty()) return std::nullopt;
  McpHead h;
  h.method = std::string(line->method);
  h.target = std::string(line->target);
  net::http_field_lines(text, [&](std::string_view piece) {
    // Only the first colon splits, so "Host: localhost:80" keeps "localhost:80" as its value. A
    // line without a colon is skipped, and a repeated name keeps its last value.
    if (const size_t colon = piece.find(':'); colon != std::string_view::npos)
      h.headers[text::ascii_lower(text::trim_ascii(piece.substr(0, colon)))] =
          std::string(text::trim_ascii(piece.substr(colon + 1)));
    return true;
  });
  return h;
}

bool mcp_http_is_path(std::string_view path) { return path == "/mcp" || path.starts_with("/mcp/"); }

// "/mcp/a?x=1" gives "a", while "/mcp/" and "/mcp/a/b" give none. The id is taken as written,
// without percent-decoding, and is a view into the target.
std::optional<std::string_view> mcp_http_agent_from_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with("/mcp/")) return std::nullopt;
  std::string_view id = path.substr(5);
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return id;
}

bool mcp_http_origin_allowed(std::string_view origin) {
  origin = text::trim_ascii(origin);
  for (std::string_view base : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (!origin.starts_with(base)) continue;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    if (rest.front() == ':' && digits(rest.substr(1))) return true;
  }
  return false;
}

// The first failing check decides the refusal, so the order is part of the behaviour: a request
// with both a wrong token and a bad origin is reported as unauthorized.
std::variant<McpAdmitted, McpRefusal> mcp_http_check(const McpHead& head, std::string_view body,
                                                     const McpTokenLookup& tokens) {
  if (head.method != "POST") return McpRefusal::methodNotAllowed;
  if (body.size() > kMcpBodyLimit) return McpRefusal::tooLarge;
  auto agent = mcp_http_agent_from_path(head.target);
  if (!agent) return McpRefusal::unknownAgent;
  std::optional<std::string> expected = tokens(*agent);
  if (!expected) return McpRefusal::unknownAgent;
  const std::string* auth = header(head, "authorization");
  if (!auth || !net::bearer_ok(*auth, *expected)) return McpRefusal::unauthorized;
  // A missing Origin is accepted, since clients other than browsers usually send none.
  if (const std::string* origin = header(head, "origin"); origin && !mcp_http_origin_allowed(*origin))
    return McpRefusal::badOrigin;
  const std::string* accept = header(head, "accept");
  if (!accept || accept->find("application/json") == std::string::npos) return McpRefusal::notAcceptable;
  bj::parse_options opts;
  // Boost.JSON stops at a depth of 32 by default; this admits deeper bodies while still bounding
  // the nesting.
  opts.max_depth = 127;
  boost::system::error_code ec;
  bj::value parsed = bj::parse(body, ec, {}, opts);
  // Parsing comes first because initialize is exempt from the version check: it is the call that
  // settles the version. An absent header passes. With an unknown version, a malformed body is
  // reported as badVersion, because the parse error is looked at only afterwards.
  if (const std::string* v = header(head, "mcp-protocol-version"); v && *v != "2025-06-18" && *v != "2025-03-26") {
    const bj::value* m = !ec && parsed.is_object() ? parsed.as_object().if_contains("method") : nullptr;
    if (!(m && m->is_string() && m->as_string() == "initialize")) return McpRefusal::badVersion;
  }
  if (ec) return McpRefusal::badRequest;
  // The agent is a view into the head, so it is copied for the result to outlive it.
  return McpAdmitted{std::string(*agent), std::move(parsed)};
}

std::optional<McpRefusal> mcp_http_check_head(const McpHead& head, const McpTokenLookup& tokens) {
  if (head.method != "POST") return McpRefusal::methodNotAllowed;
  // This judges the declared length only. A missing or unreadable one counts as 0 here, and
  // mcp_http_check measures the body itself.
  if (const std::string* length = header(head, "content-length");
      length && mcp_decimal(*length).value_or(0) > kMcpDeclaredLimit)
    return McpRefusal::tooLarge;
  auto agent = mcp_http_agent_from_path(head.target);
  if (!agent) return McpRefusal::unknownAgent;
  std::optional<std::string> expected = tokens(*agent);
  if (!expected) return McpRefusal::unknownAgent;
  const std::string* auth = header(head, "authorization");
  if (!auth || !net::bearer_ok(*auth, *expected)) return McpRefusal::unauthorized;
  return std::nullopt;
}

bj::value mcp_http_rpc_error(const bj::value& id, int64_t code, std::string_view message) {
  bj::object e;
  e["code"] = code;
  e["message"] = message;
  bj::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["error"] = std::move(e);
  return o;
}

McpRpcOutcome mcp_http_rpc(const bj::value& body) {
  if (!body.is_object()) return {};
  const bj::object& o = body.as_object();
  const bj::value* id = o.if_contains("id");
  // JSON-RPC calls a request without an id a notification and gives it no reply, so this comes
  // before any look at the method.
  if (!id || id->is_null()) return {};
  const bj::value* params = o.if_contains("params");
  const bj::value* m = o.if_contains("method");
  if (!m || !m->is_string() || m->as_string().empty())
    return {McpRpcOutcome::Answered, mcp_http_rpc_error(*id, -32600, "invalid request")};
  std::string_view method = m->as_string();
  auto answer = [&](bj::value result) {
    bj::object r;
    r["jsonrpc"] = "2.0";
    r["id"] = *id;
    r["result"] = std::move(result);
    return McpRpcOutcome{McpRpcOutcome::Answered, std::move(r)};
  };
  if (method == "initialize") {
    // The one older revision is echoed when asked for; any other request, or none, gets this
    // default. Both values must stay accepted by the header check in mcp_http_check.
    std::string_view version = "2025-06-18";
    if (params && params->is_object()) {
      const bj::value* v = params->as_object().if_contains("protocolVersion");
      if (v && v->is_string() && v->as_string() == "2025-03-26") version = "2025-03-26";
    }
    bj::object result;
    result["protocolVersion"] = version;
    bj::object caps;
    caps["tools"] = bj::object();
    result["capabilities"] = std::move(caps);
    bj::object info;
    info["name"] = "quorrin-browser";
    info["version"] = "0.1.0";
    result["serverInfo"] = std::move(info);
    return answer(std::move(result));
  }
  // The notification gets here only if the client gave it an id, and then it is answered like a
  // ping.
  if (method == "ping" || method == "notifications/initialized") return answer(bj::object());
  if (method == "tools/list") return answer(browser_tools_list_result());
  // Params are not examined here; the call is left to whoever handles the Relay outcome.
  if (method == "tools/call") return {McpRpcOutcome::Relay, {}};
  return {McpRpcOutcome::Answered, mcp_http_rpc_error(*id, -32601, "method not found")};
}

std::optional<uint64_t> mcp_decimal(std::string_view text) {
  // One plus is dropped, so "+12" is 12 while "++12" is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!digits(text)) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. The maximum ends in
    // 5: with that last digit the bound equals v and passes, while a 6 lowers the bound by one and
    // gives none.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace quorrin::mcp
