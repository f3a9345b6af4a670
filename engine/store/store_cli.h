// The `store` maintenance command of tillerd: offline upkeep of the store
// of one engine directory (dump, reset, migrate --dry-run, import --merge,
// remove-projects, rollback, recover). It runs in a process of its own and
// relies on the store's flock to stay out of a serving engine's way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "engine/store/doc.h"

namespace quorrin::store {

// Whether the file a --token-file names gives a token: serve's own reader
// of token files, handed in by the caller (this library links no server).
using TokenFileCheck = std::function<bool(const std::string& path)>;

// `args` are the arguments after the word "store", the subcommand first.
// Results go to `out`, refusals and failures to `err`. Returns the exit
// status: 0 success, 1 refusal or failure, 2 usage.
int store_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                  const TokenFileCheck& token_file_ok);

// The value of an option given as "name value" or "name=value"; an empty
// value counts as absent.
std::optional<std::string> store_opt_value(std::span<const std::string> args, std::string_view name);

struct ProbeTimings {
  std::chrono::milliseconds connect{1000};
  std::chrono::milliseconds io{3000};
};
// The number of app windows connected to the engine on 127.0.0.1:`port`,
// from its /ready document; 0 when nothing listens there. An error is the
// message to print after "refused: ".
std::expected<uint64_t, std::string> store_probe_engine(uint16_t port, const ProbeTimings& t = {});

// Project ids whose exported path lies at or below `under`, or whose id
// begins with `id_prefix`, in export order.
std::vector<std::string> store_select_projects(const StoreDoc& doc, const std::optional<std::string>& under,
                                               const std::optional<std::string>& id_prefix);

// The engine id of `engine.json` in the directory, when well formed.
std::optional<std::string> store_engine_id_read(const std::filesystem::path& engine_dir);

}  // namespace quorrin::store
