#include "engine/harness/muse/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/os/os.h"

namespace quorrin::muse {

namespace bj = boost::json;

std::filesystem::path repair_backup_path(const std::filesystem::path& journal, std::string_view suffix) {
  return journal.parent_path() /
         (journal.filename().string() + ".vuvudazid-repair-" + std::string(suffix) + ".bak");
}

std::filesystem::path repair_temp_path(const std::filesystem::path& journal) {
  return journal.parent_path() / (journal.filename().string() + ".vuvudazid-repair.tmp");
}

size_t muse_cleared_entry_remove(bj::array& cleared, uint64_t sequence, std::string_view call_id) {
  auto matches = [&](const bj::value& e) {
    const auto* o = e.if_object();
    if (!o) return false;
    const auto* seq = o->if_contains("sequence");
    const auto* id = o->if_contains("call_id");
    if (!seq || !id || !id->is_string() || id->get_string() != call_id) return false;
    if (seq->is_uint64()) return seq->get_uint64() == sequence;
    return seq->is_int64() && seq->get_int64() >= 0 && static_cast<uint64_t>(seq->get_int64()) == sequence;
  };
  size_t before = cleared.size();
  size_t keep = 0;
  for (size_t i = 0; i < cleared.size(); ++i)
    if (!matches(cleared[i])) {
      if (keep != i) cleared[keep] = std::move(cleared[i]);
      ++keep;
    }
  cleared.resize(keep);
  return before - keep;
}

namespace {

// A test knob: QUORRIN_TEST_MUSE_REPAIR_KILL_AFTER=<step> kills the process
// right after that step, to prove the journal survives a crash there.
void kill_after(std::string_view step) {
  const char* v = std::getenv("QUORRIN_TEST_MUSE_REPAIR_KILL_AFTER");
  if (v && step == v) ::raise(SIGKILL);
}

RepairIoError io_error(int err) {
  return {std::string(fs::io_kind_name(fs::io_kind_of(os::errno_code(err)))), std::strerror(err)};
}

// Closes a written file now: its close can report a late write error.
int close_now(os::Fd& f) { return ::close(f.release()); }

// Writes all of `data`; 0 or the errno value (-1 for a write that took no
// bytes).
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

RepairIoError write_error(int r) {
  if (r == -1) return {"WriteZero", "failed to write whole buffer"};
  return io_error(r);
}

// A line rewritten: the bytes [begin, end) of the journal give way to `text`.
struct Rewrite {
  size_t begin = 0, end = 0;
  std::string text;
};

// Finds the cleared lists that hold the entry; what goes out instead.
std::vector<Rewrite> plan(std::string_view data, uint64_t sequence, std::string_view call_id, size_t& removed) {
  static constexpr std::string_view kMarker = "\"tool_results_cleared\"";
  std::vector<Rewrite> out;
  removed = 0;
  size_t from = 0;
  while (from < data.size()) {
    // Jump straight to the next line that holds the record kind: most lines
    // of a large journal are never looked at more closely.
    size_t hit = data.find(kMarker, from);
    if (hit == std::string_view::npos) break;
    size_t begin = data.rfind('\n', hit);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t nl = data.find('\n', hit);
    size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    from = end;
    std::string_view line = data.substr(begin, end - begin);
    if (line.find(call_id) == std::string_view::npos) continue;
    bj::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (ec) continue;
    auto* rec = v.if_object();
    auto* payload = rec ? rec->if_contains("payload") : nullptr;
    auto* event = payload && payload->is_object() ? payload->get_object().if_contains("event") : nullptr;
    if (!event || !event->is_object()) continue;
    auto& ev = event->get_object();
    auto* kind = ev.if_contains("kind");
    if (!kind || !kind->is_string() || kind->get_string() != "tool_results_cleared") continue;
    auto* cleared = ev.if_contains("cleared");
    if (!cleared || !cleared->is_array()) continue;
    size_t n = muse_cleared_entry_remove(cleared->get_array(), sequence, call_id);
    if (n == 0) continue;
    removed += n;
    std::string text = bj::serialize(v);
    if (line.back() == '\n') text += '\n';
    out.push_back({begin, end, std::move(text)});
  }
  return out;
}

}  // namespace

RepairResult muse_journal_repair_clear(const std::filesystem::path& journal, uint64_t sequence,
                                       std::string_view call_id, std::string_view backup_suffix,
                                       const RepairRead& read) {
  struct stat sb {};
  if (::stat(journal.c_str(), &sb) != 0) return io_error(errno);
  if (static_cast<uint64_t>(sb.st_size) > kRepairLimit) return RepairIoError{"Other", std::string(kRepairTooLarge)};

  std::string data;
  {
    os::Fd in(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return io_error(errno);
    // Read to the end, whatever the size said; never past the limit.
    data.resize(static_cast<size_t>(sb.st_size) + 1);
    size_t got = 0;
    for (;;) {
      if (got == data.size()) {
        if (data.size() > kRepairLimit) return RepairIoError{"Other", std::string(kRepairTooLarge)};
        data.resize(std::min<size_t>(data.size() * 2, kRepairLimit + 1));
      }
      ssize_t n = read ? read(in.get(), data.data() + got, data.size() - got)
                       : ::read(in.get(), data.data() + got, data.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  kill_after("read");

  size_t removed = 0;
  auto rewrites = plan(data, sequence, call_id, removed);
  if (removed != 1) return RepairUnchanged{};

  const mode_t mode = sb.st_mode & 07777;
  const auto dir = journal.parent_path();

  // The backup first, durable before the journal changes. Its name is never
  // reused: a name already there holds an older journal that must survive.
  const auto backup = repair_backup_path(journal, backup_suffix);
  {
    os::Fd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return io_error(errno);
    int r = ::fchmod(out.get(), mode) != 0 ? errno : write_all(out.get(), data);
    if (r == 0 && ::fsync(out.get()) != 0) r = errno;
    if (r == 0 && close_now(out) != 0) r = errno;
    if (r != 0) {
      ::unlink(backup.c_str());
      return write_error(r);
    }
  }
  (void)fs::fsync_dir(dir);
  kill_after("backup");

  // The rewritten journal, under the temporary name; a leftover of an
  // earlier attempt is truncated. It keeps the journal's own mode, so a
  // private journal does not become readable by others.
  const auto temp = repair_temp_path(journal);
  {
    os::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return io_error(errno);
    // A half-written copy is of no use and, on a full disk, holds the space
    // the harness needs to go on writing its journal.
    auto fail = [&](RepairIoError e) -> RepairResult {
      ::unlink(temp.c_str());
      return e;
    };
    if (::fchmod(out.get(), mode) != 0) return fail(io_error(errno));
    size_t at = 0;
    bool first = true;
    auto put = [&](std::string_view s) {
      int r = write_all(out.get(), s);
      if (r == 0 && first) {
        first = false;
        kill_after("temp_part");
      }
      return r;
    };
    for (auto& rw : rewrites) {
      if (int r = put(std::string_view(data).substr(at, rw.begin - at)); r != 0) return fail(write_error(r));
      if (int r = put(rw.text); r != 0) return fail(write_error(r));
      at = rw.end;
    }
    if (int r = put(std::string_view(data).substr(at)); r != 0) return fail(write_error(r));
    if (::fsync(out.get()) != 0) return fail(io_error(errno));
    if (close_now(out) != 0) return fail(io_error(errno));
  }
  kill_after("temp");

  if (::rename(temp.c_str(), journal.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return io_error(err);
  }
  kill_after("rename");
  // The rename is done; a folder that cannot be synced does not undo it.
  (void)fs::fsync_dir(dir);
  return RepairRewritten{backup};
}

}  // namespace quorrin::muse
