// The permission check of UI calls: a command key is admitted only when a
// grant entry matches the calling window's label and the page is the
// app's own. Built once from build-time grants; never changed afterwards.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::platform::shell {

struct Grant {
  bool local_only = true;
  std::vector<std::string> windows;   // label patterns ("*" any run of characters)
  std::vector<std::string> webviews;  // label patterns; empty: any
};

class Acl {
 public:
  Acl() = default;
  Acl(std::map<std::string, std::vector<Grant>, std::less<>> granted, std::vector<std::string> opener_allow)
      : granted_(std::move(granted)), opener_allow_(std::move(opener_allow)) {}

  // Keys without the "plugin:" prefix are the application's own commands,
  // which carry no permissions: they are always admitted here.
  std::expected<void, std::string> admit(std::string_view key, std::string_view window_label, bool local_origin) const;
  // The opener's URL scope.
  bool url_allowed(std::string_view url) const;

  size_t granted_keys() const { return granted_.size(); }
  const std::map<std::string, std::vector<Grant>, std::less<>>& granted() const { return granted_; }
  size_t grant_entries() const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> granted_;
  std::vector<std::string> opener_allow_;
};

// Glob match with "*" standing for any run of characters (also none).
bool glob_match(std::string_view pattern, std::string_view text);

// "Command <key> not allowed by ACL"
std::string acl_refusal(std::string_view key);

}  // namespace quorrin::platform::shell
