#include "plugin/agents/errors.h"

#include "base/fs/fs.h"
#include "kit/log.h"

namespace quorrin::agents {

namespace {

constexpr std::string_view kTokenOp = "tillerd_client.ensure_token";

class UnsupportedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "unsupported"; }
  std::string message(int) const override { return "operation not supported on this platform"; }
};

}  // namespace

const std::error_category& unsupported_platform_category() {
  static const UnsupportedCategory c;
  return c;
}

Failure host_poll_panicked_error() { return Failure("host poll thread panicked"); }

Failure pty_master_poisoned_error(std::unique_lock<std::mutex>& poisoned) {
  if (poisoned.owns_lock()) poisoned.unlock();
  return Failure("pty master mutex poisoned");
}

Refusal engine_ports_busy_error() {
  kit::warn("engine.start").kv("outcome", "portBusy");
  return {"enginePortsForeign", "both engine ports are held inside the distro"};
}

Failure declaration_lock_error(const std::error_code&) { return Failure("lock declaration"); }

Failure vuvudazid_readonly_refusal(uint32_t found_schema) {
  kit::warn("vuvudazid.compat").text(" save_refused").kv("found", found_schema).kv("reason", "readOnly");
  return Failure("vuvudazidReadOnly");
}

namespace {

std::string io_label(const Failure& f, std::string_view fallback) {
  if (!f.code || f.code.category() == unsupported_platform_category()) {
    if (f.code) return "Unsupported";
    return std::string(fallback);
  }
  return std::string(fs::io_kind_name(fs::io_kind_of(f.code)));
}

}  // namespace

std::string housekeeping_other_label(const Failure& f) { return io_label(f, "other"); }
std::string io_error_kind_label(const Failure& f) { return io_label(f, "unknown"); }

bool is_unsupported_platform(const Failure& f) {
  if (f.code.category() != unsupported_platform_category()) return false;
  if (f.message == kTokenOp) return true;
  for (const auto& c : f.causes) {
    if (c == kTokenOp) return true;
  }
  return false;
}

Failure engine_token_ensure_log() {
  kit::kit_warn_unsupported_once(kTokenOp);
  Failure f{std::string(kTokenOp)};
  f.code = std::error_code(1, unsupported_platform_category());
  return f;
}

std::string_view engine_token_error_text(const Failure& f) {
  if (is_unsupported_platform(f)) return "unsupportedPlatform";
  if (f.message == "tillerdTokenInsecure") return "tillerdTokenInsecure";
  return "noToken";
}

}  // namespace quorrin::agents
