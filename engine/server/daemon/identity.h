// The lasting identity of an engine directory: "engine.json" with a random
// engine id that survives restarts and updates, created exactly once even
// when several engines start on one directory at the same moment (a
// temporary file hard-linked into place), and replaced, keeping the old
// file aside, when it is damaged or of another generation. Also the engine
// family (release channels or development builds) and where the shared
// owners ledger lives for a directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/server/daemon/cli.h"

namespace quorrin::server {

namespace stdfs = std::filesystem;

enum class EngineFamily : uint8_t { channels, dev };
std::string_view family_word(EngineFamily f);

std::optional<EngineFamily> family_word_parse(std::string_view word);
std::optional<EngineFamily> engine_dir_family(const stdfs::path& engine_dir);
// <root>/runtime/owners for <root>/engines/<channels | dev-N>; none otherwise.
std::optional<stdfs::path> owners_dir_for_engine_dir(const stdfs::path& engine_dir);

struct EngineIdentity {
  enum class Outcome : uint8_t { loaded, created, reset };
  std::string engine_id;
  std::string generation;
  EngineFamily family = EngineFamily::dev;
  uint64_t schema_version = 1;
  int64_t created_at = 0;
  Outcome outcome = Outcome::loaded;
  std::string reset_reason;  // "unreadable" or "invalid" for a reset
  std::string kept;          // the aside file name for a reset
};

// Whether an identity file's text is valid; the reason word when not.
std::expected<EngineIdentity, std::string_view> engine_identity_parse(std::string_view text);

// The file work: read, check, move aside, create. No logging. Failures are
// the I/O error of the step (or a message of kind Other).
struct IdentityError {
  std::error_code code;  // empty for the errors made here
  std::string message;
  std::string kind_name() const;
};
std::expected<EngineIdentity, IdentityError> engine_identity_file_sync(const stdfs::path& engine_dir,
                                                                        EngineFamily family);

// The file work with its INFO, WARN or ERROR line.
std::optional<EngineIdentity> engine_identity_load_or_create(const stdfs::path& engine_dir, EngineFamily family);

// Start-up: needs --engine-dir; the family from the flavour when known,
// else from the directory name.
std::optional<EngineIdentity> engine_identity_start(ArgList args, const std::optional<std::string>& flavor);

// The first 8 characters of an engine id for log lines.
std::string_view engine_id_short(std::string_view id);

}  // namespace quorrin::server
