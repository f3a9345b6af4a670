// The stdio-relay mode: standard input and output joined to a TCP port on
// 127.0.0.1, byte for byte, for a process that can only reach the engine
// through pipes. The end of input half-closes the connection; the relay
// ends when the other end closes.
#pragma once

#include <netinet/in.h>

#include <string>
#include <variant>
#include <vector>

namespace quorrin::relay {

std::variant<sockaddr_in, std::string> stdio_relay_connect_arg(const std::vector<std::string>& args);
int stdio_relay_run(const std::vector<std::string>& args);

}  // namespace quorrin::relay
