// For tests: environment variables removed for the life of the object, then
// put back as they were. For what the runner's own environment would
// otherwise decide (its XDG base folders, which every test would share).
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::test_support {

class ScopedUnset {
 public:
  explicit ScopedUnset(std::initializer_list<std::string_view> names) {
    for (auto name : names) {
      std::string n(name);
      const char* v = std::getenv(n.c_str());
      old_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n.c_str());
    }
  }
  ~ScopedUnset() {
    for (const auto& [n, v] : old_)
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
  }
  ScopedUnset(const ScopedUnset&) = delete;
  ScopedUnset& operator=(const ScopedUnset&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

}  // namespace quorrin::test_support
