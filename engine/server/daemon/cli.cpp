/*
 * Turns tillerd's start-up input into checked values: the listen endpoint and other serve options
 * from the argument list, the role, flavour and bearer token from the environment or a token file.
 * Optional settings come back as nullopt when absent, while the endpoint and the token are
 * required and fail with an EngineError whose causes are chained. The parsers keep no state and
 * rescan the arguments on each call. Wiping the secrets changes the process environment, so the
 * token has to be read before that.
 */
#include "engine/server/daemon/cli.h"

#include <cstdlib>
#include <cstring>

#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "engine/fleet/text.h"

// POSIX leaves this declaration to the program; the wipe below needs the entries themselves, not
// just getenv lookups.
extern char** environ;

namespace quorrin::server {

// A bad port, for example, reads "--port must be a u16: invalid digit found in string".
std::string EngineError::text() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::optional<std::string> option_value(ArgList args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // An exact match ends the search even without a value, so a later "name=value" is not
    // considered.
    if (a == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    // The size test keeps the index in range, and the '=' test stops "--socket" from matching a
    // longer option such as "--socket-x".
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      return std::string(a.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

namespace {

bool is_option(std::string_view arg, std::string_view name) {
  return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

bool any_option(ArgList args, std::string_view name) {
  for (const auto& a : args) {
    if (is_option(a, name)) return true;
  }
  return false;
}

// Decimal u16 with an optional leading "+"; the cause texts are those the
// app has always seen for a bad port.
std::expected<uint16_t, std::string> parse_u16(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  if (s.front() == '+') s.remove_prefix(1);
  // Reached by a lone "+", which gets a different message from an empty value.
  if (s.empty()) return std::unexpected("invalid digit found in string");
  uint32_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Scanning goes on after an overflow so that a bad character takes precedence: "99999x"
    // reports an invalid digit, "99999" a number too large. Resetting v to 65536 keeps the next
    // step at 655369 at most, so the 32-bit value cannot wrap.
    if (v > 65535) {
      overflow = true;
      v = 65536;  // stays above the limit while the rest is checked
    }
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return static_cast<uint16_t>(v);
}

}  // namespace

// The first --port decides: if its value is bad the parse fails, and later occurrences are not
// tried.
std::expected<uint16_t, EngineError> port_arg_parse(ArgList args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!is_option(a, "--port")) continue;
    std::string_view value;
    if (a == "--port") {
      if (i + 1 >= args.size()) return std::unexpected(EngineError("--port needs a value"));
      value = args[i + 1];
    } else {
      // Skips the 7 characters of "--port="; with nothing after them, parse_u16 reports the empty
      // string.
      value = a.substr(7);
    }
    auto p = parse_u16(value);
    if (!p) return std::unexpected(EngineError("--port must be a u16").caused_by(p.error()));
    return *p;
  }
  return std::unexpected(EngineError("one of --port or --socket is required"));
}

std::expected<ListenSpec, EngineError> listen_spec_parse(ArgList args) {
  if (args.empty()) return std::unexpected(EngineError("one of --port or --socket is required"));
  // Looked up over the whole list first, so the conflict is found whichever option comes first.
  bool has_port = any_option(args, "--port");
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!is_option(a, "--socket")) continue;
    // Tested before the socket's value, so a --socket without one still reports the conflict when
    // --port is present.
    if (has_port) return std::unexpected(EngineError("--port and --socket are mutually exclusive"));
    if (a == "--socket") {
      if (i + 1 >= args.size()) return std::unexpected(EngineError("--socket needs a value"));
      return ListenSpec::unix_socket(args[i + 1]);
    }
    // Skips the 9 characters of "--socket="; an empty path is accepted here.
    return ListenSpec::unix_socket(std::string(a.substr(9)));
  }
  if (!has_port) return std::unexpected(EngineError("one of --port or --socket is required"));
  auto port = port_arg_parse(args);
  if (!port) return std::unexpected(port.error());
  return ListenSpec::tcp(*port);
}

std::optional<std::string> socket_arg_value(ArgList args) { return option_value(args, "--socket"); }

std::optional<std::string> launcher_arg_value(ArgList args) { return option_value(args, "--launcher"); }

std::optional<std::string> engine_dir_arg_value(ArgList args) {
  auto v = option_value(args, "--engine-dir");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool owner_claims_arg(ArgList args) {
  // Only the bare flag counts; "--owner-claims=true" does not match.
  for (const auto& a : args) {
    if (a == "--owner-claims") return true;
  }
  return false;
}

std::optional<std::string> log_file_arg(const std::optional<std::string>& role, ArgList args) {
  if (!role || *role != "host") return std::nullopt;
  auto v = option_value(args, "--log-file");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// ---- Environment

std::optional<std::string> engine_env_raw(std::string_view name) {
  std::string full = "QUORRIN_" + std::string(name);
  const char* v = std::getenv(full.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> engine_env_text(std::string_view name) {
  auto raw = engine_env_raw(name);
  // Validity is checked on the raw bytes before the Unicode trim reads them.
  if (!raw || !text::utf8_valid(*raw)) return std::nullopt;
  std::string_view t = fleet::trim_unicode_space(*raw);
  if (t.empty()) return std::nullopt;
  // Copied because t points into raw, which ends with this function.
  return std::string(t);
}

std::optional<std::string> daemon_env_role() { return engine_env_text("TILLERD_ROLE"); }
std::optional<std::string> daemon_env_flavor() { return engine_env_text("TILLERD_FLAVOR"); }

std::expected<std::string, EngineError> daemon_token_read_file(const std::string& path) {
  const EngineError head("read tillerd token file");
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(head.caused_by(bytes.error().message()));
  if (!text::utf8_valid(*bytes)) return std::unexpected(head.caused_by("stream did not contain valid UTF-8"));
  std::string_view t = fleet::trim_unicode_space(*bytes);
  if (t.empty()) return std::unexpected(EngineError("tillerd token file is empty"));
  return std::string(t);
}

std::expected<std::string, EngineError> daemon_token_read() {
  // Once the file variable is set its result is final: a failed read is returned as an error,
  // without falling back to the token variable.
  if (const char* file = std::getenv(std::string(kTokenFileVar).c_str())) return daemon_token_read_file(file);
  if (auto tok = engine_env_text("TILLERD_TOKEN")) return *tok;
  return std::unexpected(EngineError("no tillerd token: set " + std::string(kTokenFileVar) + " or " +
                                     std::string(kTokenVar)));
}

bool engine_secret_env(std::string_view name) {
  for (auto s : kEngineSecretEnv) {
    if (name == s) return true;
  }
  return false;
}

void engine_env_drop_secrets() {
  // unsetenv only takes the entry out of libc's list: the text stays where
  // the kernel put it, and /proc/<pid>/environ shows that block to every
  // process of the user, the engine's own harnesses included. So the value
  // is overwritten in place first.
  for (char** e = environ; e && *e; ++e) {
    // A view of the live entry, not a copy, so eq is also the offset at which the wipe starts in
    // *e.
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || !engine_secret_env(kv.substr(0, eq))) continue;
    ::explicit_bzero(*e + eq + 1, kv.size() - eq - 1);
  }
  // Runs after the walk because unsetenv alters the environ array that the loop steps through.
  for (auto s : kEngineSecretEnv) ::unsetenv(std::string(s).c_str());
}

}  // namespace quorrin::server
