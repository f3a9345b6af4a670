#include "plugin/agents/payloads.h"

#include "base/json/write.h"
#include "base/text/utf8.h"

namespace quorrin::agents {

namespace {

// JSON text is UTF-8: a text that is not cannot be sent as it stands.
constexpr std::string_view kNotUtf8 = "result text is not valid UTF-8";

bool texts_ok(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!text::utf8_valid(t)) return false;
  }
  return true;
}

bool value_ok(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return text::utf8_valid(std::string_view(v.get_string()));
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (!value_ok(e)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (!text::utf8_valid(std::string_view(kv.key())) || !value_ok(kv.value())) return false;
      }
      return true;
    default: return true;
  }
}

template <class T>
Encoded encode(const T& v, bool ok) {
  if (!ok) return std::unexpected(std::string(kNotUtf8));
  return json::to_text(v);
}

}  // namespace

Encoded setting_entries_to_json(const std::vector<SettingEntry>& entries) {
  bool ok = true;
  for (const auto& e : entries) ok = ok && texts_ok({e.key, e.source}) && value_ok(e.value);
  return encode(entries, ok);
}

Encoded provider_status_to_json(const ProviderStatus& s) {
  return encode(s, texts_ok({s.provider, s.version.value_or("")}));
}

Encoded distro_status_to_json(const transport::DistroStatus& s) {
  return encode(s, texts_ok({s.state, s.distro, s.generation.value_or(""), s.user.value_or(""),
                             s.reason.value_or("")}));
}

}  // namespace quorrin::agents
