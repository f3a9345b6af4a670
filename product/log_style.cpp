// The words both programs begin their log lines with: the system's tag on
// every line, and a time stamp on the engine's own events. Linked into every
// executable of the project (programs, tests, benches), so a line looks the
// same wherever it is written; base/log itself knows no product words.
#include "base/log/log.h"

namespace {

const bool kStyled = [] {
  quorrin::log::set_line_style({.tag = "[vuvudazid] ", .stamped_prefix = "tillerd."});
  return true;
}();

}  // namespace
