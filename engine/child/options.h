// The per-child limits and time-outs. The defaults are the production
// values; the registry builds one value per spawn from the engine's
// settings over these, and tests set the time-outs short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quorrin::child {

// Consulted before a signal reaches a child: (pid, signal) → go on.
using SignalHook = std::function<bool(uint32_t pid, int32_t sig)>;

struct ChildOptions {
  uint64_t record_cap = 33554432;      // largest stdout record (32 MiB)
  uint64_t stderr_cap = 65536;         // largest stderr line (64 KiB)
  uint64_t stdin_max_lines = 1024;     // bounded stdin sends: lines waiting
  uint64_t stdin_max_bytes = 67174400; // bounded stdin sends: bytes waiting, LFs included
  std::shared_ptr<const SignalHook> signal_hook;
  std::chrono::nanoseconds release_stdin_grace = std::chrono::seconds(3);
  std::chrono::nanoseconds release_sigint_grace = std::chrono::seconds(3);
  std::chrono::nanoseconds release_sigkill_grace = std::chrono::seconds(3);
  // Time the output readers get after the child has exited.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(2);
};

}  // namespace quorrin::child
