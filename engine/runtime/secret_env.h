// The names of the engine's secret variables: the ones that carry its
// bearer token. The serving side reads and then wipes them; the child layer
// strips them from every child's environment, since whoever holds the token
// can drive the engine.
#pragma once

#include <string_view>

namespace quorrin::runtime {

inline constexpr std::string_view kTokenFileVar = "QUORRIN_TILLERD_TOKEN_FILE";
inline constexpr std::string_view kTokenVar = "QUORRIN_TILLERD_TOKEN";
inline constexpr std::string_view kEngineSecretEnv[] = {kTokenVar, kTokenFileVar};

}  // namespace quorrin::runtime
