// Where a Rere Doru session keeps its journal, as the engine finds it: the
// Muse data folder as the child sees it, the dated path of a session's
// "session.jsonl" (its date is the time held in a version-7 session id),
// and the version-7 ids the engine proposes so that the lookup works.
// Reading the journal's records is not done here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::muse {

// At most "XDG_DATA_HOME" and "HOME": the child's override when it has one
// (even an empty one), else the engine's own when set.
using MuseChildEnv = std::map<std::string, std::string>;
MuseChildEnv muse_child_env(const std::map<std::string, std::string>& overrides);

// XDG_DATA_HOME/muse when not empty, else HOME/.local/share/muse when not
// empty, else none.
std::optional<std::filesystem::path> muse_data_dir(const MuseChildEnv& env);

// The creation time (ms since 1970) held in the first 12 hex digits of a
// 36-character UUID text; none for any other text.
std::optional<uint64_t> muse_session_id_time(std::string_view session_id);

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

}  // namespace quorrin::muse
