// Command lines for a real terminal on a host: attaching to a tmux session,
// an interactive program, a mosh session. They share the host's master
// connection but use neither batch mode nor a connect time-out.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "plugin/transport/transport.h"

namespace quorrin::transport {

struct MoshServerSpec {
  std::string server_path;  // mosh-server on the host
  std::string locale;       // for the server side, e.g. "C.UTF-8"
};

// On this machine the server's "-L <name>" goes through the private socket
// folder (transport_tmux_local_words), whose refusal is the error.
std::expected<PtyCommand, std::string> transport_ssh_tmux_command(const HostTransport& t,
                                                                  const std::array<std::string, 6>& tmux_words);
// `words` holds at least the program.
PtyCommand transport_interactive_command(const HostTransport& t, const std::vector<std::string>& words);
std::optional<PtyCommand> transport_mosh_command(const HostTransport& t, const std::optional<std::string>& ssh_distro,
                                                 const std::vector<std::string>& words, const MoshServerSpec& server);

}  // namespace quorrin::transport
