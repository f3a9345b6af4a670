// The desktop app's build identity (flavour, build kind, app identifiers)
// and its environment variables, named by the product prefix and a bare
// upper-snake-case name: the bare name "DEV_DATA_DIR" is QUORRIN_DEV_DATA_DIR.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/environment.h"

namespace quorrin::kit {

inline constexpr std::string_view kProductPrefix = "QUORRIN_";

// Fixed when the app is built. This build is the nightly flavour, a release
// build; only the development flavours "dev" and "devpeer" may move the
// app's data with QUORRIN_DEV_DATA_DIR.
inline constexpr std::string_view kFlavour = "nightly";
inline constexpr std::string_view kBuildKind = "releaseBuild";
inline constexpr bool kReleaseBuild = true;
inline constexpr std::string_view kStableIdentifier = "com.quorrin";
inline constexpr std::string_view kNightlyIdentifier = "com.quorrin.nightly";

bool is_dev_flavour(std::string_view flavour);

// The identifiers whose folders may hold shared data, this build's first.
const std::array<std::string_view, 2>& kit_known_identifiers();

std::string kit_env_name(std::string_view bare);

// The variable's value as text; none when unset or not valid UTF-8 (the
// two are not told apart).
std::optional<std::string> kit_env_var(std::string_view bare);
std::optional<std::string> kit_env_var(const platform::Environment& env, std::string_view bare);
// The raw value; none only when unset.
std::optional<std::string> kit_env_var_os(std::string_view bare);
std::optional<std::string> kit_env_var_os(const platform::Environment& env, std::string_view bare);
// (prefixed name, value) for a child's environment.
std::pair<std::string, std::string> kit_env_pair(std::string_view bare, std::string_view value);

}  // namespace quorrin::kit
