// What tillerd is told when it starts: the serve options on its command line
// (listen endpoint, engine directory, launcher, owner claims, log file), its
// environment variables (role, flavour, token), the bearer token every
// client must present, and the environment it hands on to the programs it
// starts, from which its own token variables are kept out.
//
// No Asio here: the child-spawn code links this without the server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/runtime/secret_env.h"

namespace quorrin::server {

// An error with its chain of causes, outermost first. Written out, the
// chain is each message joined by ": ".
class EngineError {
 public:
  explicit EngineError(std::string message) { chain_.push_back(std::move(message)); }
  // This error, caused by `cause` (and its own causes).
  EngineError caused_by(const EngineError& cause) const {
    EngineError e = *this;
    e.chain_.insert(e.chain_.end(), cause.chain_.begin(), cause.chain_.end());
    return e;
  }
  EngineError caused_by(std::string cause) const { return caused_by(EngineError(std::move(cause))); }
  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  std::string text() const;

 private:
  std::vector<std::string> chain_;
};

using ArgList = std::span<const std::string>;

// The value of the first occurrence of `name`: the next argument (whatever
// it holds) or the text after "name=". None when the option is missing or
// is the last argument; an empty value is returned as empty.
std::optional<std::string> option_value(ArgList args, std::string_view name);

struct ListenSpec {
  enum class Kind : uint8_t { port, socket };
  Kind kind = Kind::port;
  uint16_t port = 0;
  std::string socket_path;

  static ListenSpec tcp(uint16_t p) { return {Kind::port, p, {}}; }
  static ListenSpec unix_socket(std::string path) { return {Kind::socket, 0, std::move(path)}; }
};

std::expected<ListenSpec, EngineError> listen_spec_parse(ArgList args);
std::expected<uint16_t, EngineError> port_arg_parse(ArgList args);
std::optional<std::string> socket_arg_value(ArgList args);
// An empty value is kept (an empty path), unlike the engine directory.
std::optional<std::string> launcher_arg_value(ArgList args);
std::optional<std::string> engine_dir_arg_value(ArgList args);
bool owner_claims_arg(ArgList args);
// The host log path: only for the role "host", and only a non-empty value.
std::optional<std::string> log_file_arg(const std::optional<std::string>& role, ArgList args);

// The usage line printed after a rejected command line.
inline constexpr std::string_view kServeUsage =
    "usage: quorrin-engine (--port <u16> | --socket <path>) [--launcher <path>]";

// ---- Environment

// The raw value of "QUORRIN_" + name; none when unset.
std::optional<std::string> engine_env_raw(std::string_view name);
// Trimmed of white space (Unicode included); unset, empty after trimming
// or not valid UTF-8 count as none.
std::optional<std::string> engine_env_text(std::string_view name);

std::optional<std::string> daemon_env_role();
std::optional<std::string> daemon_env_flavor();

using runtime::kTokenFileVar;
using runtime::kTokenVar;

// Serve's token: the file named by the token file variable when that is set
// (even empty), else the token variable, else an error naming both.
std::expected<std::string, EngineError> daemon_token_read();
std::expected<std::string, EngineError> daemon_token_read_file(const std::string& path);

// The variables that carry the engine's bearer token (runtime/secret_env.h).
using runtime::kEngineSecretEnv;
bool engine_secret_env(std::string_view name);

// Removes the token variables from the engine's own environment, their
// values wiped where they stand, so that no program it starts inherits them
// and none can read them from the process's environment block. Called once at start-up, after the
// token was read and before any other thread looks at the environment.
void engine_env_drop_secrets();

}  // namespace quorrin::server
