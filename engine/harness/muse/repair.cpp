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
  if (auto b = fs::create_new_file(backup, data, mode); !b) return io_error(b.error().value());
  (void)fs::fsync_dir(dir);
  kill_after("backup");

  // The rewritten journal, under the temporary name; a leftover of an
  // earlier attempt is truncated, and a half-written copy is removed (on a
  // full disk it holds the space the harness needs to go on writing its
  // journal). It keeps the journal's own mode, so a private journal does
  // not become readable by others.
  std::vector<std::string_view> parts;
  parts.reserve(rewrites.size() * 2 + 1);
  size_t at = 0;
  for (auto& rw : rewrites) {
    parts.push_back(std::string_view(data).substr(at, rw.begin - at));
    parts.push_back(rw.text);
    at = rw.end;
  }
  parts.push_back(std::string_view(data).substr(at));
  const auto temp = repair_temp_path(journal);
  const std::string temp_name = temp.filename().string();
  fs::AtomicWriteOptions w;
  w.mode = mode;
  w.force_mode = true;
  w.temp_name = temp_name;
  w.after_part = [](size_t i) {
    if (i == 0) kill_after("temp_part");
  };
  w.before_rename = [] {
    kill_after("temp");
    return std::error_code();
  };
  if (auto r = fs::atomic_write_parts(journal, parts, w); !r) return io_error(r.error().value());
  kill_after("rename");
  return RepairRewritten{backup};
}

}  // namespace quorrin::muse
