// Readers of the text that operating-system listing tools print: the peer
// app instances in `tasklist /FO CSV /NH` output. Pull-style: next() consumes lines until one
// qualifies. Malformed, foreign or partial lines are skipped, never reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::proc {

class PeerProcessReader {
 public:
  PeerProcessReader(std::string_view listing, std::vector<std::string> base_names, uint32_t self_pid);
  std::optional<uint32_t> peer_process_next();

 private:
  std::string_view rest_;
  std::vector<std::string> images_;  // lower-case base name + ".exe"
  uint32_t self_;
};

// Digits with one optional leading "+", no overflow.
std::optional<uint32_t> parse_u32_plus(std::string_view s);

}  // namespace quorrin::proc
