/*
 * Builds JSON-RPC lines by appending fixed pieces and escaped values to one string, and reads ids
 * and error codes back out of parsed messages; the readers answer a wrong shape with nothing
 * instead of throwing.
 */
#include "engine/harness/jsonrpc/jsonrpc.h"

#include "base/json/write.h"

namespace quorrin::jsonrpc {

std::string jsonrpc_encode_request(std::string_view id, std::string_view method, const boost::json::value& params) {
  return jsonrpc_encode_call(true, id, method, params);
}

std::string jsonrpc_encode_call(bool versioned, std::string_view id, std::string_view method,
                                const boost::json::value& params) {
  std::string out;
  // 48 covers the 43 fixed bytes of the longer form and the four quotes around id and method.
  // Escapes can exceed the estimate, and the string then grows.
  out.reserve(48 + id.size() + method.size() + json::compact_size_hint(params));
  json::BufferSink s{out};
  if (versioned) {
    // The lengths are counted by hand and must change with their literals: 22 here, 6 for the
    // short form.
    s.append(R"({"jsonrpc":"2.0","id":)", 22);
  } else {
    s.append(R"({"id":)", 6);
  }
  json::write_string(s, id);
  s.append(R"(,"method":)", 10);
  json::write_string(s, method);
  s.append(R"(,"params":)", 10);
  json::write_value(s, params);
  s.put('}');
  return out;
}

boost::json::object jsonrpc_notification_object(std::string_view method, boost::json::value params) {
  boost::json::object o;
  o.reserve(3);
  o.emplace("jsonrpc", "2.0");
  o.emplace("method", method);
  o.emplace("params", std::move(params));
  return o;
}

std::string muse_initialized_line() { return R"({"jsonrpc":"2.0","method":"initialized"})"; }

std::optional<std::string> jsonrpc_id_to_string(const boost::json::value& id) {
  if (id.is_string()) return std::string(id.get_string());
  if (id.is_number()) return json::to_text(id);
  return std::nullopt;
}

std::optional<int64_t> jsonrpc_error_code(const boost::json::value& message) {
  const auto* o = message.if_object();
  if (!o) return std::nullopt;
  auto it = o->find("error");
  if (it == o->end() || !it->value().is_object()) return std::nullopt;
  const auto& err = it->value().get_object();
  auto c = err.find("code");
  if (c == err.end()) return std::nullopt;
  const auto& code = c->value();
  if (code.is_int64()) return code.get_int64();
  // Keeps the cast in range: 9223372036854775807 passes, one more gives nothing.
  if (code.is_uint64() && code.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(code.get_uint64());
  }
  return std::nullopt;
}

std::string request_id_text(uint64_t n) {
  std::string out(kRequestIdPrefix);
  out += std::to_string(n);
  return out;
}

}  // namespace quorrin::jsonrpc
