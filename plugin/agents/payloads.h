// The JSON of UI command results that have an encoder of their own: compact,
// keys in a fixed order, one encoder per result type. A failed encoding is
// the command's failure; the handler's work is done by then.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"
#include "plugin/transport/exec.h"

namespace quorrin::agents {

struct SettingEntry {
  std::string key;
  boost::json::value value;
  std::string source;
};

struct ProviderStatus {
  std::string provider;
  bool installed = false;
  std::optional<std::string> version;
  bool signed_in = false;
  bool via_api_key = false;
};

constexpr auto json_record(std::type_identity<SettingEntry>) {
  using namespace json;
  return record<SettingEntry>("struct SettingEntry", field("key", &SettingEntry::key),
                              field("value", &SettingEntry::value), field("source", &SettingEntry::source));
}

constexpr auto json_record(std::type_identity<ProviderStatus>) {
  using namespace json;
  return record<ProviderStatus>("struct ProviderStatus", field("provider", &ProviderStatus::provider),
                                field("installed", &ProviderStatus::installed),
                                field("version", &ProviderStatus::version, optional, null_absent),
                                field("signedIn", &ProviderStatus::signed_in),
                                field("viaApiKey", &ProviderStatus::via_api_key));
}

using Encoded = std::expected<std::string, std::string>;

Encoded setting_entries_to_json(const std::vector<SettingEntry>& entries);
Encoded provider_status_to_json(const ProviderStatus& s);
Encoded distro_status_to_json(const transport::DistroStatus& s);

}  // namespace quorrin::agents

namespace quorrin::transport {
// Declared beside DistroStatus so the writer finds it.
constexpr auto json_record(std::type_identity<DistroStatus>) {
  using namespace json;
  return record<DistroStatus>("struct DistroStatus", field("state", &DistroStatus::state),
                              field("distro", &DistroStatus::distro),
                              field("revision", &DistroStatus::revision, optional, omit_absent),
                              field("generation", &DistroStatus::generation, optional, omit_absent),
                              field("user", &DistroStatus::user, optional, omit_absent),
                              field("reason", &DistroStatus::reason, optional, omit_absent));
}
}  // namespace quorrin::transport
