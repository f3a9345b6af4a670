#include "engine/harness/claude/history/hydrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <emmintrin.h>

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <span>
#include <unordered_map>

#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/os/os.h"
#include "base/text/utf8.h"
#include "engine/harness/claude/history/reopen.h"
#include "engine/harness/claude/history/transcript.h"
#include <cstring>

namespace quorrin::history {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<stdfs::path> real_path(std::string_view p) {
  char* r = ::realpath(std::string(p).c_str(), nullptr);
  if (!r) return std::nullopt;
  stdfs::path out(r);
  std::free(r);
  return out;
}

bool has_jsonl_extension(std::string_view name, std::string_view& stem) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "jsonl") return false;
  stem = name.substr(0, dot);
  return true;
}

std::optional<std::string> first_line(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  os::Fd owned(fd);
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? std::nullopt : std::optional<std::string>(line);
    std::string_view b(buf, static_cast<size_t>(n));
    size_t nl = b.find('\n');
    line.append(b.substr(0, nl));
    if (nl != std::string_view::npos) return line;
  }
}

}  // namespace

stdfs::path claude_projects_folder(const stdfs::path& home) { return home / ".claude" / "projects"; }

std::vector<stdfs::path> project_dirs_for_cwd(const stdfs::path& root, std::string_view cwd) {
  std::vector<std::string> names;
  if (auto r = real_path(cwd)) names.push_back(project_dir_name(*r));
  std::string given = project_dir_name(stdfs::path(cwd));
  if (names.empty() || names.front() != given) names.push_back(given);
  std::vector<stdfs::path> out;
  for (auto& n : names) out.push_back(root / n);
  return out;
}

std::optional<stdfs::path> find_transcript_for_session(const stdfs::path& root, std::string_view cwd,
                                                       std::string_view session_id) {
  if (!session_id_valid(session_id)) return std::nullopt;
  const std::string file = std::string(session_id) + ".jsonl";
  for (const auto& d : project_dirs_for_cwd(root, cwd)) {
    std::error_code ec;
    if (stdfs::is_regular_file(d / file, ec)) return d / file;
  }
  std::error_code ec;
  stdfs::directory_iterator it(root, ec), end;
  if (ec) return std::nullopt;
  auto cwd_real = real_path(cwd);
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    stdfs::path p = it->path() / file;
    std::error_code fec;
    if (!stdfs::is_regular_file(p, fec)) continue;
    auto line = first_line(p);
    if (!line || !text::utf8_valid(*line)) continue;
    auto v = json::parse_value(*line);
    if (!v || !v->is_object()) continue;
    const auto* c = v->as_object().if_contains("cwd");
    if (!c || !c->is_string()) return p;
    std::string_view rec(c->as_string().data(), c->as_string().size());
    if (stdfs::path(rec) == stdfs::path(cwd)) return p;
    auto rec_real = real_path(rec);
    if (rec_real && cwd_real && *rec_real == *cwd_real) return p;
  }
  return std::nullopt;
}

std::optional<std::string> transcript_entrypoint(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  os::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  off_t from = st.st_size > 8192 ? st.st_size - 8192 : 0;
  std::string buf(static_cast<size_t>(st.st_size - from), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  std::string text = text::utf8_lossy(buf);
  std::optional<std::string> last;
  const std::string_view key = "\"entrypoint\"";
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    size_t close = text.find('"', i + 1);
    if (close == std::string::npos) continue;
    size_t len = close - i - 1;
    if (len >= 1 && len <= 40) last = text.substr(i + 1, len);
  }
  return last;
}

std::vector<AttributableTranscript> list_attributable_transcripts(const stdfs::path& root, std::string_view cwd) {
  std::vector<AttributableTranscript> out;
  for (const auto& d : project_dirs_for_cwd(root, cwd)) {
    std::error_code ec;
    stdfs::directory_iterator it(d, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string_view stem;
      if (!has_jsonl_extension(name, stem) || !text::utf8_valid(stem) || !session_id_valid(stem)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      auto ep = transcript_entrypoint(it->path());
      if (ep && *ep != "cli" && *ep != "sdk-cli") continue;
      bool dup = std::any_of(out.begin(), out.end(), [&](const auto& t) { return t.session_id == stem; });
      if (dup) continue;
      out.push_back({std::string(stem), it->path(), st.st_mtim});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec > b.modified.tv_sec
                                                  : a.modified.tv_nsec > b.modified.tv_nsec;
  });
  return out;
}

std::optional<stdfs::path> find_latest_attributable(const stdfs::path& home, std::string_view cwd) {
  auto list = list_attributable_transcripts(claude_projects_folder(home), cwd);
  if (list.empty()) return std::nullopt;
  return list.front().path;
}

std::optional<stdfs::path> claude_transcript_find(const stdfs::path& home, std::string_view cwd,
                                                  std::string_view session_id) {
  return find_transcript_for_session(claude_projects_folder(home), cwd, session_id);
}

bool claude_transcript_exists(const std::map<std::string, std::string>& spawn_env, std::string_view cwd,
                              std::string_view session_id) {
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); h && text::utf8_valid(h)) home = h;
  if (auto it = spawn_env.find("HOME"); it != spawn_env.end() && !it->second.empty()) home = it->second;
  if (!home) return true;
  return claude_transcript_find(*home, cwd, session_id).has_value();
}

// ---- The window reader

namespace bj = boost::json;

namespace {

constexpr uint64_t kSpacing = 1048576;
constexpr size_t kMaxCheckpoints = 128;
constexpr size_t kMaxEntries = 32;
constexpr size_t kScanRead = 1048576;  // one checkpoint apart: one read each

struct Checkpoint {
  uint64_t offset = 0;
  uint64_t lines = 0;
  bool at_line_start = true;
};

struct Identity {
  uint64_t inode = 0, size = 0;
  std::optional<struct timespec> mtime;
  bool matches(const Identity& o) const {
    if (inode != o.inode || size != o.size) return false;
    if (!mtime || !o.mtime) return !mtime && !o.mtime;
    return mtime->tv_sec == o.mtime->tv_sec && mtime->tv_nsec == o.mtime->tv_nsec;
  }
};

// The last window read of a file, line by line: which lines were records
// as they stand (valid UTF-8 and passed the strict check), so reading the
// very same bytes again skips those checks. Kept only while the file's
// identity holds, as the checkpoints are.
struct CheckedWindow {
  uint64_t start = 0, end = 0;
  std::vector<uint64_t> plain;  // one bit per line of the window
  bool plain_at(size_t line) const {
    return line / 64 < plain.size() && ((plain[line / 64] >> (line % 64)) & 1) != 0;
  }
};
// A window of more lines is not remembered (its bits would outweigh it).
constexpr size_t kMaxCheckedLines = 1 << 16;

struct CacheEntry {
  std::vector<Checkpoint> checkpoints;
  Identity id;
  uint64_t last_used = 0;
  std::shared_ptr<const CheckedWindow> checked;
};

struct PrefixCache {
  std::mutex mu;
  std::unordered_map<std::string, CacheEntry> entries;
  uint64_t stamp = 0;
};

PrefixCache& prefix_cache() {
  static PrefixCache* c = new PrefixCache;  // lives until the engine exits
  return *c;
}

thread_local uint64_t t_last_scanned = 0;

// The entry of `key`, made (the least recently used one let go when the
// cache is full) when there is none; the caller holds the lock and checks
// the identity.
CacheEntry& cache_entry_for(PrefixCache& cache, const std::string& key, const Identity& id) {
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) {
    if (cache.entries.size() >= kMaxEntries) {
      auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(), [](const auto& a, const auto& b) {
        return a.second.last_used < b.second.last_used;
      });
      cache.entries.erase(oldest);
    }
    it = cache.entries.emplace(key, CacheEntry{{}, id, cache.stamp, nullptr}).first;
  }
  return it->second;
}

Identity identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return Identity{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), st.st_mtim};
}

std::expected<size_t, std::error_code> pread_some(int fd, char* buf, size_t n, uint64_t at) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(os::errno_code());
    return static_cast<size_t>(r);
  }
}

// Line feeds in [p, p + n): sixteen bytes at a time, the matches summed in
// byte lanes that are folded before any can overflow.
uint64_t count_line_feeds(const char* p, size_t n) {
  uint64_t total = 0;
  const __m128i lf = _mm_set1_epi8('\n');
  size_t i = 0;
  while (n - i >= 16) {
    __m128i acc = _mm_setzero_si128();
    size_t rounds = std::min<size_t>((n - i) / 16, 255);
    for (size_t r = 0; r < rounds; ++r, i += 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(b, lf));
    }
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    total += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; i < n; ++i) total += p[i] == '\n';
  return total;
}

// A stretch before the window at least this long (the first window of a
// large file) is counted in pieces side by side.
constexpr uint64_t kSideBySidePrefix = 16ull << 20;
constexpr size_t kMostCounters = 4;

// Counts [cur.offset, start) as the one-read-at-a-time loop does (a read
// per checkpoint span, a checkpoint at each span's end before `start`),
// the spans read and counted on up to four threads and added up in order.
// True when the file ended before `start`.
std::expected<bool, std::error_code> count_side_by_side(int fd, Checkpoint& cur, uint64_t start,
                                                       std::vector<Checkpoint>& collected) {
  std::vector<uint64_t> marks{cur.offset};
  for (uint64_t m = (cur.offset / kSpacing + 1) * kSpacing; m < start; m += kSpacing) marks.push_back(m);
  marks.push_back(start);
  const size_t spans = marks.size() - 1;
  struct Span {
    uint64_t lines = 0;
    size_t got = 0;
    bool ends_line = false;
    std::error_code error;
  };
  std::vector<Span> out(spans);
  auto count = [&](size_t from, size_t to) {
    std::unique_ptr<char, decltype(&std::free)> mem(static_cast<char*>(std::aligned_alloc(4096, kScanRead)), &std::free);
    if (!mem) {
      out[from].error = std::make_error_code(std::errc::not_enough_memory);
      return;
    }
    for (size_t k = from; k < to; ++k) {
      const uint64_t want = marks[k + 1] - marks[k];
      auto n = pread_some(fd, mem.get(), want, marks[k]);
      if (!n) {
        out[k].error = n.error();
        return;
      }
      out[k].got = *n;
      if (*n > 0) {
        out[k].lines = count_line_feeds(mem.get(), *n);
        out[k].ends_line = mem.get()[*n - 1] == '\n';
      }
      if (*n < want) return;  // the end of the file: nothing after it is added
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t pieces = std::max<size_t>(1, std::min({kMostCounters, cores, spans / 8}));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < pieces; ++i) {
    const size_t from = spans * i / pieces, to = spans * (i + 1) / pieces;
    try {
      threads.emplace_back(count, from, to);
    } catch (const std::system_error&) {
      count(from, to);
    }
  }
  count(0, spans / pieces);
  for (auto& t : threads) t.join();
  for (size_t k = 0; k < spans; ++k) {
    const Span& sp = out[k];
    if (sp.error) return std::unexpected(sp.error);
    if (sp.got == 0) return true;
    cur.lines += sp.lines;
    cur.at_line_start = sp.ends_line;
    cur.offset += sp.got;
    t_last_scanned += sp.got;
    if (cur.offset % kSpacing == 0 && cur.offset < start) collected.push_back(cur);
    if (sp.got < marks[k + 1] - marks[k]) return true;
  }
  return false;
}

// Checks a record line without keeping anything of it: the same strict rules
// as the tape (RFC 8259 only, numbers that fit a double, the depth limit),
// and whether some object names "__proto__" twice. The caller has checked
// the line is valid UTF-8, faster than the parser does.
struct RecordCheck {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  uint32_t max_depth = 128;
  // One entry per open container: the "__proto__" keys seen in it.
  std::vector<uint8_t> protos;
  std::string key;  // a key given in parts, while it may still be "__proto__"
  bool key_long = false;
  bool proto_twice = false;

  bool open(bj::error_code& ec) {
    if (protos.size() >= max_depth) {
      ec = bj::error::too_deep;
      return false;
    }
    protos.push_back(0);
    return true;
  }
  bool close() {
    protos.pop_back();
    return true;
  }
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) { return open(ec); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code& ec) { return open(ec); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_key_part(bj::string_view s, std::size_t n, bj::error_code&) {
    if (n > 9) key_long = true;
    else key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t n, bj::error_code&) {
    if (n == 9 && !key_long) {
      key.append(s.data(), s.size());
      if (key == "__proto__" && ++protos.back() >= 2) proto_twice = true;
    }
    key.clear();
    key_long = false;
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double d, bj::string_view, bj::error_code& ec) {
    // Past the largest double: the tape refuses it too.
    if (std::isfinite(d)) return true;
    ec = bj::error::exponent_overflow;
    return false;
  }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

enum class LineCheck : uint8_t { record, refused, proto_twice };

bj::parse_options record_check_options() {
  bj::parse_options po;
  po.max_depth = std::size_t(-1) >> 1;  // the handler keeps the limit
  po.allow_invalid_utf8 = true;          // checked before
  return po;
}

LineCheck check_record_line(std::string_view line) {
  if (line.empty() || line.front() != '{') return LineCheck::refused;
  // One parser per thread, its room kept from line to line.
  thread_local bj::basic_parser<RecordCheck> p(record_check_options());
  p.reset();
  RecordCheck& h = p.handler();
  h.protos.clear();
  h.key.clear();
  h.key_long = false;
  h.proto_twice = false;
  bj::error_code ec;
  size_t n = p.write_some(false, line.data(), line.size(), ec);
  if (ec || n != line.size()) return LineCheck::refused;
  return p.handler().proto_twice ? LineCheck::proto_twice : LineCheck::record;
}

bool scan_proto_duplicates(const json::Tape& t) {
  for (size_t i = 0; i < t.toks.size(); ++i) {
    if (t.toks[i].k != json::Tk::object) continue;
    int seen = 0;
    for (size_t j = i + 1, end = t.toks[i].x; j < end; j = t.end_of(j + 1)) {
      if (t.str(t.toks[j]) == "__proto__" && ++seen >= 2) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> hydrate_parse_record(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  thread_local json::Tape tape;
  json::ParseOptions opts;
  opts.max_depth = 128;
  if (!json::parse_tape_into(tape, line, opts) || tape.toks.empty() || tape.toks[0].k != json::Tk::object)
    return std::nullopt;
  if (!scan_proto_duplicates(tape)) return std::string(line);
  // A repeated "__proto__" would be read differently by a JavaScript peer:
  // the record goes out with each key once (first place, last value).
  boost::json::value v = json::tape_value(tape, 0);
  return json::to_text(v);
}

size_t prefix_cache_checkpoints(const stdfs::path& path) {
  auto& c = prefix_cache();
  std::lock_guard l(c.mu);
  auto it = c.entries.find(path.string());
  return it == c.entries.end() ? 0 : it->second.checkpoints.size();
}

uint64_t prefix_last_scanned() { return t_last_scanned; }

std::expected<HydrateWindow, std::error_code> hydrate_read_window(const stdfs::path& path, uint64_t budget,
                                                                  std::optional<uint64_t> before_byte) {
  auto t0 = Clock::now();
  HydrateWindow w;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os::errno_code());
  os::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os::errno_code());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  w.read_time += Clock::now() - t0;
  const uint64_t end = before_byte ? std::min(*before_byte, size) : size;
  t_last_scanned = 0;
  if (end == 0) return w;
  uint64_t start = end > budget ? end - budget : 0;
  uint64_t lines = 0;

  if (start > 0) {
    auto tp = Clock::now();
    const Identity id = identity_of(fd);
    const std::string key = path.string();
    Checkpoint resume;
    auto& cache = prefix_cache();
    {
      std::lock_guard l(cache.mu);
      ++cache.stamp;
      auto it = cache.entries.find(key);
      if (it != cache.entries.end()) {
        if (it->second.id.matches(id)) {
          it->second.last_used = cache.stamp;
          for (const auto& c : it->second.checkpoints) {
            if (c.offset <= start) resume = c;
          }
        } else {
          cache.entries.erase(it);
        }
      }
    }
    std::vector<Checkpoint> collected;
    Checkpoint cur = resume;
    // Page-aligned: the kernel's copy into a buffer that is not runs at a
    // fraction of its speed on some processors.
    std::unique_ptr<char, decltype(&std::free)> buf_mem(static_cast<char*>(std::aligned_alloc(4096, kScanRead)),
                                                        &std::free);
    if (!buf_mem) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    std::span<char> buf(buf_mem.get(), kScanRead);
    bool shrank = false;
    if (start - cur.offset >= kSideBySidePrefix) {
      auto counted = count_side_by_side(fd, cur, start, collected);
      if (!counted) return std::unexpected(counted.error());
      shrank = *counted;
    }
    while (!shrank && cur.offset < start) {
      uint64_t next_mark = (cur.offset / kSpacing + 1) * kSpacing;
      uint64_t want = std::min<uint64_t>({kScanRead, next_mark - cur.offset, start - cur.offset});
      auto n = pread_some(fd, buf.data(), want, cur.offset);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        shrank = true;
        break;
      }
      cur.lines += count_line_feeds(buf.data(), *n);
      cur.at_line_start = buf[*n - 1] == '\n';
      cur.offset += *n;
      t_last_scanned += *n;
      if (cur.offset % kSpacing == 0 && cur.offset < start) collected.push_back(cur);
    }
    if (shrank) collected.clear();
    if (!shrank && identity_of(fd).matches(id)) collected.push_back(cur);
    else collected.clear();
    if (!collected.empty()) {
      std::lock_guard l(cache.mu);
      ++cache.stamp;
      CacheEntry& e = cache_entry_for(cache, key, id);
      if (e.id.matches(id)) {
        e.last_used = cache.stamp;
        for (const auto& c : collected) {
          auto pos = std::lower_bound(e.checkpoints.begin(), e.checkpoints.end(), c.offset,
                                      [](const Checkpoint& a, uint64_t o) { return a.offset < o; });
          if (pos == e.checkpoints.end() || pos->offset != c.offset) e.checkpoints.insert(pos, c);
        }
        while (e.checkpoints.size() > kMaxCheckpoints) {
          std::vector<Checkpoint> kept;
          bool keep = true;
          for (const auto& c : e.checkpoints) {
            if (c.offset == cur.offset) {
              kept.push_back(c);
              continue;
            }
            if (keep) kept.push_back(c);
            keep = !keep;
          }
          e.checkpoints = std::move(kept);
        }
      }
    }
    w.prefix_time = Clock::now() - tp;
    lines = cur.lines;
    start = cur.offset;
    if (!cur.at_line_start) {
      auto tr = Clock::now();
      // The window begins inside a line: skip to just after its line feed.
      uint64_t at = start;
      bool found = false;
      while (at < end && !found) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
        auto n = pread_some(fd, buf.data(), want, at);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        const char* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', *n));
        if (nl) {
          at += static_cast<uint64_t>(nl - buf.data()) + 1;
          found = true;
        } else {
          at += *n;
        }
      }
      start = at;
      lines += 1;
      w.read_time += Clock::now() - tr;
    }
  }
  w.window_start = start;

  // The window itself, read into one block on a 64-byte boundary that the
  // answer keeps: a record as it stands is a view of its line there, so the
  // window costs one allocation and one copy (the kernel's) however many
  // lines it has.
  const bool at_eof = end == size;
  auto tparse = Clock::now();
  // The same bytes read before under the same identity: the lines found
  // plain then are plain now.
  const Identity window_id = identity_of(fd);
  const bool same_file = window_id.matches(Identity{static_cast<uint64_t>(st.st_ino), size, st.st_mtim});
  const std::string key = path.string();
  std::shared_ptr<const CheckedWindow> known;
  if (same_file) {
    auto& cache = prefix_cache();
    std::lock_guard l(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.id.matches(window_id) && it->second.checked &&
        it->second.checked->start == start && it->second.checked->end == end)
      known = it->second.checked;
  }
  auto seen = known ? nullptr : std::make_shared<CheckedWindow>();
  size_t line_no = 0;
  uint64_t dropped = 0;
  bool all_read = true;
  // One line of the window; `last_open` when it is the window's last and
  // no line feed ends it.
  auto take_line = [&](std::string_view raw, bool last_open) {
    // Most lines are records as they stand: valid UTF-8, one strict check,
    // and the line is the record. Anything else (a line to be mended, a
    // refused one, a "__proto__" twice) takes the full road below.
    std::string_view t = raw;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    enum { blank, record, refused } kind = blank;
    std::string_view fast;
    const bool plain_before = known && known->plain_at(line_no);
    if (plain_before || text::utf8_valid(t)) fast = trim_unicode(t);
    if (!fast.empty() && (plain_before || check_record_line(fast) == LineCheck::record)) {
      w.records.push_view(fast);
      kind = record;
      if (seen && line_no < kMaxCheckedLines) {
        seen->plain.resize(std::max(seen->plain.size(), line_no / 64 + 1));
        seen->plain[line_no / 64] |= uint64_t{1} << (line_no % 64);
      }
    } else {
      std::string mended;
      t = raw;
      if (!text::utf8_valid(raw)) {
        mended = text::utf8_lossy(raw);
        t = mended;
      }
      while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
      t = trim_unicode(t);
      if (!t.empty()) {
        if (auto r = hydrate_parse_record(t)) {
          w.records.push_copy(std::move(*r));
          kind = record;
        } else {
          ++w.skipped;
          kind = refused;
        }
      }
    }
    ++line_no;
    if (last_open) {
      if (!at_eof && all_read) {
        if (kind == record) w.records.pop_back();
        if (kind == refused) --w.skipped;
        dropped = 1;
      } else if (at_eof && kind == refused) {
        --w.skipped;
      }
    }
  };
  const size_t window_size = static_cast<size_t>(end - start);
  char* const block = w.records.reserve_block(window_size);
  if (!block) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  // Read a quarter of a MiB at a time, each piece's lines taken while the
  // piece is still in the processor's cache; a line begun in one piece ends
  // in a later one, in the same block.
  constexpr size_t kWindowRead = 262144;
  size_t got = 0, line_from = 0;
  while (got < window_size) {
    auto tr = Clock::now();
    auto n = pread_some(fd, block + got, std::min(kWindowRead, window_size - got), start + got);
    w.read_time += Clock::now() - tr;
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      all_read = false;  // cut while read: what was read is the window
      break;
    }
    size_t scan = got;
    got += *n;
    for (;;) {
      const void* nl = std::memchr(block + scan, '\n', got - scan);
      if (!nl) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - block);
      take_line(std::string_view(block + line_from, at - line_from), false);
      line_from = scan = at + 1;
    }
  }
  if (line_from < got) take_line(std::string_view(block + line_from, got - line_from), true);
  if (seen && all_read && same_file && line_no <= kMaxCheckedLines && identity_of(fd).matches(window_id)) {
    seen->start = start;
    seen->end = end;
    auto& cache = prefix_cache();
    std::lock_guard l(cache.mu);
    ++cache.stamp;
    CacheEntry& e = cache_entry_for(cache, key, window_id);
    // An entry of what the file was before holds nothing true of it now.
    if (!e.id.matches(window_id)) e = CacheEntry{{}, window_id, cache.stamp, nullptr};
    e.last_used = cache.stamp;
    e.checked = std::move(seen);
  }
  w.parse_time = Clock::now() - tparse;
  w.elided = lines + dropped;
  return w;
}

}  // namespace quorrin::history
