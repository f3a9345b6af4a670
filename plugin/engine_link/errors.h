// The engine link's error: a text and an optional cause, shown plainly as
// the text and in log lines in the chained form "text: cause".
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorrin::engine_link {

struct LinkError {
  std::string text;
  std::optional<std::string> cause;

  LinkError() = default;
  explicit LinkError(std::string t, std::optional<std::string> c = std::nullopt)
      : text(std::move(t)), cause(std::move(c)) {}
  // "text: cause", or the text alone.
  std::string chained() const { return cause ? text + ": " + *cause : text; }
  bool operator==(const LinkError&) const = default;
};

}  // namespace quorrin::engine_link
