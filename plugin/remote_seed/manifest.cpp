/*
 * Writes, prints back, parses and collects the list of files with their sizes and times that
 * decides what a copy has to send. A map built from local files becomes text with one line per
 * file; later a shell fragment prints the stored text between marker lines, and the parser turns
 * that section back into the same kind of map, so the two can be compared entry by entry.
 */
#include "plugin/remote_seed/manifest.h"
#include "base/text/digits.h"

#include <sys/stat.h>

#include <charconv>

namespace quorrin::remote_seed {

namespace {

// The print script below spells these markers out as literals, so both places have to change
// together.
constexpr std::string_view kBegin = "QUORRIN_MANIFEST_BEGIN";
constexpr std::string_view kEnd = "QUORRIN_MANIFEST_END";
constexpr std::string_view kAbsent = "QUORRIN_MANIFEST_ABSENT";

bool manifest_all_digits(std::string_view s) { return text::all_digits(s); }

bool manifest_size_read(std::string_view s, uint64_t& out) {
  // std::from_chars takes no plus sign, so it is removed first. A number beyond 64 bits makes
  // from_chars report an error, and the line is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!manifest_all_digits(s)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Reads the sign and the magnitude apart, so that the whole int64_t range fits, including the
// lowest value.
bool manifest_mtime_read(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!manifest_all_digits(s)) return false;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > kMax + 1) return false;
    // The lowest value's magnitude, 9223372036854775808, is one above INT64_MAX and cannot be
    // negated as an int64_t, so it is assigned directly.
    out = mag == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMax) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

}  // namespace

std::string seed_manifest_text(const SeedManifest& m) {
  std::string out;
  for (const auto& [rel, v] : m) {
    out += std::to_string(v.first);
    out.push_back('\t');
    out += std::to_string(v.second);
    out.push_back('\t');
    // The path comes last because it may hold tabs: the parser cuts at the first two only.
    out += rel;
    out.push_back('\n');
  }
  return out;
}

RemoteManifest remote_manifest_parse(std::string_view output) {
  RemoteManifest r;
  bool inside = false, malformed = false;
  size_t offset = 0;
  while (offset < output.size()) {
    auto nl = output.find('\n', offset);
    const size_t end = nl == std::string_view::npos ? output.size() : nl + 1;
    auto line = output.substr(offset, (nl == std::string_view::npos ? output.size() : nl) - offset);
    offset = end;
    if (!inside) {
      if (line == kBegin) inside = true;
      else if (line == kAbsent) return RemoteManifest{RemoteManifest::Kind::Absent, {}, offset};
      continue;
    }
    // The script prints a line break before the end marker, so the marker starts its own line even
    // when the file lacks a final one. Otherwise that break shows up here as an empty line.
    if (line.empty()) continue;
    if (line == kEnd) {
      // One bad line voids the whole manifest, but reading goes on to the end marker so that
      // consumed still covers the section. The script's UNREADABLE line has no tabs and ends up
      // here too.
      if (malformed) return RemoteManifest{RemoteManifest::Kind::Unparsed, {}, offset};
      r.kind = RemoteManifest::Kind::Present;
      r.consumed = offset;
      return r;
    }
    auto t1 = line.find('\t');
    auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    uint64_t size = 0;
    int64_t mtime = 0;
    if (t2 == std::string_view::npos || !manifest_size_read(line.substr(0, t1), size) ||
        !manifest_mtime_read(line.substr(t1 + 1, t2 - t1 - 1), mtime) || t2 + 1 >= line.size()) {
      malformed = true;
      continue;
    }
    r.manifest[std::string(line.substr(t2 + 1))] = {size, mtime};
  }
  // Without an end marker a section that was begun is Unparsed, even if its lines were good; with
  // no begin marker it counts as Absent.
  return RemoteManifest{inside ? RemoteManifest::Kind::Unparsed : RemoteManifest::Kind::Absent, {}, 0};
}

std::string seed_manifest_print_script() {
  return "QUORRIN_M=\"$BASE/.git/quorrin-seed-manifest\"\n"
         "if [ -e \"$QUORRIN_M\" ]; then\n"
         "  printf '%s\\n' QUORRIN_MANIFEST_BEGIN\n"
         "  cat \"$QUORRIN_M\" 2>/dev/null || printf '%s\\n' QUORRIN_MANIFEST_UNREADABLE\n"
         "  printf '\\n%s\\n' QUORRIN_MANIFEST_END\n"
         "else\n"
         "  printf '%s\\n' QUORRIN_MANIFEST_ABSENT\n"
         "fi\n";
}

SeedManifest seed_manifest_local(const std::vector<ManifestSource>& sources) {
  SeedManifest m;
  for (const auto& s : sources)
    for (const auto& rel : s.relpaths) {
      if (rel.empty() || rel.find('\n') != std::string::npos || rel.find('\r') != std::string::npos) continue;
      struct stat st {};
      if (::stat((s.root / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A time before 1970 is stored as 0, as every writer of the file does.
      const int64_t secs = st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec);
      // When two sources hold the same relative path, emplace keeps the first one's entry.
      m.emplace(rel, std::pair<uint64_t, int64_t>{static_cast<uint64_t>(st.st_size), secs});
    }
  return m;
}

}  // namespace quorrin::remote_seed
