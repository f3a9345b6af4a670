// Installs the commands of dropped and pasted files on this PC.
#pragma once

namespace quorrin::agents {
class Dispatcher;
void paste_commands_install(Dispatcher& d);
}  // namespace quorrin::agents
