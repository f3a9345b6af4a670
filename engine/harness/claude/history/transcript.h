// Claude Code transcripts: JSON-lines files appended while a session runs.
// The reader frames lines from a start offset (an unfinished last line is
// neither delivered nor counted, so a reader resuming from `consumed` never
// sees half a record); the collectors fold the few record fields the index
// needs into an entry.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/harness/claude/history/file_entry.h"

namespace quorrin::history {

inline constexpr size_t kLineLimit = 8 * 1024 * 1024;
inline constexpr size_t kReadBlock = 64 * 1024;
inline constexpr size_t kPromptCut = 2048;

struct ReadResult {
  uint64_t consumed = 0;  // up to and including the last newline seen
  uint64_t read = 0;      // every byte read
  uint32_t oversize = 0;  // lines dropped for passing the line limit
};

using ProgressFn = std::function<void(uint64_t)>;
using LineFn = std::function<void(std::string_view)>;

// Reads `fd` from its current position to its end and closes it.
std::expected<ReadResult, std::error_code> transcript_read_lines(int fd, const ProgressFn& progress,
                                                                 const LineFn& line);

void transcript_record_collect(FileEntry& e, std::string_view line);
void transcript_scan_cwd_branch(std::optional<std::string>& cwd, std::optional<std::string>& branch,
                                std::string_view line);

std::optional<uint64_t> parse_decimal_span(std::string_view s, size_t start, size_t end);
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
// Milliseconds since the epoch of a record time stamp, or none.
std::optional<int64_t> transcript_timestamp_ms(std::string_view s);

// The code point of the UTF-8 text at byte i (a stray byte reads as
// itself); i moves past it.
char32_t utf8_next(std::string_view s, size_t& i);

// Unicode white space (the White_Space property) at the code point.
bool unicode_space(char32_t c);
// `s` without leading / trailing Unicode white space (s is UTF-8).
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode(std::string_view s);
// The UTF-8 text cut to at most `n` bytes, never inside a character.
std::string_view utf8_cut(std::string_view s, size_t n);
// Number of characters (code points) of a UTF-8 text.
size_t utf8_length(std::string_view s);

}  // namespace quorrin::history
