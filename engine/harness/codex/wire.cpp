/*
 * Builds the JSON text sent to the app-server and interprets what comes back, with no state kept
 * between calls. The request encoders gather their parameters in an object and pass it through
 * codex_encode_request, so the id and method are framed in one place. The readers take parsed
 * values, test each member for presence and type, and answer with an empty optional or false when
 * the shape does not fit. Others reshape answers into control, rate limit and server status
 * objects, or parse a version and a posture from text.
 */
#include "engine/harness/codex/wire.h"

#include <charconv>

#include "base/json/pointer.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "engine/harness/jsonrpc/jsonrpc.h"

namespace quorrin::codex {

namespace bj = boost::json;

namespace {

// A missing member and one that is not a string both give null, so callers treat them alike. The
// pointer looks into v and lives no longer than it.
const bj::string* string_at(const bj::value& v, std::string_view key) {
  const bj::value* m = json::member(v, key);
  return m ? m->if_string() : nullptr;
}

const bj::object* error_object(const bj::value& answer) { return json::member_object(answer, "error"); }

// An answer without an error code matches no code at all.
bool error_is(const bj::value& answer, int64_t code) {
  auto c = jsonrpc::jsonrpc_error_code(answer);
  return c && *c == code;
}

// Shared by start and resume so both send the same settings. Empty instructions, an unset model
// and a config that is empty or not an object leave their key out instead of sending a blank
// value.
void thread_members(bj::object& p, const ThreadParams& t) {
  p.emplace("cwd", t.cwd);
  p.emplace("approvalPolicy", t.approval_policy);
  p.emplace("sandbox", t.sandbox);
  if (!t.developer_instructions.empty()) p.emplace("developerInstructions", t.developer_instructions);
  if (const auto* c = t.config.if_object(); c && !c->empty()) p.emplace("config", *c);
  if (t.model) p.emplace("model", *t.model);
}

// A piece of a version: decimal digits with an optional leading "+".
std::optional<uint64_t> version_piece(std::string_view s) {
  // One sign is dropped by hand because from_chars does not accept a plus: "+7" gives 7, while
  // "++7" is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code catches overflow and a start that is no digit. The end pointer catches trailing
  // text, so "3-beta" is refused and not read as 3.
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The length of a Unicode white-space character at the start of `s`, 0 when none.
size_t unicode_space_at(std::string_view s) {
  // Where char is signed, a byte such as 0xC2 would read as negative and match none of the tests
  // below.
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // From here on the characters are multi-byte UTF-8. Each size test stands before the reads it
  // covers, so a sequence cut off at the end of the view is never read past.
  if (s.size() >= 2 && c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3 && c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;
  if (s.size() >= 3 && c == 0xE2 && u(1) == 0x80 &&
      ((u(2) >= 0x80 && u(2) <= 0x8A) || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
    return 3;
  if (s.size() >= 3 && c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;
  if (s.size() >= 3 && c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;
  return 0;
}

}  // namespace

std::string codex_encode_request(std::string_view id, std::string_view method, const bj::value& params) {
  return jsonrpc::jsonrpc_encode_call(false, id, method, params);
}

// It carries no id, which in JSON-RPC makes it a notification that gets no answer.
std::string codex_encode_initialized() { return R"({"method":"initialized"})"; }

std::string codex_initialize_request(std::string_view id, std::string_view version) {
  bj::object info;
  info.emplace("name", "quorrin");
  info.emplace("title", "Quorrin");
  info.emplace("version", version);
  bj::object params;
  params.emplace("clientInfo", std::move(info));
  return codex_encode_request(id, "initialize", params);
}

std::string codex_encode_thread_start(std::string_view id, const ThreadParams& p) {
  bj::object params;
  thread_members(params, p);
  return codex_encode_request(id, "thread/start", params);
}

std::string codex_encode_thread_resume(std::string_view id, std::string_view thread_id, const ThreadParams& p) {
  bj::object params;
  params.emplace("threadId", thread_id);
  thread_members(params, p);
  return codex_encode_request(id, "thread/resume", params);
}

// An unset override leaves its key out altogether, so the request says nothing about that setting.
std::string codex_encode_turn_start(std::string_view id, std::string_view thread_id, const bj::array& input,
                                    const TurnOverrides& o) {
  bj::object params;
  params.emplace("threadId", thread_id);
  params.emplace("input", input);
  if (o.model) params.emplace("model", *o.model);
  if (o.effort) params.emplace("effort", *o.effort);
  if (o.approval_policy) params.emplace("approvalPolicy", *o.approval_policy);
  if (o.sandbox_policy) params.emplace("sandboxPolicy", *o.sandbox_policy);
  if (o.approvals_reviewer) params.emplace("approvalsReviewer", *o.approvals_reviewer);
  return codex_encode_request(id, "turn/start", params);
}

std::string codex_encode_turn_steer(std::string_view id, std::string_view thread_id, std::string_view expected_turn,
                                    const bj::array& input) {
  bj::object params;
  params.emplace("threadId", thread_id);
  params.emplace("expectedTurnId", expected_turn);
  params.emplace("input", input);
  return codex_encode_request(id, "turn/steer", params);
}

std::string codex_encode_turn_interrupt(std::string_view id, std::string_view thread_id, std::string_view turn_id) {
  bj::object params;
  params.emplace("threadId", thread_id);
  params.emplace("turnId", turn_id);
  return codex_encode_request(id, "turn/interrupt", params);
}

std::string codex_encode_thread_name_set(std::string_view id, std::string_view thread_id, std::string_view name) {
  bj::object params;
  params.emplace("threadId", thread_id);
  params.emplace("name", name);
  return codex_encode_request(id, "thread/name/set", params);
}

// Reads the version after the first slash: "name/0.161.2 (x)" gives the token "0.161.2" and then
// {0, 161, 2}. A suffix on the third number, as in "0.161.0-beta", makes the whole parse fail.
std::optional<Version> codex_parse_version(std::string_view ua) {
  size_t slash = ua.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = ua.substr(slash + 1);
  // Without a second slash find returns npos, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find('/'));
  while (size_t n = unicode_space_at(rest)) rest.remove_prefix(n);
  size_t end = 0;
  while (end < rest.size() && unicode_space_at(rest.substr(end)) == 0) ++end;
  std::string_view token = rest.substr(0, end);
  if (token.empty()) return std::nullopt;
  Version v{};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = token.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto piece = version_piece(token.substr(0, dot));
    if (!piece) return std::nullopt;
    v[i] = *piece;
    token = dot == std::string_view::npos ? std::string_view{} : token.substr(dot + 1);
  }
  return v;
}

// The bound is exclusive: 0.160.0 is refused, while 0.160.1, 0.161.0 and 1.0.0 pass.
bool codex_version_supported(const Version& v) {
  if (v[0] > 0) return true;
  return v[1] > 160 || (v[1] == 160 && v[2] > 0);
}

std::string codex_version_text(const Version& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::optional<std::string> codex_error_message(const bj::value& answer) {
  const bj::object* e = error_object(answer);
  if (!e) return std::nullopt;
  auto it = e->find("message");
  if (it == e->end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

bool codex_is_rollout_missing(const bj::value& answer) {
  const bj::object* e = error_object(answer);
  if (!e || !error_is(answer, -32600)) return false;
  auto m = codex_error_message(answer);
  // 30 is the length of the prefix tested beside it, so the two must change together.
  return m && m->size() >= 30 && m->starts_with("no rollout found for thread id");
}

bool codex_reports_no_active_turn(const bj::value& answer) {
  auto m = codex_error_message(answer);
  if (!m) return false;
  // Lowers ASCII letters only, so the search below finds the phrase in any casing. No error code
  // is required here, unlike in the other two message tests.
  for (char& ch : *m) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return m->find("no active turn") != std::string::npos;
}

bool codex_is_list_turns_unsupported(const bj::value& answer) {
  // The code is JSON-RPC's "method not found". The message must also name the method, so the same
  // code for a different method does not count.
  if (!error_is(answer, -32601)) return false;
  auto m = codex_error_message(answer);
  return m && m->find("list_turns") != std::string::npos;
}

bool codex_is_app_request(const bj::value& msg) {
  static constexpr std::string_view kMethods[] = {
      "item/tool/requestUserInput", "mcpServer/elicitation/request", "item/fileChange/requestApproval",
      "item/permissions/requestApproval", "item/commandExecution/requestApproval"};
  const bj::string* m = string_at(msg, "method");
  const bj::value* id = json::member(msg, "id");
  // A method without a usable id is a notification, which cannot be replied to.
  if (!m || !id || id->is_null()) return false;
  for (auto w : kMethods)
    if (*m == w) return true;
  return false;
}

std::optional<std::string> codex_app_request_key(const bj::value& msg) {
  if (!codex_is_app_request(msg)) return std::nullopt;
  // The dereference relies on the check above, which has already found a non-null id.
  auto id = jsonrpc::jsonrpc_id_to_string(*json::member(msg, "id"));
  if (!id) return std::nullopt;
  return "request/" + *id;
}

// Gives the key of the request that a notification reports as resolved. It has the same form as in
// codex_app_request_key, so the two match when both ids convert to the same text. The id is taken
// from params, and a message with a non-null id of its own is refused.
std::optional<std::string> codex_resolved_request_key(const bj::value& msg) {
  const bj::string* m = string_at(msg, "method");
  if (!m || *m != "serverRequest/resolved") return std::nullopt;
  if (const bj::value* id = json::member(msg, "id"); id && !id->is_null()) return std::nullopt;
  const bj::value* params = json::member(msg, "params");
  const bj::value* rid = params ? json::member(*params, "requestId") : nullptr;
  if (!rid) return std::nullopt;
  auto text = jsonrpc::jsonrpc_id_to_string(*rid);
  if (!text) return std::nullopt;
  return "request/" + *text;
}

std::string codex_encode_unsupported_reply(const bj::value& id) {
  bj::object err;
  err.emplace("code", -32601);
  err.emplace("message", "not supported by Quorrin");
  bj::object o;
  // The id goes back as the JSON value it came as, so a number stays a number and the peer can
  // match it.
  o.emplace("id", id);
  o.emplace("error", std::move(err));
  return json::to_text(bj::value(std::move(o)));
}

// The held alternative decides the shape: a JSON value keeps the given subtype, while a string is
// sent as the error text and replaces the subtype with "error".
bj::object codex_control_response_value(std::string_view request_id, std::string_view subtype, ControlResult result) {
  bj::object r;
  if (auto* v = std::get_if<bj::value>(&result)) {
    r.emplace("subtype", subtype);
    r.emplace("request_id", request_id);
    r.emplace("response", std::move(*v));
  } else {
    r.emplace("subtype", "error");
    r.emplace("request_id", request_id);
    r.emplace("error", std::get<std::string>(result));
  }
  bj::object o;
  o.emplace("type", "control_response");
  o.emplace("response", std::move(r));
  return o;
}

// Wraps the limits from an answer in the shape of a notification, with method and params. Without
// a rateLimits member there is no event.
std::optional<bj::object> codex_rate_limits_event(const bj::value& result) {
  const bj::value* rl = json::member(result, "rateLimits");
  if (!rl) return std::nullopt;
  bj::object params;
  params.emplace("rateLimits", *rl);
  bj::object o;
  o.emplace("method", kRateLimitsMethod);
  o.emplace("params", std::move(params));
  return o;
}

// An answer without a data array gives an empty server list, not a failure, and entries without a
// name are skipped.
bj::object codex_mcp_status_value(const bj::value& result) {
  bj::array servers;
  const bj::value* data = json::member(result, "data");
  if (data && data->is_array()) {
    for (const auto& e : data->get_array()) {
      const bj::string* name = string_at(e, "name");
      if (!name || name->empty()) continue;
      const bj::string* rs = string_at(e, "runtimeStatus");
      std::string_view runtime = rs ? std::string_view(*rs) : std::string_view{};
      const bj::string* auth = string_at(e, "authStatus");
      const bj::string* tools_error = string_at(e, "toolsError");
      std::string_view status;
      // The order decides when fields disagree. A missing login outranks everything, then a tools
      // error outranks the runtime status: "starting" with a tools error gives "failed", not
      // "pending". A missing or unknown runtime status ends as "connected".
      if (auth && *auth == "notLoggedIn") {
        status = "needs-auth";
      } else if (tools_error && !tools_error->empty()) {
        status = runtime == "authenticationRequired" ? "needs-auth" : "failed";
      } else if (runtime == "failed") {
        status = "failed";
      } else if (runtime == "starting" || runtime == "notStarted") {
        status = "pending";
      } else if (runtime == "disabled" || runtime == "cancelled") {
        status = "disabled";
      } else if (runtime == "authenticationRequired") {
        status = "needs-auth";
      } else {
        status = "connected";
      }
      bj::object entry;
      entry.emplace("name", *name);
      entry.emplace("status", status);
      if (const bj::value* tools = json::member(e, "tools"); tools && tools->is_object())
        entry.emplace("toolCount", tools->get_object().size());
      if (tools_error) entry.emplace("error", *tools_error);
      servers.push_back(std::move(entry));
    }
  }
  bj::object o;
  o.emplace("mcpServers", std::move(servers));
  return o;
}

// A string in the result is the reason for refusal. Only the presence of the two required members
// is tested, not their types, so their values are passed on as they are.
std::variant<Posture, std::string> codex_posture_parse(std::string_view text) {
  // Text that is no JSON is refused with the reader's own words, which say
  // where it went wrong.
  auto v = json::parse_value(text);
  if (!v) return v.error().text();
  if (!v->is_object()) return std::string("codex posture must be a JSON object");
  const bj::object& o = v->get_object();
  auto ap = o.find("approvalPolicy");
  auto sp = o.find("sandboxPolicy");
  if (ap == o.end() || sp == o.end()) return std::string("codex posture needs approvalPolicy and sandboxPolicy");
  Posture p{ap->value(), sp->value(), std::nullopt};
  // The reviewer is optional. A JSON null that is present is kept as a value, distinct from an
  // absent member.
  if (auto r = o.find("approvalsReviewer"); r != o.end()) p.approvals_reviewer = r->value();
  return p;
}

}  // namespace quorrin::codex
