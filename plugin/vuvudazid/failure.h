// Failures of the vuvudazid document code: a message with the causes behind
// it, outermost first, shown as one text joined by ": ". Refusals the UI
// shows are failures whose message is the camelCase word alone
// ("vuvudazidReadOnly"), so callers can match on `message`.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorrin::vuvudazid {

struct Failure {
  std::string message;
  std::vector<std::string> causes;
  // The operating-system error at the root of the chain, when there is one.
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
Failure os_failure(std::string context, const std::error_code& ec);

// The name of an I/O error's category in CamelCase ("NotFound",
// "PermissionDenied", "InvalidData", "Other"), as the log lines show it.
std::string_view io_kind_name(const std::error_code& ec);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view bytes);

// Creates a folder and its missing ancestors, leaving existing ones (and
// their modes) as they are.
std::error_code make_dirs(const std::string& path);

// Whole seconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
int64_t now_seconds();

}  // namespace quorrin::vuvudazid
