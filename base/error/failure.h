// One error with the causes behind it: a message, the causes outermost
// first, shown as one text joined by ": ", and the operating-system error at
// the root of the chain when there is one. Refusals a user sees are failures
// whose message is their word alone, so callers can match on `message`.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorrin {

struct Failure {
  std::string message;
  std::vector<std::string> causes;
  std::error_code code;

  Failure() = default;
  explicit Failure(std::string m, std::vector<std::string> c = {}) : message(std::move(m)), causes(std::move(c)) {}

  // `context` becomes the outermost message; this failure becomes its cause.
  Failure within(std::string context) const {
    Failure f(std::move(context));
    f.code = code;
    f.causes.reserve(causes.size() + 1);
    f.causes.push_back(message);
    f.causes.insert(f.causes.end(), causes.begin(), causes.end());
    return f;
  }

  // The message and every cause joined by ": ".
  std::string chain() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Failure&) const = default;
};

// A failure of `context` caused by an operating-system error.
inline Failure os_failure(std::string context, const std::error_code& ec) {
  Failure f(std::move(context), {ec.message()});
  f.code = ec;
  return f;
}

}  // namespace quorrin
