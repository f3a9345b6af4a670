// The engine token read from its file (the one the engine's start names).
// A file that anyone but its owner may read or write is refused
// ("tillerdTokenInsecure"), so a token another user could have seen or
// planted is never sent.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "plugin/engine_link/errors.h"

namespace quorrin::engine_link {

inline constexpr std::string_view kTokenInsecure = "tillerdTokenInsecure";

// The token read from `path`: UTF-8, white space at either end trimmed (as
// the engine reads its token file), not empty. Errors: "tillerdTokenInsecure"
// for a file others may read or write, "read tillerd token file" with the
// cause, "tillerd token file is empty".
std::expected<std::string, Failure> engine_link_token_read_file(const std::filesystem::path& path);
// The reason word callers show for a token failure.
std::string engine_token_error_text(const Failure& e);

}  // namespace quorrin::engine_link
