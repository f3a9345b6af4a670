/*
 * Turns engine requests into JSON text by plain appending, so the code itself fixes the member
 * order, and picks single facts out of the child's records. Control requests all start from
 * control_head, which leaves two objects open; its callers add their members and must close both.
 * Caller-supplied values pass through the JSON writer for escaping, while member names are
 * appended raw. The readers keep no state, so they may run in any order, and a missing or mistyped
 * member gives an empty result instead of an error.
 */
#include "engine/harness/claude/stream_json.h"

#include "base/json/write.h"

namespace quorrin::claude {

namespace bj = boost::json;

// A member of another type counts as unequal, because member_string yields nothing for it:
// {"subtype":1} does not match "init".
bool json_is(const bj::value& v, std::string_view key, std::string_view text) {
  auto s = json::member_string(v, key);
  return s && *s == text;
}

// The kind test must come before get_bool, which is only valid on a bool. The string "true"
// therefore reads as false.
bool json_true(const bj::value& v, std::string_view key) {
  const bj::value* m = json::member(v, key);
  return m && m->is_bool() && m->get_bool();
}

namespace {

void put_string(std::string& out, std::string_view v) {
  json::StringSink s{out};
  json::write_string(s, v);
}

// The head of a control request up to and including the subtype's value.
std::string control_head(std::string_view request_id, std::string_view subtype) {
  // On return both the record and its request object are open, so a caller with nothing to add
  // still owes two closing braces.
  std::string out = "{\"type\":\"control_request\",\"request_id\":";
  put_string(out, request_id);
  out += ",\"request\":{\"subtype\":";
  put_string(out, subtype);
  return out;
}

// The key is copied without escaping, so pass a plain literal; the value is escaped. With key
// "mode" and value "plan" the tail becomes ,"mode":"plan"}}.
std::string control_with_text(std::string_view request_id, std::string_view subtype, std::string_view key,
                              std::string_view value) {
  std::string out = control_head(request_id, subtype);
  out += ",\"";
  out += key;
  out += "\":";
  put_string(out, value);
  out += "}}";
  return out;
}

}  // namespace

std::string claude_encode_user_message(const bj::value& content, std::string_view uuid) {
  std::string out = "{\"type\":\"user\",\"uuid\":";
  put_string(out, uuid);
  out += ",\"message\":{\"role\":\"user\",\"content\":";
  // The sink appends behind the prefix already in out, and the content goes in as a whole JSON
  // value, so a bare string and an array of blocks both work.
  json::StringSink s{out};
  json::write_value(s, content);
  out += "}}";
  return out;
}

std::string claude_encode_set_permission_mode(std::string_view request_id, std::string_view mode) {
  return control_with_text(request_id, "set_permission_mode", "mode", mode);
}

std::string claude_encode_set_model(std::string_view request_id, std::string_view model) {
  return control_with_text(request_id, "set_model", "model", model);
}

std::string claude_encode_apply_flag_settings(std::string_view request_id, std::string_view effort_level) {
  std::string out = control_head(request_id, "apply_flag_settings");
  out += ",\"settings\":{\"effortLevel\":";
  put_string(out, effort_level);
  // Three braces here, one more than the other requests need, because the settings object is
  // nested inside request.
  out += "}}}";
  return out;
}

std::string claude_encode_rename_session(std::string_view request_id, std::string_view title) {
  return control_with_text(request_id, "rename_session", "title", title);
}

std::string claude_encode_interrupt(std::string_view request_id, bool cancel_queued) {
  std::string out = control_head(request_id, "interrupt");
  if (cancel_queued) out += ",\"cancel_queued\":true";
  out += "}}";
  return out;
}

std::string claude_encode_remote_control(std::string_view request_id, bool enabled) {
  std::string out = control_head(request_id, "remote_control");
  out += enabled ? ",\"enabled\":true}}" : ",\"enabled\":false}}";
  return out;
}

bool claude_record_is_system_init(const bj::value& record) {
  return json_is(record, "type", "system") && json_is(record, "subtype", "init");
}

std::optional<std::string> claude_control_response_error(const bj::value& record) {
  const bj::value* resp = json::member(record, "response");
  // The subtype decides: a success answer that happens to carry an error member is not reported as
  // a failure.
  if (!resp || !resp->is_object() || !json_is(*resp, "subtype", "error")) return std::nullopt;
  auto e = json::member_string(*resp, "error");
  if (!e) return std::nullopt;
  return std::string(*e);
}

std::optional<std::string> claude_response_id(const bj::value& record) {
  const bj::value* resp = json::member(record, "response");
  if (!resp || !resp->is_object()) return std::nullopt;
  auto id = json::member_string(*resp, "request_id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

std::optional<std::string> claude_permission_request_id(const bj::value& record) {
  if (!json_is(record, "type", "control_request")) return std::nullopt;
  const bj::value* req = json::member(record, "request");
  // Other control requests carry a request_id too, so without the subtype test a hook_callback
  // would be taken for a permission prompt.
  if (!req || !req->is_object() || !json_is(*req, "subtype", "can_use_tool")) return std::nullopt;
  // The id of a request sits on the outer record, while claude_response_id finds the id of an
  // answer inside response.
  auto id = json::member_string(record, "request_id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

std::optional<std::string> claude_replayed_user_uuid(const bj::value& record) {
  if (!json_is(record, "type", "user") || !json_true(record, "isReplay")) return std::nullopt;
  auto u = json::member_string(record, "uuid");
  if (!u) return std::nullopt;
  return std::string(*u);
}

std::vector<child::ModelChoice> claude_models_from_response(const bj::value& record) {
  std::vector<child::ModelChoice> out;
  const bj::value* resp = json::member(record, "response");
  if (!resp) return out;
  const bj::value* source = resp;
  if (resp->is_object()) {
    // The model list normally lies one level deeper, in response.response; without that inner
    // member the outer object is searched instead.
    if (const bj::value* inner = resp->get_object().if_contains("response")) source = inner;
  }
  const bj::value* models = json::member(*source, "models");
  if (!models || !models->is_array()) return out;
  for (const bj::value& m : models->get_array()) {
    auto resolved = json::member_string(m, "resolvedModel");
    if (!resolved || resolved->size() < 7 || resolved->substr(0, 7) != "claude-") continue;
    std::string_view rest = resolved->substr(7);
    // For "claude-opus-4-1" the rest is "opus-4-1" and the family "opus". With no further dash,
    // find gives npos and the whole rest is the family.
    std::string_view family = rest.substr(0, rest.find('-'));
    if (family.empty()) continue;
    bool letters = true;
    // Keeps lowercase words only, so "claude-3-5-haiku", whose first part is "3", is skipped.
    for (char c : family) letters = letters && c >= 'a' && c <= 'z';
    if (!letters) continue;
    bool seen = false;
    // The first entry wins, so the order of the child's list decides which model stands for a
    // family.
    for (const auto& o : out) seen = seen || o.family == family;
    if (seen) continue;
    out.push_back({std::string(family), std::string(*resolved)});
  }
  return out;
}

std::string content_plain_text(const bj::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const bj::value& b : content.get_array()) {
    if (!json_is(b, "type", "text")) continue;
    auto t = json::member_string(b, "text");
    if (!t) continue;
    // A flag is used instead of testing out for emptiness, so an empty first block still gets its
    // separator: "" and "b" give "\nb".
    if (!first) out += '\n';
    first = false;
    out += *t;
  }
  return out;
}

}  // namespace quorrin::claude
