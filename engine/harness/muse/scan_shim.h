// Stand-in for the journal reader until it lands (removed at the merge).
#pragma once
#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <optional>
namespace quorrin::muse {
struct ScanRule;
std::string muse_time_text(uint64_t micros);
struct MuseJournalTail {
  std::filesystem::path data_dir;
  std::string session_id;
  // Empty until the journal is first found, then reused.
  std::optional<std::filesystem::path> path;
  // Byte position of the first line not yet returned. It normally stands just after a newline.
  uint64_t offset = 0;
};
std::string muse_journal_tail_read(MuseJournalTail& tail);
#include <optional>
// None for text that is too short, a zone other than "Z" or "+00:00", or a time before 1970.
std::optional<uint64_t> muse_time_parse(std::string_view text);
void muse_journal_scan(const std::filesystem::path& data_dir, std::string_view session_id, const ScanRule& rule,
                       const std::function<void(std::string_view, const boost::json::object&)>& on_record);
}  // namespace quorrin::muse
