// Fixed error texts and reason words that several subsystems turn failures
// into, so the same failure always reads the same way. No state, no locks
// (but the once-per-process warning of the token check, kept by the kit).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "plugin/vuvudazid/failure.h"

namespace quorrin::agents {

using vuvudazid::Failure;

// A reason word for the UI together with a message.
struct Refusal {
  std::string reason;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

Failure host_poll_panicked_error();
// Unlocks the pseudo-terminal master's lock (held by a thread that failed
// inside it) before reporting it.
Failure pty_master_poisoned_error(std::unique_lock<std::mutex>& poisoned);
// Logs "engine.start outcome=portBusy" and refuses with enginePortsForeign.
Refusal engine_ports_busy_error();
// "lock declaration"; the operating-system cause is dropped on purpose.
Failure declaration_lock_error(const std::error_code& cause);
// Logs "vuvudazid.compat save_refused" and gives vuvudazidReadOnly.
Failure vuvudazid_readonly_refusal(uint32_t found_schema);

// The kind name ("NotFound") of the I/O error in the chain, else "other" /
// "unknown".
std::string housekeeping_other_label(const Failure& f);
std::string io_error_kind_label(const Failure& f);

// The error of an operation this platform does not offer: an I/O error of
// kind unsupported whose payload is the operation's name.
const std::error_category& unsupported_platform_category();
bool is_unsupported_platform(const Failure& f);

// The token check of the engine link: on this platform there is no token
// file check; the first call logs "platform.unsupported
// op=tillerd_client.ensure_token" and every call answers the unsupported
// error.
Failure engine_token_ensure_log();
// unsupportedPlatform, tillerdTokenInsecure or noToken.
std::string_view engine_token_error_text(const Failure& f);

}  // namespace quorrin::agents
