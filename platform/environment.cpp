/*
 * Implements the two environments: one asks the operating system on each call, the other looks in
 * its own map. Both give none for an unset variable and an empty string for one set to nothing.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace quorrin::platform {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv stops at the first NUL, so without this check "A\0B" would find A.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment env;
  return env;
}

void MapEnvironment::unset(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorrin::platform
