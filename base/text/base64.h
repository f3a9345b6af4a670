// Base64 (the standard alphabet) as peers write it: strict, canonical
// padding, so one text decodes one way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorrin::text {

// Strict standard base64 (canonical padding).
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

}  // namespace quorrin::text
