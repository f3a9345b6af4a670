/*
 * Gathers the attachment paths that installations have published as held, one JSON record per
 * installation, and copies this instance's own set. The read is all or nothing: a missing,
 * unreadable or unparseable record fails the whole call, since a partial set would make held files
 * look free.
 */
#include "plugin/vuvudazid/holds.h"

#include "base/fs/fs.h"
#include "base/json/read.h"
#include "plugin/vuvudazid/failure.h"

namespace quorrin::vuvudazid {

constexpr auto json_record(std::type_identity<HoldRecord>) {
  return json::record<HoldRecord>("struct HoldRecord", json::field("paths", &HoldRecord::paths));
}

namespace {

namespace stdfs = std::filesystem;

std::string with_kind(std::string_view what, const std::error_code& ec) {
  return std::string(what) + " kind=" + std::string(io_kind_name(ec));
}

// The text after the last "." that is not the name's first character.
std::string_view extension_of(std::string_view name) {
  if (name == "..") return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::expected<std::unordered_set<std::string>, std::string> attachment_holds_read(
    const stdfs::path& hold_dir, const std::vector<std::string>& expected_install_ids) {
  // Runs before the listing, so a missing record is an error rather than an installation that
  // holds nothing.
  for (const auto& id : expected_install_ids) {
    std::error_code ec;
    // Links are followed: a dangling one fails the query.
    auto st = stdfs::status(hold_dir / (id + ".json"), ec);
    if (ec || !stdfs::is_regular_file(st)) return std::unexpected("peerHoldsUnknown install=" + id);
  }
  std::unordered_set<std::string> held;
  std::error_code ec;
  stdfs::directory_iterator it(hold_dir, ec);
  // Reached with no expected installations, as otherwise the check above has normally failed on
  // the missing folder. No folder then means no holds.
  if (ec == std::errc::no_such_file_or_directory) return held;
  if (ec) return std::unexpected(with_kind("holdsUnlistable", ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(with_kind("holdsUnlistable", ec));
    std::string name = it->path().filename().native();
    if (name.starts_with('.')) continue;
    std::string_view ext = extension_of(name);
    if (!valid_utf8(ext) || ext != "json") continue;
    auto bytes = fs::read_file(it->path());
    if (!bytes) return std::unexpected(with_kind("holdsUnreadable", bytes.error()));
    auto record = json::from_text<HoldRecord>(*bytes);
    if (!record) return std::unexpected("holdsUnparseable");
    for (const auto& p : record->paths) {
      std::error_code cec;
      // Resolves links so that two spellings of one file give one entry; a path that cannot be
      // resolved, such as a deleted file's, is kept as written.
      auto canonical = stdfs::canonical(p, cec);
      held.insert(cec ? p : canonical.string());
    }
  }
  // A failed increment leaves the iterator equal to the end, so the loop stops without running its
  // own check and the error is caught here.
  if (ec) return std::unexpected(with_kind("holdsUnlistable", ec));
  return held;
}

// Returns a copy made under the lock, so the caller can go through it while others change the set.
std::set<stdfs::path> attachment_holds_snapshot(OwnHoldSet& own) {
  std::lock_guard lk(own.mutex);
  return own.paths;
}

}  // namespace quorrin::vuvudazid
