// Fixed error texts and reason words that several subsystems turn failures
// into, so the same failure always reads the same way. No state, no locks.
#pragma once

#include <string>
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
// Logs "engine.start outcome=portBusy" and refuses with enginePortsForeign.
Refusal engine_ports_busy_error();
// "lock declaration"; the operating-system cause is dropped on purpose.
Failure declaration_lock_error(const std::error_code& cause);

// The kind name ("NotFound") of the I/O error in the chain, else "unknown".
std::string io_error_kind_label(const Failure& f);

}  // namespace quorrin::agents
