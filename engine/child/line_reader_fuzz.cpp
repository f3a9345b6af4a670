// Feeds arbitrary bytes to a child's line framer, cut into reads of a size
// the input chooses, with a line cap it chooses too. The lines must be what
// splitting the whole input at LF gives (a CR before the LF, or at the very
// end, dropped), each one UTF-8, and each record over the cap reported as
// Oversize with its head kept.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/utf8.h"
#include "engine/child/line_reader.h"

namespace {

using namespace quorrin;
using child::LineKind;
using child::LineResult;

constexpr uint64_t kCaps[] = {0, 1, 2, 7, 64, 8192, 65537, 1u << 20};

// The reference rule, written plainly: every record up to LF, one CR
// before it dropped, and the last record without an LF when not empty.
std::vector<std::string> split(std::string_view in) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t lf = in.find('\n', start);
    std::string_view rec = in.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    const bool last = lf == std::string_view::npos;
    if (last && rec.empty()) return out;
    if (!rec.empty() && rec.back() == '\r') rec.remove_suffix(1);
    out.emplace_back(rec);
    if (last) return out;
    start = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t cap = kCaps[data[0] % std::size(kCaps)];
  const size_t piece = 1 + data[1] % 97;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  child::LineFramer framer(cap);
  std::vector<LineResult> got;
  size_t at = 0;
  for (;;) {
    framer.begin();
    std::optional<LineResult> out;
    // One read buffer's worth at a time, as the reader hands them over.
    while (!out && at < in.size()) {
      size_t n = framer.feed(in.substr(at, piece), out);
      if (n == 0 || n > piece) std::abort();
      at += n;
    }
    if (!out) {
      LineResult last = framer.end_of_input();
      if (last.kind != LineKind::End) got.push_back(std::move(last));
      break;
    }
    if (out->kind == LineKind::Oversize) {
      auto head = framer.truncated_prefix(SIZE_MAX);
      if (!head || head->size() != cap || out->len <= cap) std::abort();
    }
    got.push_back(std::move(*out));
  }

  std::vector<std::string> want = split(in);
  if (got.size() != want.size()) std::abort();
  for (size_t i = 0; i < got.size(); ++i) {
    if ((got[i].kind == LineKind::Oversize) != (want[i].size() > cap)) std::abort();
    if (got[i].kind == LineKind::Line && (got[i].text != text::utf8_lossy(want[i]) || !text::utf8_valid(got[i].text)))
      std::abort();
  }
  return 0;
}
