#include "engine/harness/muse/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>
#include <system_error>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/os/os.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "base/text/digits.h"

namespace quorrin::muse {

MuseChildEnv muse_child_env(const std::map<std::string, std::string>& overrides) {
  MuseChildEnv env;
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    if (auto it = overrides.find(name); it != overrides.end()) {
      env[name] = it->second;
    } else if (const char* v = std::getenv(name); v && text::utf8_valid(v)) {
      env[name] = v;
    }
  }
  return env;
}

std::optional<std::filesystem::path> muse_data_dir(const MuseChildEnv& env) {
  if (auto it = env.find("XDG_DATA_HOME"); it != env.end() && !it->second.empty())
    return std::filesystem::path(it->second) / "muse";
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty())
    return std::filesystem::path(it->second) / ".local/share/muse";
  return std::nullopt;
}

namespace {

std::string day_folder(int64_t day) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

std::optional<uint64_t> muse_session_id_time(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  uint64_t ms = 0;
  int digits = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (id[i] != '-') return std::nullopt;
      continue;
    }
    int v = text::hex_value(id[i]);
    if (v < 0) return std::nullopt;
    if (digits < 12) ms = ms * 16 + static_cast<uint64_t>(v);
    ++digits;
  }
  return ms;
}

std::optional<std::vector<std::filesystem::path>> muse_session_path(std::string_view session_id) {
  auto ms = muse_session_id_time(session_id);
  if (!ms) return std::nullopt;
  std::vector<std::filesystem::path> out;
  const int64_t day = static_cast<int64_t>(*ms / 86'400'000);
  for (int64_t d : {day, day - 1, day + 1})
    out.push_back(std::filesystem::path("sessions") / day_folder(d) / std::string(session_id) / "session.jsonl");
  return out;
}

std::vector<std::filesystem::path> muse_journal_candidates(const std::filesystem::path& data_dir,
                                                           std::string_view session_id) {
  std::vector<std::filesystem::path> out;
  if (auto rel = muse_session_path(session_id))
    for (auto& p : *rel) out.push_back(data_dir / p);
  return out;
}

std::optional<std::filesystem::path> muse_journal_find(const std::filesystem::path& data_dir,
                                                       std::string_view session_id) {
  for (auto& p : muse_journal_candidates(data_dir, session_id)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::string uuid_v7(uint64_t unix_ms) {
  std::array<uint8_t, 16> b{};
  crypto::random_bytes(std::span<uint8_t>(b.data() + 6, 10));
  for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0f));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3f));
  std::string hex = crypto::hex_lower(std::span<const uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// ---- reading

namespace {

ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t pread_some(int fd, char* buf, size_t n, off_t at) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

std::string_view journal_read_end_name(JournalReadEnd e) {
  switch (e) {
    case JournalReadEnd::done: return "done";
    case JournalReadEnd::no_journal: return "no_journal";
    case JournalReadEnd::open_failed: return "open_failed";
    case JournalReadEnd::stat_failed: return "stat_failed";
    case JournalReadEnd::too_large: return "too_large";
    case JournalReadEnd::read_error: return "read_error";
    case JournalReadEnd::bad_utf8: return "bad_utf8";
  }
  return "?";
}

JournalReadEnd muse_journal_read_lines(const std::filesystem::path& journal, const JournalLineRules& rules,
                                       const std::function<void(std::string_view line)>& on_line) {
  os::Fd f(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return JournalReadEnd::open_failed;
  struct stat sb {};
  if (::fstat(f.get(), &sb) != 0) return JournalReadEnd::stat_failed;
  // A folder or a device has no size to judge; only a journal file is read.
  if (!S_ISREG(sb.st_mode)) return JournalReadEnd::open_failed;
  if (static_cast<uint64_t>(sb.st_size) > kJournalReadLimit) return JournalReadEnd::too_large;

  std::string fixed;  // a replacement-decoded line
  // Hands one line out under the rules; false ends the reading.
  auto emit = [&](std::string_view line) {
    if (rules.strip_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::utf8_valid(line)) {
      switch (rules.utf8) {
        case JournalUtf8::stop: return false;
        case JournalUtf8::skip: return true;
        case JournalUtf8::replace:
          fixed = text::utf8_lossy(line);
          on_line(fixed);
          return true;
      }
    }
    on_line(line);
    return true;
  };

  // No larger than the file needs (most journals are small), never zeroed.
  const size_t buf_size = static_cast<size_t>(std::min<uint64_t>(kJournalReadBuffer, static_cast<uint64_t>(sb.st_size) + 1));
  // Page-aligned: the kernel's copy into a buffer that is not runs at a
  // fraction of its speed on some processors.
  std::unique_ptr<char, decltype(&std::free)> buf_mem(
      static_cast<char*>(std::aligned_alloc(4096, (buf_size + 4095) / 4096 * 4096)), &std::free);
  if (!buf_mem) throw std::bad_alloc();
  std::span<char> buf(buf_mem.get(), buf_size);
  std::string partial;  // a line that runs past the buffer
  // The file may grow while it is read (the harness appends); a scan sees a
  // prefix of it, never more than the limit.
  uint64_t total = 0;
  while (total < kJournalReadLimit) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(buf.size(), kJournalReadLimit - total));
    ssize_t n = read_some(f.get(), buf.data(), room);
    if (n < 0) return JournalReadEnd::read_error;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) {
        partial.append(p, end);
        break;
      }
      bool go;
      if (partial.empty()) {
        go = emit(std::string_view(p, static_cast<size_t>(nl - p)));
      } else {
        partial.append(p, nl);
        go = emit(partial);
        partial.clear();
      }
      if (!go) return JournalReadEnd::bad_utf8;
      p = nl + 1;
    }
  }
  if (!partial.empty() && !emit(partial)) return JournalReadEnd::bad_utf8;
  return JournalReadEnd::done;
}

bool journal_line_wanted(std::string_view line, const JournalScanRules& rules) {
  for (auto& m : rules.markers_all)
    if (line.find(m) == std::string_view::npos) return false;
  if (rules.markers_any.empty()) return true;
  for (auto& m : rules.markers_any)
    if (line.find(m) != std::string_view::npos) return true;
  return false;
}

JournalReadEnd muse_journal_scan_file(const std::filesystem::path& journal, const JournalScanRules& rules,
                                      const JournalRecordFn& on_record) {
  // One parser for the whole scan: its buffers are reused line after line.
  boost::json::parser parser;
  JournalLineRules lr{rules.utf8, rules.strip_cr};
  return muse_journal_read_lines(journal, lr, [&](std::string_view line) {
    if (!journal_line_wanted(line, rules)) return;
    parser.reset();
    boost::system::error_code ec;
    parser.write(line.data(), line.size(), ec);
    if (ec) return;
    boost::json::value v = parser.release();
    if (auto* o = v.if_object()) on_record(line, *o);
  });
}

JournalReadEnd muse_journal_scan(const std::filesystem::path& data_dir, std::string_view session_id,
                                 const JournalScanRules& rules, const JournalRecordFn& on_record) {
  auto path = muse_journal_find(data_dir, session_id);
  if (!path) return JournalReadEnd::no_journal;
  return muse_journal_scan_file(*path, rules, on_record);
}

namespace {

// No byte at or above 0x80: every line in it is well-formed UTF-8.
bool all_ascii(const char* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

// A marker and the two of its bytes a place must match before the whole
// marker is compared there: the pair least likely in the journal at hand,
// judged by how often each byte stands in a sample of it.
struct MarkerProbe {
  const char* text;
  size_t len;
  size_t o1, o2;
  char c1, c2;
};

using ByteCounts = std::array<uint64_t, 256>;

ByteCounts byte_counts(const char* p, size_t n) {
  ByteCounts c{};
  for (size_t i = 0; i < n; ++i) ++c[static_cast<unsigned char>(p[i])];
  return c;
}

MarkerProbe marker_probe(const std::string& m, const ByteCounts& counts) {
  MarkerProbe pr{m.data(), m.size(), 0, 0, m[0], m[0]};
  double best = -1;
  for (size_t i = 0; i < m.size(); ++i)
    for (size_t j = i + 1; j < m.size(); ++j) {
      double score = static_cast<double>(counts[static_cast<unsigned char>(m[i])] + 1) *
                     static_cast<double>(counts[static_cast<unsigned char>(m[j])] + 1);
      if (best < 0 || score < best) {
        best = score;
        pr.o1 = i;
        pr.o2 = j;
      }
    }
  pr.c1 = m[pr.o1];
  pr.c2 = m[pr.o2];
  return pr;
}

#if defined(__x86_64__)
// 32 places at a time, each probe's two bytes compared at once; the places
// searched up to the returned offset.
template <class Hit>
__attribute__((target("avx2"))) size_t markers_find_avx2(const char* p, size_t n,
                                                          const std::vector<MarkerProbe>& probes, Hit& hit) {
  size_t longest = 0;
  for (const auto& pr : probes) longest = std::max(longest, pr.len);
  constexpr size_t kMax = 16;
  const size_t np = probes.size();
  __m256i c1[kMax], c2[kMax];
  for (size_t k = 0; k < np; ++k) {
    c1[k] = _mm256_set1_epi8(probes[k].c1);
    c2[k] = _mm256_set1_epi8(probes[k].c2);
  }
  size_t at = 0;
  for (; at + longest + 32 <= n; at += 32) {
    for (size_t k = 0; k < np; ++k) {
      const MarkerProbe& pr = probes[k];
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + pr.o1));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + pr.o2));
      __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(a, c1[k]), _mm256_cmpeq_epi8(b, c2[k]));
      auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(m));
      while (bits) {
        size_t i = at + static_cast<size_t>(__builtin_ctz(bits));
        if (std::memcmp(p + i, pr.text, pr.len) == 0) hit(k, i);
        bits &= bits - 1;
      }
    }
  }
  return at;
}
#endif

// The one pass over a read, for up to eight markers of three bytes or more:
// each marker gets a bucket and a fingerprint (three of its bytes in a
// row, the rarest by the journal's byte counts), and 32 places at a time
// the fingerprints are looked up by the places' nibbles in two small
// tables per fingerprint byte (a byte shuffle each), so the cost of a
// place does not grow with the number of markers. The same pass finds
// the line feeds and whether any byte is at or above 0x80, while the
// bytes are in the first-level cache. A place whose fingerprint matches
// is compared whole.
struct FingerprintScan {
  static constexpr size_t kBuckets = 8, kWidth = 3;
  struct Pattern {
    const char* text;
    size_t len;
    size_t off;  // where its fingerprint starts in it
  };
  std::vector<Pattern> patterns;  // bucket k is patterns[k]
  alignas(32) uint8_t lo[kWidth][32] = {};
  alignas(32) uint8_t hi[kWidth][32] = {};
  bool usable = false;

  FingerprintScan(const std::vector<std::string>& texts, const ByteCounts& counts) {
    if (texts.size() > kBuckets) return;
    for (size_t k = 0; k < texts.size(); ++k) {
      const std::string& m = texts[k];
      if (m.size() < kWidth) return;
      size_t best_off = 0;
      double best = -1;
      for (size_t o = 0; o + kWidth <= m.size(); ++o) {
        double score = 1;
        for (size_t j = 0; j < kWidth; ++j) score *= static_cast<double>(counts[static_cast<unsigned char>(m[o + j])] + 1);
        if (best < 0 || score < best) {
          best = score;
          best_off = o;
        }
      }
      patterns.push_back({m.data(), m.size(), best_off});
      for (size_t j = 0; j < kWidth; ++j) {
        auto b = static_cast<unsigned char>(m[best_off + j]);
        const auto bit = static_cast<uint8_t>(1u << k);
        // Both 128-bit lanes hold the same table: the shuffle looks up
        // within its own lane.
        lo[j][b & 0x0f] |= bit;
        lo[j][16 + (b & 0x0f)] |= bit;
        hi[j][b >> 4] |= bit;
        hi[j][16 + (b >> 4)] |= bit;
      }
    }
    usable = true;
  }

  // Whether pattern k begins at p + s (inside [p, p + n)).
  bool verify(const char* p, size_t n, size_t k, size_t s) const {
    const Pattern& pt = patterns[k];
    return s + pt.len <= n && std::memcmp(p + s, pt.text, pt.len) == 0;
  }

  // The places of [at, n) the vector loop left: fingerprints starting there.
  template <class Hit>
  void tail(const char* p, size_t n, size_t at, std::vector<const char*>& feeds, bool& high, Hit& hit) const {
    for (size_t i = at; i < n; ++i) {
      if (p[i] == '\n') feeds.push_back(p + i);
      if (static_cast<unsigned char>(p[i]) >= 0x80) high = true;
    }
    for (size_t k = 0; k < patterns.size(); ++k) {
      const Pattern& pt = patterns[k];
      for (size_t s = at > pt.off ? at - pt.off : 0; s + pt.len <= n; ++s)
        if (s + pt.off >= at && verify(p, n, k, s)) hit(k, s);
    }
  }

#if defined(__x86_64__)
  template <class Hit>
  __attribute__((target("avx2"))) size_t run_avx2(const char* p, size_t n, std::vector<const char*>& feeds, bool& high,
                                                  Hit& hit) const {
    const __m256i nib = _mm256_set1_epi8(0x0f);
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    __m256i lo_t[kWidth], hi_t[kWidth];
    for (size_t j = 0; j < kWidth; ++j) {
      lo_t[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo[j]));
      hi_t[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi[j]));
    }
    __m256i any = zero;
    size_t at = 0;
    for (; at + 32 + kWidth - 1 <= n; at += 32) {
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
      any = _mm256_or_si256(any, v0);
      auto feeds_here = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, lf)));
      while (feeds_here) {
        feeds.push_back(p + at + static_cast<size_t>(__builtin_ctz(feeds_here)));
        feeds_here &= feeds_here - 1;
      }
      __m256i m = _mm256_set1_epi8(static_cast<char>(0xff));
      for (size_t j = 0; j < kWidth; ++j) {
        const __m256i v = j == 0 ? v0 : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + j));
        const __m256i l = _mm256_shuffle_epi8(lo_t[j], _mm256_and_si256(v, nib));
        const __m256i h = _mm256_shuffle_epi8(hi_t[j], _mm256_and_si256(_mm256_srli_epi16(v, 4), nib));
        m = _mm256_and_si256(m, _mm256_and_si256(l, h));
      }
      if (_mm256_testz_si256(m, m)) continue;
      alignas(32) uint8_t buckets[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), m);
      auto places = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, zero)));
      while (places) {
        const size_t i = static_cast<size_t>(__builtin_ctz(places));
        places &= places - 1;
        for (unsigned b = buckets[i]; b; b &= b - 1) {
          const size_t k = static_cast<size_t>(__builtin_ctz(b));
          const size_t off = patterns[k].off;
          if (at + i >= off && verify(p, n, k, at + i - off)) hit(k, at + i - off);
        }
      }
    }
    if (_mm256_movemask_epi8(any) != 0) high = true;
    return at;
  }
#endif

  // Appends the line feeds of [p, p + n) to `feeds` in order, calls
  // hit(marker, offset) for every place a marker begins, and says whether
  // every byte is below 0x80.
  template <class Hit>
  bool run(const char* p, size_t n, std::vector<const char*>& feeds, Hit&& hit) const {
    bool high = false;
    size_t at = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) at = run_avx2(p, n, feeds, high, hit);
#endif
    tail(p, n, at, feeds, high, hit);
    return !high;
  }
};

// Every place in [p, p + n) where a marker begins, as (marker, offset), in
// no particular order.
template <class Hit>
void markers_find(const char* p, size_t n, const std::vector<MarkerProbe>& probes, Hit&& hit) {
  size_t done = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && probes.size() <= 16) done = markers_find_avx2(p, n, probes, hit);
#endif
  for (size_t k = 0; k < probes.size(); ++k) {
    const MarkerProbe& pr = probes[k];
    for (size_t at = done; at + pr.len <= n; ++at)
      if (p[at + pr.o1] == pr.c1 && p[at + pr.o2] == pr.c2 && std::memcmp(p + at, pr.text, pr.len) == 0) hit(k, at);
  }
}

// What the one pass knows of the rules: the marker texts searched over a
// whole read at once (each line gets a bit per text it holds), and per
// rule which bits it needs. The first of a rule's all-markers is searched
// at once; the rest only in the lines that hold it (most lines never do).
struct MultiPlan {
  std::vector<std::string> texts;  // searched over each read
  struct Rule {
    const JournalScanRules* r;
    uint64_t any = 0;      // one of these bits (none: no such test)
    uint64_t all = 0;      // every one of these bits
    bool every_line = false;  // an empty marker: every line passes its test
    bool stopped = false;     // JournalUtf8::stop met an ill-formed line
  };
  std::vector<Rule> rules;
  bool usable = true;  // false: more texts than bits, or a text with a line break

  uint64_t bit_of(const std::string& m) {
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == m) return uint64_t{1} << i;
    if (texts.size() == 64 || m.find_first_of("\r\n") != std::string::npos) {
      usable = false;
      return 0;
    }
    texts.push_back(m);
    return uint64_t{1} << (texts.size() - 1);
  }
  explicit MultiPlan(const std::vector<const JournalScanRules*>& rs) {
    for (const auto* r : rs) {
      Rule pr{r};
      for (const auto& m : r->markers_any) {
        if (m.empty()) pr.every_line = true;
        else pr.any |= bit_of(m);
      }
      for (size_t i = 0; i < r->markers_all.size() && i < 1; ++i)
        if (!r->markers_all[i].empty()) pr.all |= bit_of(r->markers_all[i]);
      rules.push_back(pr);
    }
  }
  // Whether the rule takes `line`, given the bits of the texts it holds.
  static bool wants(const Rule& pr, std::string_view line, uint64_t bits) {
    if ((bits & pr.all) != pr.all) return false;
    const auto& all = pr.r->markers_all;
    for (size_t i = 1; i < all.size(); ++i)
      if (line.find(all[i]) == std::string_view::npos) return false;
    if (pr.r->markers_any.empty() || pr.every_line) return true;
    return (bits & pr.any) != 0;
  }
};

}  // namespace

namespace {

// The lines that begin in [begin, stop) under every rule of the plan (to
// the end of the file, at most the read limit, without a stop), read with
// pread so that parts of one file can be scanned side by side.
JournalReadEnd scan_range(int fd, uint64_t size, MultiPlan plan, uint64_t begin, std::optional<uint64_t> stop,
                          const JournalMultiRecordFn& on_record) {
  std::vector<MarkerProbe> probes;  // chosen from the first read
  boost::json::parser parser;  // reused line after line
  // A record lives only while the readers look at it (they copy what they
  // keep): its memory comes from one arena, let go before the next parse.
  // (A fresh arena over the same buffer each time: one reused through
  // release() would keep doubling the size of its next block.)
  std::unique_ptr<unsigned char[]> record_buf(new unsigned char[16384]);
  std::optional<boost::json::monotonic_resource> record_memory;
  auto parse = [&](std::string_view text) -> std::optional<boost::json::value> {
    parser.reset();
    record_memory.emplace(record_buf.get(), 16384);
    parser.reset(boost::json::storage_ptr(&*record_memory));
    boost::system::error_code ec;
    parser.write(text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    return parser.release();
  };
  std::vector<size_t> takers;  // the rules that take the current line
  std::string stripped, lossy;
  // Lines that must be looked at though they hold no marker text: a rule
  // that takes every line, or one that ends at the first ill-formed line.
  bool any_every_line = false, any_strip = false, any_plain = false;
  for (const auto& pr : plan.rules) {
    any_every_line = any_every_line || pr.every_line || (pr.any == 0 && pr.all == 0) ||
                     pr.r->utf8 == JournalUtf8::stop;
    (pr.r->strip_cr ? any_strip : any_plain) = true;
  }

  // One line under every rule. `bits` are the texts it holds; `valid`
  // whether it is well-formed UTF-8.
  auto line_out = [&](std::string_view raw, uint64_t bits, bool valid) {
    if (bits == 0 && !any_every_line) return;
    // The texts a rule sees: the raw line, or without its carriage return.
    for (int pass = 0; pass < 2; ++pass) {
      const bool strip = pass == 1;
      if (!(strip ? any_strip : any_plain)) continue;
      std::string_view line = raw;
      if (strip && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A carriage return taken off never makes a line well-formed or not.
      const bool line_valid = valid;
      takers.clear();
      std::vector<size_t> lossy_takers;
      for (size_t i = 0; i < plan.rules.size(); ++i) {
        auto& pr = plan.rules[i];
        if (pr.stopped || pr.r->strip_cr != strip) continue;
        if (!line_valid) {
          if (pr.r->utf8 == JournalUtf8::stop) pr.stopped = true;
          if (pr.r->utf8 == JournalUtf8::replace) lossy_takers.push_back(i);
          continue;
        }
        if (MultiPlan::wants(pr, line, bits)) takers.push_back(i);
      }
      if (!takers.empty()) {
        if (auto v = parse(line))
          if (auto* o = v->if_object())
            for (size_t i : takers) on_record(i, *o);
      }
      if (!lossy_takers.empty()) {
        lossy = text::utf8_lossy(line);
        std::optional<boost::json::value> v;
        bool tried = false;
        for (size_t i : lossy_takers) {
          if (!journal_line_wanted(lossy, *plan.rules[i].r)) continue;
          if (!tried) {
            v = parse(lossy);
            tried = true;
          }
          if (v)
            if (auto* o = v->if_object()) on_record(i, *o);
        }
      }
    }
  };

  std::vector<uint64_t> line_bits;
  std::vector<const char*> line_ends;
  std::vector<std::pair<size_t, size_t>> hits;
  std::optional<FingerprintScan> fused;  // chosen with the probes
  // The complete lines in [p, end): each ends at a line feed, but the last
  // one when `last` (the end of the file).
  auto lines_out = [&](const char* p, const char* end, bool last) {
    line_ends.clear();
    const size_t n = static_cast<size_t>(end - p);
    if (probes.empty() && !fused) {
      ByteCounts counts = byte_counts(p, std::min<size_t>(n, 4096));
      fused.emplace(plan.texts, counts);
      if (!fused->usable)
        for (const auto& t : plan.texts) probes.push_back(marker_probe(t, counts));
    }
    if (fused->usable) {
      // Hits are found before the line ends are all known: kept as
      // places, given to their lines after.
      hits.clear();
      const bool ascii = fused->run(p, n, line_ends, [&](size_t k, size_t at) { hits.emplace_back(k, at); });
      if (last && n > 0 && (line_ends.empty() || line_ends.back() != end - 1)) line_ends.push_back(end);
      line_bits.assign(line_ends.size(), 0);
      for (auto [k, at] : hits) {
        auto it = std::lower_bound(line_ends.begin(), line_ends.end(), p + at);
        if (it != line_ends.end()) line_bits[static_cast<size_t>(it - line_ends.begin())] |= uint64_t{1} << k;
      }
      const char* start = p;
      for (size_t i = 0; i < line_ends.size(); ++i) {
        std::string_view line(start, static_cast<size_t>(line_ends[i] - start));
        bool valid = ascii || ((line_bits[i] != 0 || any_every_line) && text::utf8_valid(line));
        line_out(line, line_bits[i], valid);
        start = line_ends[i] + 1;
      }
      return;
    }
    for (const char* q = p; q < end;) {
      const char* nl = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(end - q)));
      if (!nl) {
        if (last) line_ends.push_back(end);
        break;
      }
      line_ends.push_back(nl);
      q = nl + 1;
    }
    line_bits.assign(line_ends.size(), 0);
    markers_find(p, static_cast<size_t>(end - p), probes, [&](size_t k, size_t at) {
      // The line that holds byte `at`: the first whose end lies past it.
      auto it = std::lower_bound(line_ends.begin(), line_ends.end(), p + at);
      if (it != line_ends.end()) line_bits[static_cast<size_t>(it - line_ends.begin())] |= uint64_t{1} << k;
    });
    const bool ascii = all_ascii(p, static_cast<size_t>(end - p));
    const char* start = p;
    for (size_t i = 0; i < line_ends.size(); ++i) {
      std::string_view line(start, static_cast<size_t>(line_ends[i] - start));
      bool valid = ascii || ((line_bits[i] != 0 || any_every_line) && text::utf8_valid(line));
      line_out(line, line_bits[i], valid);
      start = line_ends[i] + 1;
    }
  };

  // Sized to the part when it is small (most journals are), grown for a
  // line longer than what it holds; never zeroed. Every read lands on a
  // 64-byte boundary (the bytes of a line not yet ended are moved to just
  // before one): the kernel's copy to a place that is not runs at a
  // fraction of its speed on some processors.
  const uint64_t span = (stop ? *stop : std::max(size, begin)) - begin;
  size_t cap = static_cast<size_t>(std::min<uint64_t>(kJournalReadBuffer, span + 1));
  constexpr size_t kAlign = 64;
  auto room_for = [](size_t n) {
    return std::unique_ptr<char, decltype(&std::free)>(
        static_cast<char*>(std::aligned_alloc(kAlign, (n + 2 * kAlign - 1) / kAlign * kAlign)), &std::free);
  };
  auto buf = room_for(cap);
  if (!buf) throw std::bad_alloc();
  size_t lead = 0;  // where the bytes held begin in buf
  size_t have = 0;  // bytes held: a line not yet ended
  // The last part follows the file as it grows, never past the limit.
  const uint64_t until = stop ? *stop : kJournalReadLimit;
  uint64_t total = begin;
  while (total < until) {
    if (cap - have < std::max<size_t>(cap / 2, 1)) {
      // Room for another read of the buffer's size (the file may have grown).
      auto bigger = room_for(cap * 2);
      if (!bigger) throw std::bad_alloc();
      const size_t at = (kAlign - have % kAlign) % kAlign;
      std::memcpy(bigger.get() + at, buf.get() + lead, have);
      buf = std::move(bigger);
      lead = at;
      cap *= 2;
    }
    const size_t room = static_cast<size_t>(std::min<uint64_t>(cap - have, until - total));
    ssize_t n = pread_some(fd, buf.get() + lead + have, room, static_cast<off_t>(total));
    if (n < 0) return JournalReadEnd::read_error;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    const char* from = buf.get() + lead;
    const char* end = from + have + static_cast<size_t>(n);
    // Only whole lines now; what follows the last line feed waits.
    const char* last_nl = static_cast<const char*>(::memrchr(from + have, '\n', static_cast<size_t>(n)));
    if (!last_nl) {
      // Before this read, buf held no line feed either.
      have += static_cast<size_t>(n);
      continue;
    }
    lines_out(from, last_nl + 1, false);
    size_t rest = static_cast<size_t>(end - (last_nl + 1));
    const size_t at = (kAlign - rest % kAlign) % kAlign;
    std::memmove(buf.get() + at, last_nl + 1, rest);
    lead = at;
    have = rest;
  }
  if (have > 0) lines_out(buf.get() + lead, buf.get() + lead + have, true);
  return JournalReadEnd::done;
}

}  // namespace

JournalReadEnd muse_journal_scan_file_multi(const std::filesystem::path& journal,
                                            const std::vector<const JournalScanRules*>& rules,
                                            const JournalMultiRecordFn& on_record) {
  MultiPlan plan(rules);
  if (!plan.usable) {
    // Not what the hydrate asks; each rule on its own then.
    JournalReadEnd end = JournalReadEnd::done;
    for (size_t i = 0; i < rules.size(); ++i) {
      JournalReadEnd e = muse_journal_scan_file(
          journal, *rules[i], [&](std::string_view, const boost::json::object& o) { on_record(i, o); });
      if (e != JournalReadEnd::done && e != JournalReadEnd::bad_utf8) return e;
    }
    return end;
  }
  os::Fd f(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return JournalReadEnd::open_failed;
  struct stat sb {};
  if (::fstat(f.get(), &sb) != 0) return JournalReadEnd::stat_failed;
  if (!S_ISREG(sb.st_mode)) return JournalReadEnd::open_failed;
  if (static_cast<uint64_t>(sb.st_size) > kJournalReadLimit) return JournalReadEnd::too_large;

  return scan_range(f.get(), static_cast<uint64_t>(sb.st_size), std::move(plan), 0, std::nullopt, on_record);
}

namespace {

// The first line start at or after `at`: just past the first line feed
// from at - 1 on (the file's size when there is none).
std::optional<uint64_t> line_start_from(int fd, uint64_t at, uint64_t size) {
  if (at == 0) return 0;
  char buf[65536];
  for (uint64_t pos = at - 1; pos < size;) {
    ssize_t n = pread_some(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, size - pos)),
                           static_cast<off_t>(pos));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (const void* nl = std::memchr(buf, '\n', static_cast<size_t>(n)))
      return pos + static_cast<uint64_t>(static_cast<const char*>(nl) - buf) + 1;
    pos += static_cast<uint64_t>(n);
  }
  return size;
}

}  // namespace

JournalReadEnd muse_journal_scan_file_parts(const std::filesystem::path& journal,
                                            const std::vector<const JournalScanRules*>& rules, size_t parts,
                                            const JournalPartRecordFn& on_record, size_t* used) {
  MultiPlan plan(rules);
  bool stops = false;
  for (const auto* r : rules) stops = stops || r->utf8 == JournalUtf8::stop;
  if (used) *used = 1;
  auto whole = [&] {
    return muse_journal_scan_file_multi(journal, rules,
                                        [&](size_t rule, const boost::json::object& o) { on_record(0, rule, o); });
  };
  // Where a rule ends its reading depends on every line before: one piece.
  if (!plan.usable || stops || parts <= 1) return whole();
  os::Fd f(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return JournalReadEnd::open_failed;
  struct stat sb {};
  if (::fstat(f.get(), &sb) != 0) return JournalReadEnd::stat_failed;
  if (!S_ISREG(sb.st_mode)) return JournalReadEnd::open_failed;
  const auto size = static_cast<uint64_t>(sb.st_size);
  if (size > kJournalReadLimit) return JournalReadEnd::too_large;
  parts = static_cast<size_t>(std::min<uint64_t>(parts, std::max<uint64_t>(size / kJournalReadBuffer, 1)));
  if (parts <= 1) return whole();

  // Piece i holds the lines that begin in [starts[i], starts[i + 1]); the
  // last one reads on to the end of the file, as the whole scan does.
  std::vector<uint64_t> starts{0};
  for (size_t i = 1; i < parts; ++i) {
    auto at = line_start_from(f.get(), std::max(size / parts * i, starts.back()), size);
    if (!at) return JournalReadEnd::read_error;
    starts.push_back(std::max(*at, starts.back()));
  }
  if (used) *used = parts;
  std::vector<JournalReadEnd> ends(parts, JournalReadEnd::done);
  std::vector<std::exception_ptr> errors(parts);
  auto run = [&](size_t i) {
    try {
      std::optional<uint64_t> stop;
      if (i + 1 < parts) stop = starts[i + 1];
      ends[i] = scan_range(f.get(), size, plan, starts[i], stop,
                           [&](size_t rule, const boost::json::object& o) { on_record(i, rule, o); });
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (size_t i = 1; i < parts; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      run(i);  // no thread to be had: this one reads that piece too
    }
  }
  run(0);
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  for (JournalReadEnd e : ends)
    if (e != JournalReadEnd::done) return e;
  return JournalReadEnd::done;
}

std::string muse_journal_tail_read(MuseJournalTail& t) {
  if (!t.path) {
    t.path = muse_journal_find(t.data_dir, t.session_id);
    if (!t.path) return {};
  } else {
    // Most calls (one per notification of the harness) find nothing new:
    // one look at the size answers them without opening the file.
    struct stat pre {};
    if (::stat(t.path->c_str(), &pre) == 0 && static_cast<uint64_t>(pre.st_size) == t.offset) return {};
  }
  os::Fd f(::open(t.path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return {};
  struct stat sb {};
  if (::fstat(f.get(), &sb) != 0) {
    t.offset = 0;
    return {};
  }
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  if (size < t.offset) {
    // Replaced or cut: what is there now was never ours to hand out again.
    t.offset = size;
    return {};
  }
  if (size == t.offset) return {};
  const uint64_t want = std::min(size - t.offset, kJournalTailChunk);
  std::string out(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread_some(f.get(), out.data() + got, want - got, static_cast<off_t>(t.offset + got));
    if (n < 0) return {};
    if (n == 0) break;  // cut while we read: the next call sees the new size
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  auto nl = out.rfind('\n');
  if (nl != std::string::npos) {
    out.resize(nl + 1);
    t.offset += nl + 1;
    return out;
  }
  if (size - t.offset >= kJournalTailChunk) t.offset += kJournalTailChunk;
  return {};
}

// ---- record times

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (months March-based
// inside 400-year eras); takes out-of-range months and days as they come.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// A fixed-width field: digits with at most one "+" in front.
std::optional<int64_t> field(std::string_view s) {
  auto v = text::decimal_value(s, INT64_MAX);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

}  // namespace

std::string muse_time_text(uint64_t micros) {
  constexpr uint64_t kDay = 86'400'000'000ULL;
  const int64_t days = static_cast<int64_t>(micros / kDay);
  const uint64_t rest = micros % kDay;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const uint64_t secs = rest / 1'000'000;
  const auto hour = static_cast<unsigned>(secs / 3600), minute = static_cast<unsigned>(secs / 60 % 60),
             second = static_cast<unsigned>(secs % 60), fraction = static_cast<unsigned>(rest % 1'000'000);
  if (y > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ", static_cast<long long>(y), m, d, hour,
                  minute, second, fraction);
    return buf;
  }
  // Every transcript item carries one: written by hand, a formatted print
  // costs more than the rest of the item.
  std::string out(27, '\0');
  char* o = out.data();
  auto put = [&o](unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      o[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    o += width;
  };
  put(static_cast<unsigned>(y), 4);
  *o++ = '-';
  put(m, 2);
  *o++ = '-';
  put(d, 2);
  *o++ = 'T';
  put(hour, 2);
  *o++ = ':';
  put(minute, 2);
  *o++ = ':';
  put(second, 2);
  *o++ = '.';
  put(fraction, 6);
  *o = 'Z';
  return out;
}

std::optional<uint64_t> muse_time_parse(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto year = field(s.substr(0, 4)), month = field(s.substr(5, 2)), day = field(s.substr(8, 2));
  auto hour = field(s.substr(11, 2)), minute = field(s.substr(14, 2)), second = field(s.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  uint64_t fraction = 0;
  size_t zone = 19;
  if (s[19] == '.') {
    size_t i = 20;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 6) {
        fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        ++digits;
      }
      ++i;
    }
    for (; digits < 6; ++digits) fraction *= 10;
    zone = i;
  }
  auto z = s.substr(zone);
  if (z != "Z" && z != "+00:00") return std::nullopt;
  const int64_t secs = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
  if (secs < 0) return std::nullopt;
  const uint64_t u = static_cast<uint64_t>(secs);
  if (u > (UINT64_MAX - fraction) / 1'000'000) return std::nullopt;
  return u * 1'000'000 + fraction;
}

}  // namespace quorrin::muse
