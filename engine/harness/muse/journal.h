// Where a Rere Doru session keeps its journal and how the engine reads it:
// the Muse data folder as the child sees it, the dated path of a session's
// "session.jsonl" (its date is the time held in a version-7 session id),
// the version-7 ids the engine proposes so that the lookup works, the
// bounded whole-file line reader and record scan, the incremental reader
// that follows a growing journal, and the record time texts.
// What the records mean is left to the readers built on these.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::muse {

// At most "XDG_DATA_HOME" and "HOME": the child's override when it has one
// (even an empty one), else the engine's own when set and valid UTF-8.
using MuseChildEnv = std::map<std::string, std::string>;
MuseChildEnv muse_child_env(const std::map<std::string, std::string>& overrides);

// XDG_DATA_HOME/muse when not empty, else HOME/.local/share/muse when not
// empty, else none.
std::optional<std::filesystem::path> muse_data_dir(const MuseChildEnv& env);

// The creation time (ms since 1970) held in the first 12 hex digits of a
// 36-character UUID text; none for any other text.
std::optional<uint64_t> muse_session_id_time(std::string_view session_id);

// "sessions/YYYY/MM/DD/<id>/session.jsonl", relative to the data folder,
// for the id's day, the day before and the day after, in that order; none
// when the id is not a 36-character UUID text.
std::optional<std::vector<std::filesystem::path>> muse_session_path(std::string_view session_id);

// "sessions/YYYY/MM/DD/<id>/session.jsonl" below `data_dir` for the id's
// day, the day before and the day after, in that order; empty when the id
// holds no time.
std::vector<std::filesystem::path> muse_journal_candidates(const std::filesystem::path& data_dir,
                                                           std::string_view session_id);
// The first candidate that is a regular file.
std::optional<std::filesystem::path> muse_journal_find(const std::filesystem::path& data_dir,
                                                       std::string_view session_id);

// A version-7 UUID: the time in ms first, random bits after, lowercase
// hyphenated 36 characters.
std::string uuid_v7(uint64_t unix_ms);

// ---- reading

// A journal larger than this is not read at all (exactly this is read).
inline constexpr uint64_t kJournalReadLimit = 67'108'864;
// The read size of the whole-file readers (a line longer than this is
// gathered across reads).
inline constexpr size_t kJournalReadBuffer = 1 << 20;
// The most the incremental reader takes in one call.
inline constexpr uint64_t kJournalTailChunk = 8'388'608;

// What a reader does with a line that is not well-formed UTF-8.
enum class JournalUtf8 : uint8_t {
  replace,  // decode it with U+FFFD for each ill-formed sequence
  skip,     // skip that line, read on
  stop,     // end the reading there, keeping what was read before
};

struct JournalLineRules {
  JournalUtf8 utf8 = JournalUtf8::replace;
  // Take a carriage return before the line feed off the line too.
  bool strip_cr = false;
};

// How a whole-file reading ended.
enum class JournalReadEnd : uint8_t {
  done,        // every line was read
  no_journal,  // no data folder, no such journal, or an id that names none
  open_failed,
  stat_failed,
  too_large,   // over kJournalReadLimit: nothing was read
  read_error,  // ended part-way; the lines before were handed out
  bad_utf8,    // ended at an ill-formed line (JournalUtf8::stop)
};
std::string_view journal_read_end_name(JournalReadEnd e);

// Reads `journal` in reads of kJournalReadBuffer and hands out each line, without
// its line feed, in file order; the last line needs no line feed. The file
// must be a regular file of at most kJournalReadLimit bytes.
JournalReadEnd muse_journal_read_lines(const std::filesystem::path& journal, const JournalLineRules& rules,
                                       const std::function<void(std::string_view line)>& on_line);

// A record scan: the line rules, then a cheap substring test on the raw
// line before any JSON parsing (most records are of no interest to a
// reader), then the parse; a line that does not parse or is not an object
// is skipped.
struct JournalScanRules {
  // The line must hold at least one of these (none: no such test).
  std::vector<std::string> markers_any = {};
  // The line must hold every one of these.
  std::vector<std::string> markers_all = {};
  JournalUtf8 utf8 = JournalUtf8::replace;
  bool strip_cr = false;
};
using JournalRecordFn = std::function<void(std::string_view line, const boost::json::object& record)>;

// Whether `line` passes the rules' substring tests.
bool journal_line_wanted(std::string_view line, const JournalScanRules& rules);

// The scan of a journal file already found.
JournalReadEnd muse_journal_scan_file(const std::filesystem::path& journal, const JournalScanRules& rules,
                                      const JournalRecordFn& on_record);
// The scan of a session's journal: found with muse_journal_find, then as above.
JournalReadEnd muse_journal_scan(const std::filesystem::path& data_dir, std::string_view session_id,
                                 const JournalScanRules& rules, const JournalRecordFn& on_record);

// The incremental reader of one session's journal (one per mirrored
// session; the caller holds its lock).
struct MuseJournalTail {
  std::filesystem::path data_dir;
  std::string session_id;
  // Once found, never looked up again: a journal that moves is not followed.
  std::optional<std::filesystem::path> path;
  // Bytes consumed so far.
  uint64_t offset = 0;
};

// The complete lines appended since the last call, each with its line feed;
// empty when there are none (a line still being written stays for a later
// call). A file cut below the offset moves the offset to its new end; a
// line of 8 MiB or more is skipped 8 MiB at a time.
std::string muse_journal_tail_read(MuseJournalTail& tail);

// ---- record times

// Microseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string muse_time_text(uint64_t micros);
// The strict reader of those texts: UTC only ("Z" or "+00:00"), at most six
// fraction digits used; none for anything else.
std::optional<uint64_t> muse_time_parse(std::string_view text);

}  // namespace quorrin::muse
