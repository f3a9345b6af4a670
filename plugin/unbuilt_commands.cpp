// The commands the page may call that this build does not carry. Each is
// declared with its arguments so a call is checked as any other, then
// answered "notAvailable"; a command moves from here to its room when its
// handler is written.
#include "plugin/unbuilt_commands.h"

namespace quorrin::agents {

void unbuilt_commands_install(Dispatcher& d) {
  // Every command the page calls has its handler now; one the page gains
  // before its handler is written is declared here.
  (void)d;
}

}  // namespace quorrin::agents
