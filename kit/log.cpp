#include "kit/log.h"

namespace quorrin::kit {

namespace {

log::OnceNames& kit_unsupported() {
  static log::OnceNames names;
  return names;
}

log::OnceNames& kit_not_applicable() {
  static log::OnceNames names;
  return names;
}

log::OnceNames& engine_unsupported() {
  static log::OnceNames names;
  return names;
}

}  // namespace

// The line is made after the registry's lock is let go, so two threads
// reporting different names never wait on each other's output.
void kit_warn_unsupported_once(std::string_view op) {
  if (kit_unsupported().first(op)) warn("platform.unsupported").kv("op", op);
}

void kit_note_not_applicable_once(std::string_view op) {
  if (kit_not_applicable().first(op)) debug("platform.not_applicable").kv("op", op);
}

void enginelog_warn_unsupported_once(std::string_view op) {
  if (engine_unsupported().first(op)) warn("platform.unsupported").kv("op", op);
}

void enginelog_write_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  log::write_line(line);
}

std::string enginelog_timestamp_utc() { return log::timestamp_utc(); }

}  // namespace quorrin::kit
