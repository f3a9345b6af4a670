/*
 * Builds prefixed variable names and looks them up in an environment. The overloads without one
 * pass the process's environment to those that take one, so both follow the same rules and a test
 * can supply its own map.
 */
#include "kit/env.h"

#include "base/text/utf8.h"

namespace quorrin::kit {

bool is_dev_flavour(std::string_view flavour) { return flavour == "dev" || flavour == "devpeer"; }

const std::array<std::string_view, 2>& kit_known_identifiers() {
  static constexpr std::array<std::string_view, 2> ids{kNightlyIdentifier, kStableIdentifier};
  return ids;
}

std::string kit_env_name(std::string_view bare) {
  std::string name(kProductPrefix);
  name += bare;
  return name;
}

std::optional<std::string> kit_env_var(std::string_view bare) {
  return kit_env_var(platform::process_environment(), bare);
}

std::optional<std::string> kit_env_var(const platform::Environment& env, std::string_view bare) {
  auto v = env.get(kit_env_name(bare));
  // An empty value is valid text, so a variable set to "" comes back as "" and not as none.
  if (!v || !text::utf8_valid(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> kit_env_var_os(std::string_view bare) {
  return kit_env_var_os(platform::process_environment(), bare);
}

std::optional<std::string> kit_env_var_os(const platform::Environment& env, std::string_view bare) {
  return env.get(kit_env_name(bare));
}

std::pair<std::string, std::string> kit_env_pair(std::string_view bare, std::string_view value) {
  return {kit_env_name(bare), std::string(value)};
}

}  // namespace quorrin::kit
