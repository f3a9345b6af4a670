// Two small checks other desktop modules share: the content fingerprint of
// a file (an engine executable's build id) and the test that the last part
// of a path is a plain, harmless file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorrin::tillerd_io {

// 16 lowercase hex digits of the 64-bit FNV-1a hash of the file's bytes,
// read in 64 KiB chunks; none when it cannot be opened or read.
std::optional<std::string> file_fnv_fingerprint(std::string_view path);

// The final component of `path` by Windows path rules ("/" and "\" both
// separate, drive and share prefixes are not components, "." is skipped),
// when it is valid UTF-8, 1 to 128 bytes, does not begin with ".", and holds
// no separator or control character; none otherwise.
std::optional<std::string> safe_file_name(std::string_view path);

}  // namespace quorrin::tillerd_io
