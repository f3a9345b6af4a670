/*
 * Keeps a map of transcript entries in step with the files under a projects root, and saves it
 * whole through a store. indexer_open fills the map from the store; a pass then drops entries
 * whose file is gone, skips files with unchanged stamps, reads the others and saves at intervals
 * and at the end. request_pass sets a flag for the background thread, which holds the indexer only
 * weakly between passes and ends once it is gone. pass_mu is the outermost lock; entries_mu guards
 * the map, and progress_mu is taken before the wake mutex.
 */
#include "engine/harness/claude/history/index.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <set>
#include <thread>

#include "base/fs/fs.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/os/os.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/runtime/thread_cache.h"
#include "engine/harness/claude/history/transcript.h"

namespace quorrin::history {

namespace {

using Clock = std::chrono::steady_clock;

// The shape read back from the saved file. index_file_encode writes the same two fields by hand,
// so a change here needs one there.
struct IndexFile {
  int64_t v = 0;
  Entries files;
};

constexpr auto json_record(std::type_identity<IndexFile>) {
  using namespace json;
  return record<IndexFile>("struct IndexFile", field("v", &IndexFile::v), field("files", &IndexFile::files));
}

}  // namespace

// ---- The store

std::expected<std::string, std::error_code> FolderIndexStore::load() { return fs::read_file(file()); }

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the old index or the new one under the final name. The temporary file is removed on each
// failure after it is opened.
std::expected<void, std::error_code> FolderIndexStore::save(std::string_view bytes) {
  std::error_code ec;
  stdfs::create_directories(folder_, ec);
  if (ec) return std::unexpected(ec);
  stdfs::path tmp = folder_ / ("index.json.tmp-" + std::to_string(::getpid()));
  // O_NOFOLLOW makes the open fail if a link has this name, where it would otherwise truncate the
  // file the link leads to.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os::errno_code());
  // A temporary file left by an earlier process of the same pid keeps its
  // mode through O_TRUNC: the prompts it will hold are not for others.
  if (::fchmod(fd, 0600) != 0) {
    // Taken before close and unlink, since either may overwrite errno.
    auto e = os::errno_code();
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  auto w = fs::write_all(fd, bytes);
  // The descriptor is closed whatever the write gave. A close error counts only if the write went
  // well, so the first error is the one returned.
  if (::close(fd) != 0 && w) w = std::unexpected(os::errno_code());
  if (!w) {
    ::unlink(tmp.c_str());
    return std::unexpected(w.error());
  }
  if (::rename(tmp.c_str(), file().c_str()) != 0) {
    auto e = os::errno_code();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return {};
}

// A folder or other non-regular file of that name counts as no index, which makes the next pass
// save.
bool FolderIndexStore::exists() {
  struct stat st {};
  return ::stat(file().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- The file

std::string index_file_encode(const Entries& entries) {
  // Entries come out in the map's key order, so equal maps give equal bytes. An empty map gives
  // {"v":2,"files":{}}.
  std::string out;
  out.reserve(64 + entries.size() * 256);
  out += R"({"v":)" + std::to_string(kIndexVersion) + R"(,"files":{)";
  bool first = true;
  for (const auto& [key, e] : entries) {
    if (!first) out += ',';
    first = false;
    json::append_json(out, key);
    out += ':';
    json::append_json(out, e);
  }
  out += "}}";
  return out;
}

// Bad JSON and another version give the same answer, none, and indexer_open then starts from an
// empty map.
std::optional<Entries> index_file_decode(std::string_view text) {
  json::ParseOptions opts;
  auto f = json::from_text<IndexFile>(text, opts);
  if (!f || f->v != kIndexVersion) return std::nullopt;
  return std::move(f->files);
}

// Takes no locks, as no other thread has the indexer yet. `saved` stays false even after a good
// load, so the first pass writes the index although nothing changed.
std::shared_ptr<HistoryIndexer> indexer_open(std::unique_ptr<HistoryIndexStore> store, stdfs::path tmp_folder,
                                             IndexerConfig config) {
  auto ix = std::make_shared<HistoryIndexer>();
  ix->tmp_folder = std::move(tmp_folder);
  ix->config = std::move(config);
  // An unusable file is rebuilt from the transcripts, and the next save
  // writes over it: the index holds nothing the transcripts do not.
  if (auto bytes = store->load()) {
    if (auto entries = index_file_decode(*bytes)) ix->entries = std::move(*entries);
  }
  ix->store = std::move(store);
  return ix;
}

// Encodes the entries and, if they exceed the cap, clears `p` of the oldest entries until they
// fit. The entries themselves stay with their stamps, so a later pass still skips their unchanged
// files. Callers hold pass_mu, because `saved` is set here.
std::expected<void, std::error_code> index_save(HistoryIndexer& ix, uint64_t size_cap) {
  std::string bytes;
  {
    // Exclusive, since the eviction below changes entries. It is released before the store is
    // called, so searches do not wait for the disk.
    std::unique_lock l(ix.entries_mu);
    bytes = index_file_encode(ix.entries);
    if (bytes.size() > size_cap) {
      struct Aged {
        int64_t age;
        // Points at a key inside the map; this holds because nothing is erased while the list is
        // in use.
        const std::string* key;
      };
      std::vector<Aged> list;
      for (const auto& [k, e] : ix.entries) {
        if (!e.p.empty()) list.push_back({e.l.value_or(e.m), &k});
      }
      // Oldest first; the key breaks ties, so the choice does not depend on the sort.
      std::sort(list.begin(), list.end(), [](const Aged& a, const Aged& b) {
        return a.age != b.age ? a.age < b.age : *a.key < *b.key;
      });
      uint64_t excess = bytes.size() - size_cap;
      uint32_t emptied = 0;
      bool dirty = false;
      for (const auto& a : list) {
        FileEntry& e = ix.entries.at(*a.key);
        if (e.p.empty()) continue;
        uint64_t estimate = 0;
        for (const auto& p : e.p) estimate += p.size() + 3;
        e.p.clear();
        ++emptied;
        dirty = true;
        // Encoding everything after each cleared entry would be slow, so the estimates decide when
        // to try and the real length decides when to stop. With 500 bytes too many and estimates
        // of 200 and 400, the first leaves 300 to find, and the second covers that and triggers an
        // encode.
        if (estimate >= excess) {
          bytes = index_file_encode(ix.entries);
          dirty = false;
          if (bytes.size() <= size_cap) break;
          excess = bytes.size() - size_cap;
        } else {
          excess -= estimate;
        }
      }
      // The list ran out after entries were cleared but before they were encoded again; without
      // this the old text would be saved.
      if (dirty) bytes = index_file_encode(ix.entries);
      log::info("tillerd.history_evict").kv("sessions", emptied).kv("bytes", bytes.size()).kv("cap", size_cap);
    }
  }
  // On failure `saved` keeps its value, false after a change, so the end of a later pass tries
  // again.
  auto r = ix.store->save(bytes);
  if (!r) return r;
  ix.saved = true;
  return {};
}

// ---- Passes

bool transcript_file_name(std::string_view name) {
  // 36 characters of UUID and 6 of ".jsonl" make 42. The length is checked first, so the indexing
  // below stays in range.
  if (name.size() != 42 || !name.ends_with(".jsonl")) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = name[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

namespace {

// The key is "project/name.jsonl", the same text that keys the entries map.
struct Candidate {
  std::string key;
  stdfs::path path;
};

// Nanoseconds since the epoch, held within 0 and the largest int64_t; the bound is tested before
// multiplying, as signed overflow is undefined. 2 s and 5 ns give 2000000005.
int64_t ns_of(const struct stat& st) {
  int64_t s = st.st_mtim.tv_sec, n = st.st_mtim.tv_nsec;
  if (s < 0) return 0;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  if (s > (max - n) / 1000000000) return max;
  return s * 1000000000 + n;
}
// Milliseconds, where times before 1970 stay negative, unlike in ns_of. tv_nsec counts forward, so
// -1 s and 500000000 ns give -500.
int64_t ms_of(const struct stat& st) {
  int64_t s = st.st_mtim.tv_sec, n = st.st_mtim.tv_nsec;
  constexpr int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  if (s > max / 1000) return max;
  if (s < min / 1000) return min;
  return s * 1000 + n / 1000000;
}
// Inode, size and modification time. index_pass compares these to tell an unchanged file from one
// that grew or was replaced.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), ns_of(st)};
}

// Looks exactly two levels down, project folder then transcript. An error ends the listing of that
// folder and keeps what was found so far.
std::vector<Candidate> list_candidates(const stdfs::path& root) {
  std::vector<Candidate> out;
  std::error_code ec;
  stdfs::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string project = it->path().filename().string();
    // Names become JSON keys in the saved index, so those that are not valid UTF-8 are left out.
    if (!text::utf8_valid(project)) continue;
    std::error_code tec;
    // is_directory follows links, so links need a test of their own. The same holds for files
    // below.
    if (!it->is_directory(tec) || it->is_symlink(tec)) continue;
    std::error_code sec;
    stdfs::directory_iterator sit(it->path(), sec);
    for (; !sec && sit != end; sit.increment(sec)) {
      std::string name = sit->path().filename().string();
      if (!text::utf8_valid(name) || !transcript_file_name(name)) continue;
      std::error_code fec;
      if (!sit->is_regular_file(fec) || sit->is_symlink(fec)) continue;
      out.push_back({project + "/" + name, sit->path()});
    }
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
  return out;
}

// The title of custom-title.json: a JSON object whose customTitle is a text
// of 1 to 200 characters once trimmed.
std::optional<std::string> read_title(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  os::Fd owned(fd);
  // One byte more than the 4096 allowed: a buffer that fills up shows that the file is too long,
  // without asking for its size.
  std::string buf(4097, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 4097) return std::nullopt;
  buf.resize(got);
  auto v = json::parse_value(buf);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* t = v->as_object().if_contains("customTitle");
  if (!t || !t->is_string()) return std::nullopt;
  std::string_view s(t->as_string().data(), t->as_string().size());
  s = trim_unicode(s);
  if (s.empty() || utf8_length(s) > 200) return std::nullopt;
  return std::string(s);
}

// Paces reads to an average rate since its construction by sleeping until total / rate seconds
// have gone by. At a rate of 32 MiB, a total of 64 MiB after 1.5 s sleeps 0.5 s. Time spent on
// other work counts towards the average.
struct Throttle {
  uint64_t rate;
  uint64_t total = 0;
  Clock::time_point start = Clock::now();
  void operator()(uint64_t n) {
    if (rate == 0) return;
    total = total > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : total + n;
    auto due = std::chrono::duration<double>(static_cast<double>(total) / static_cast<double>(rate));
    auto elapsed = Clock::now() - start;
    if (due > elapsed) std::this_thread::sleep_for(due - elapsed);  // resumes after signals
  }
};

}  // namespace

// Runs one whole pass on the calling thread. A transcript that cannot be read loses its entry and
// the pass goes on; a failed save sets the outcome to "ioError".
PassSummary index_pass(HistoryIndexer& ix) {
  std::lock_guard pass(ix.pass_mu);
  // Every record's parse makes and frees a few small blocks; without a
  // cache of its own the thread takes each one from the shared arena under
  // its lock, and the allocator makes and unmakes a whole slab for a block
  // that is the only one of its size in use: that took nearly half the pass.
  // The cache is given back when the pass ends.
  runtime::ThreadCacheScope cache;
  // A copy, so a configuration changed meanwhile takes effect from the next pass.
  IndexerConfig cfg = ix.config_copy();
  const auto started = Clock::now();
  PassSummary sum;

  std::vector<Candidate> cands = list_candidates(cfg.root);
  {
    std::lock_guard l(ix.progress_mu);
    ix.progress = {0, static_cast<uint32_t>(std::min<size_t>(cands.size(), 4294967295u)), true};
  }
  {
    // The set holds views of the strings in `cands`, which must not change while it is used.
    std::set<std::string_view> keys;
    for (const auto& c : cands) keys.insert(c.key);
    std::unique_lock l(ix.entries_mu);
    for (auto it = ix.entries.begin(); it != ix.entries.end();) {
      if (!keys.count(it->first)) {
        it = ix.entries.erase(it);
        ix.saved = false;
      } else {
        ++it;
      }
    }
  }
  Throttle throttle{cfg.read_rate};
  auto last_checkpoint = Clock::now();

  for (const auto& cand : cands) {
    if (cfg.pass_hook) cfg.pass_hook();
    bool failed = false;
    bool skip = false;
    std::optional<FileEntry> updated;
    uint64_t bytes_read = 0;
    uint32_t oversize = 0;
    struct stat st {};
    if (::stat(cand.path.c_str(), &st) != 0) {
      failed = true;
    } else {
      // The stamps are taken before the file is read. Lines appended during the read leave the
      // stored stamp behind the file, and the next pass looks again.
      const FileStamp cur = stamp_of(st);
      const int64_t cur_ms = ms_of(st);
      stdfs::path title_path = cand.path;
      // Dropping ".jsonl" gives the session's own folder beside the transcript, where the title
      // file is looked for.
      title_path.replace_extension();
      title_path /= "custom-title.json";
      struct stat tst {};
      std::optional<FileStamp> title_stamp;
      if (::stat(title_path.c_str(), &tst) == 0) title_stamp = stamp_of(tst);

      // Copied out so that the slow reading below needs no lock and searches can go on.
      std::optional<FileEntry> old;
      {
        std::shared_lock l(ix.entries_mu);
        auto it = ix.entries.find(cand.key);
        if (it != ix.entries.end()) old = it->second;
      }
      bool full = true;
      bool keep_title = false;
      if (old) {
        // The title is unchanged if both stamps exist and are equal, or if there was no title file
        // and still is none.
        bool title_same = old->z && ((old->z->t && title_stamp && *old->z->t == *title_stamp) ||
                                     (!old->z->t && !title_stamp));
        if (old->z && old->z->f == cur && title_same) {
          skip = true;
        } else {
          // Chooses between reading on and starting over. Another inode, or a file shorter than
          // the offset already read, starts over; so does one that shrank, or has its old size but
          // a new time. If 1000 bytes were read and the file now has 1500, reading goes on from
          // 1000; if it still has 1000 with a new time, it was rewritten.
          if (cur.i != old->i) full = true;
          else if (cur.z < old->o) full = true;
          else if (old->z) full = old->z->f.z >= cur.z && (old->z->f.z != cur.z || cur.n != old->z->f.n);
          else full = old->o == cur.z && cur_ms != old->m;
          keep_title = title_same;
        }
      }
      if (!skip) {
        std::string session = stdfs::path(cand.path.filename()).replace_extension().string();
        FileEntry e;
        // A full read begins with a new entry; adding to the old one would collect the same
        // records twice.
        if (full || !old) {
          e.s = session;
        } else {
          e = *old;
        }
        e.i = cur.i;
        e.m = cur_ms;
        e.z = Stamp{cur, title_stamp};
        // Without a title file the title is cleared, so deleting the file takes effect.
        e.t = keep_title ? old->t : (title_stamp ? read_title(title_path) : std::nullopt);
        // With nothing past the offset, as when only the title changed, the transcript is not
        // opened.
        if (e.o < cur.z) {
          int fd = ::open(cand.path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || ::lseek(fd, static_cast<off_t>(e.o), SEEK_SET) < 0) {
            if (fd >= 0) ::close(fd);
            failed = true;
          } else {
            // Passed by reference so that one total paces the whole pass; a copy would count each
            // file from its own total.
            auto r = transcript_read_lines(fd, std::ref(throttle),
                                           [&e](std::string_view line) { transcript_record_collect(e, line); });
            if (!r) {
              failed = true;
            } else {
              e.o += r->consumed;
              bytes_read = r->read;
              oversize = r->oversize;
            }
          }
        }
        // After a failure the half-collected entry is dropped here and the old one erased below,
        // so the next pass reads the file from the start.
        if (!failed) updated = std::move(e);
      }
    }
    if (updated) {
      sum.bytes += bytes_read;
      sum.skipped += oversize;
      std::unique_lock l(ix.entries_mu);
      ix.entries.insert_or_assign(cand.key, std::move(*updated));
      ix.saved = false;
    } else if (failed) {
      std::unique_lock l(ix.entries_mu);
      if (ix.entries.erase(cand.key)) ix.saved = false;
    }
    // Skipped and failed files count too, so the progress can reach its total.
    ++sum.files;
    {
      std::lock_guard l(ix.progress_mu);
      ++ix.progress.indexed_files;
    }
    // Saving now and then limits how much reading is lost if the process ends during a long pass.
    if (Clock::now() - last_checkpoint >= cfg.checkpoint_every && !ix.saved) {
      if (!index_save(ix, cfg.size_cap)) {
        sum.outcome = "ioError";
        break;
      }
      last_checkpoint = Clock::now();
    }
  }
  // Saves even when nothing changed if the index file has disappeared from the store.
  if (sum.outcome == "ok" && !(ix.saved && ix.store->exists())) {
    if (!index_save(ix, cfg.size_cap)) sum.outcome = "ioError";
  }
  {
    std::shared_lock l(ix.entries_mu);
    // One session id may appear in several project folders and is counted once.
    std::set<std::string_view> ids;
    for (const auto& [k, e] : ix.entries) ids.insert(e.s);
    sum.sessions = static_cast<uint32_t>(std::min<size_t>(ids.size(), 4294967295u));
  }
  sum.duration_ms = time::ms_since(started);
  {
    // A refresh asked for during the pass is a pass still to come: until it
    // has run, a search's results are not those the asker waits for.
    std::lock_guard l(ix.progress_mu);
    // request_pass takes these two locks in the same order; the reverse order in one of them could
    // deadlock.
    std::lock_guard w(ix.wake->mu);
    ix.progress.building = ix.wake->pending;
  }
  log::info("tillerd.history_index_pass")
      .kv("files", sum.files)
      .kv("bytes", sum.bytes)
      .kv("sessions", sum.sessions)
      .kv("skipped", sum.skipped)
      .kv("duration_ms", sum.duration_ms)
      .kv("outcome", sum.outcome);
  {
    std::lock_guard l(ix.last_mu);
    ix.last_pass = sum;
    ++ix.pass_count;
  }
  return sum;
}

// Requests made before the thread takes the flag merge into one pass; one made during a pass
// brings another after it.
void request_pass(HistoryIndexer& ix) {
  {
    // Building from the request on: a search answered before the pass has
    // begun tells its client to ask again, rather than giving the index as
    // it stood as the refreshed one.
    std::lock_guard l(ix.progress_mu);
    std::lock_guard w(ix.wake->mu);
    ix.wake->pending = true;
    ix.progress.building = true;
  }
  ix.wake->cv.notify_one();
}

// Holds the wake signal by shared pointer, since it may be waiting on it when the indexer is
// destroyed.
void indexer_thread_main(std::shared_ptr<WakeSignal> wake, std::weak_ptr<HistoryIndexer> weak) {
  pthread_setname_np(pthread_self(), "tillerd-history");
  // On Linux a thread id here lowers the priority of this thread alone. Failure costs only
  // politeness, so the loop runs anyway.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10) != 0) {
    log::warn("tillerd.history_priority").kv("outcome", "failed");
  }
  std::unique_lock l(wake->mu);
  for (;;) {
    if (wake->pending) {
      // Cleared before the pass, so a request that arrives while it runs is not lost.
      wake->pending = false;
      // index_pass locks this same mutex near its end, so holding it here would deadlock.
      l.unlock();
      {
        // The strong reference lasts for this block only; kept longer, it would stop the indexer
        // from ever expiring.
        auto ix = weak.lock();
        if (!ix) return;
        index_pass(*ix);
      }
      l.lock();
      continue;
    }
    // The timeout lets an idle thread notice within about 30 seconds that the indexer is gone. A
    // wake without cause is harmless, as the loop tests `pending` again.
    if (wake->cv.wait_for(l, std::chrono::seconds(30)) == std::cv_status::timeout && weak.expired()) return;
  }
}

void indexer_thread_start(const std::shared_ptr<HistoryIndexer>& ix) {
  try {
    std::thread(indexer_thread_main, ix->wake, std::weak_ptr<HistoryIndexer>(ix)).detach();
  } catch (const std::system_error& e) {
    // Queries still answer from the index on disk; it just is not refreshed.
    log::warn("tillerd.history_indexer_start").kv("err", e.code().message());
  }
}

}  // namespace quorrin::history
