// The hello/welcome handshake: what this engine puts into welcome, and what
// it records of a client's hello.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/client_msg.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::protocol {

inline constexpr std::string_view kDaemonVersion = "0.1.0";
inline constexpr std::string_view kBuildNumberText = "1793084113";

struct EngineIdentityFacts {
  std::string engine_id;
  std::string generation;
};

// What welcome is built from; taken afresh each time it is sent.
struct WelcomeFacts {
  std::optional<std::string> build_id;
  std::optional<EngineIdentityFacts> identity;  // none when the identity could not be established
  bool history_enabled = false;
  bool store_enabled = false;
};

std::vector<std::string> welcome_features(bool history_enabled, bool store_enabled);
server::Welcome welcome_build(const WelcomeFacts& facts);

// Sixteen lowercase hex digits of the FNV-1a hash of this executable's
// bytes, computed once; none when the file cannot be read. A caller that
// comes while the hash is being made waits for it.
const std::optional<std::string>& engine_build_id();
// Starts making the build id on a thread of its own (once; later calls do
// nothing), so that the start-up work before its first use runs beside the
// hash of the whole binary instead of after it.
void engine_build_id_prefetch();
// Whether the build id is made, so engine_build_id() returns without waiting.
bool engine_build_id_ready();
std::optional<std::string> file_build_id(const std::string& path);

// What a connection keeps of its client's first hello.
struct ClientRecord {
  std::optional<std::string> run_id;
  std::optional<std::string> label;       // at most 120 characters
  std::vector<std::string> capabilities;  // at most 32, each at most 40 characters
  bool browser_relay = false;
};
ClientRecord record_client(const client::Hello& hello);

// The first `n` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n);

// App-chosen request ids: 1 to 128 bytes, not beginning with the prefix of
// the engine's own control-request ids.
inline constexpr std::string_view kEngineRequestIdPrefix = "vuvudazid-";
bool request_id_ok(std::string_view id);

}  // namespace quorrin::protocol
