/*
 * Builds fixed failure and refusal values and reduces a failure's error code to a kind word,
 * logging only when the engine ports are busy.
 */
#include "plugin/agents/errors.h"

#include "base/fs/fs.h"
#include "kit/log.h"

namespace quorrin::agents {

Failure host_poll_panicked_error() { return Failure("host poll thread panicked"); }

Refusal engine_ports_busy_error() {
  kit::warn("engine.start").kv("outcome", "portBusy");
  return {"enginePortsForeign", "both engine ports are held inside the distro"};
}

Failure declaration_lock_error(const std::error_code&) { return Failure("lock declaration"); }

std::string io_error_kind_label(const Failure& f) {
  if (!f.code) return "unknown";
  return std::string(fs::io_kind_name(fs::io_kind_of(f.code)));
}

}  // namespace quorrin::agents
