// The engine link's errors are base's one error with causes: a text a
// caller can match (a refusal's word, or what the link was doing) and the
// cause behind it, shown in log lines as "text: cause".
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error/failure.h"

namespace quorrin::engine_link {

inline Failure link_error(std::string text, std::optional<std::string> cause = std::nullopt) {
  Failure f(std::move(text));
  if (cause) f.causes.push_back(std::move(*cause));
  return f;
}

}  // namespace quorrin::engine_link
