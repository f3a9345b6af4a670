/*
 * Notes which process is making a folder in a small file next to it, and later tells whether that
 * process still runs. The record pairs the pid with its start ticks and the boot id, because a pid
 * alone can be reused. Writing formats the current process's identity; the state query reads the
 * file guardedly, parses it strictly and compares it with the live process table.
 */
#include "plugin/clone/staging_maker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "base/fs/fs.h"
#include "base/os/os.h"
#include "base/text/digits.h"
#include "engine/fleet/procstat.h"
#include "plugin/clone/baseline.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

// The suffix is appended to the text, so "/c/x" gives "/c/x.maker" beside the folder, while
// "/c/x/" would give a file inside it.
stdfs::path staging_maker_path(const stdfs::path& folder) {
  stdfs::path p = folder;
  p += ".maker";
  return p;
}

std::string staging_maker_text(const StagingMaker& m) {
  return std::to_string(m.pid) + " " + std::to_string(m.start_ticks) + " " + m.boot + "\n";
}

// In "42 9000 abc" the spaces are at 2 and 7, which gives pid 42, ticks 9000 and boot "abc". One
// final newline is accepted; further whitespace in the boot id voids the record.
std::optional<StagingMaker> staging_maker_parse(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  const size_t a = text.find(' ');
  const size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto pid = text::digits_value(text.substr(0, a), UINT32_MAX);
  auto ticks = text::digits_value(text.substr(a + 1, b - a - 1), UINT64_MAX);
  const std::string_view boot = text.substr(b + 1);
  if (!pid || *pid == 0 || !ticks || boot.empty() || boot.size() > 64 ||
      boot.find_first_of(" \t\r\n") != std::string_view::npos)
    return std::nullopt;
  return StagingMaker{static_cast<uint32_t>(*pid), *ticks, std::string(boot)};
}

std::optional<StagingMaker> staging_maker_self() {
  const auto pid = static_cast<uint32_t>(::getpid());
  auto st = fleet::procstat_read(pid);
  auto boot = fleet::procstat_boot_id();
  if (!st || !boot) return std::nullopt;
  return StagingMaker{pid, st->start_ticks, *boot};
}

bool staging_maker_write(const stdfs::path& folder) {
  auto me = staging_maker_self();
  return me && fs::atomic_write(staging_maker_path(folder), staging_maker_text(*me)).has_value();
}

void staging_maker_remove(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::remove(staging_maker_path(folder), ec);
}

namespace {

// The record's text as anything running as the user may have planted it: a
// link is not followed, a FIFO is not waited on, and only a regular file of
// a record's size is read; anything else is no record.
std::optional<std::string> maker_text_read(const stdfs::path& file) {
  constexpr size_t kRecordMax = 256;
  os::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat meta {};
  if (::fstat(fd.get(), &meta) != 0 || !S_ISREG(meta.st_mode) || meta.st_size > static_cast<off_t>(kRecordMax))
    return std::nullopt;
  // The spare byte exposes a file that grew after the size check: reading 257 bytes means it is
  // too long.
  std::array<unsigned char, kRecordMax + 1> buf{};
  auto got = read_fill(fd.get(), buf);
  if (!got || *got > kRecordMax) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buf.data()), *got);
}

}  // namespace

// No value means the maker cannot be judged, which callers must keep apart from `gone`.
std::optional<MakerState> staging_maker_state(const stdfs::path& folder) {
  auto text = maker_text_read(staging_maker_path(folder));
  if (!text) return std::nullopt;
  auto rec = staging_maker_parse(*text);
  // A record no maker wrote names none: the folder is judged as if it had none.
  if (!rec) return std::nullopt;
  auto boot = fleet::procstat_boot_id();
  if (!boot) return std::nullopt;
  // Pids and start ticks from another boot say nothing about this one, so they are not compared.
  if (*boot != rec->boot) return MakerState::gone;
  auto st = fleet::procstat_read(rec->pid);
  // A zombie has already exited, and different start ticks mean the pid now belongs to another
  // process.
  if (!st || st->state == 'Z' || st->state == 'X' || st->start_ticks != rec->start_ticks) return MakerState::gone;
  return MakerState::alive;
}

}  // namespace quorrin::clone
