// Failures of child operations, as values. A failure whose outermost error
// is ChildBusy (the child does not read its input) is answered to the app
// with the code "childBusy"; any other with "noChild".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorrin::child {

inline constexpr std::string_view kChildBusyText = "claude child is not reading its input; message not delivered";
inline constexpr std::string_view kStdinClosedText = "child stdin is closed";

enum class ChildErrorKind : uint8_t { busy, closed, other };

struct ChildError {
  ChildErrorKind kind = ChildErrorKind::other;
  std::string message;
  std::optional<std::error_code> cause;

  static ChildError busy() { return {ChildErrorKind::busy, std::string(kChildBusyText), std::nullopt}; }
  static ChildError closed() { return {ChildErrorKind::closed, std::string(kStdinClosedText), std::nullopt}; }

  // The reply code for the app.
  std::string_view code() const { return kind == ChildErrorKind::busy ? "childBusy" : "noChild"; }
  // The chain written out: the message, then ": " and the cause's text.
  std::string text() const { return cause ? message + ": " + cause->message() : message; }
};

}  // namespace quorrin::child
