/*
 * Picks the process ids of the app's other running instances out of tasklist's CSV text, one per
 * call. The reader holds a view of the text not yet read, and each call cuts lines off its front
 * until one carries a wanted image name and a pid other than its own. The listing must therefore
 * outlive the reader.
 */
#include "plugin/proc/listings.h"

#include <limits>

#include "base/text/ascii.h"
#include "engine/fleet/text.h"

namespace quorrin::proc {

namespace {

// Cuts the first line off rest and returns it without its line end. A last line with no newline
// leaves rest empty, which ends the caller's loop.
std::string_view next_line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<uint32_t> parse_u32_plus(std::string_view s) {
  auto v = fleet::unsigned_decimal(s, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

PeerProcessReader::PeerProcessReader(std::string_view listing, std::vector<std::string> base_names, uint32_t self_pid)
    : rest_(listing), self_(self_pid) {
  for (auto& b : base_names) images_.push_back(text::ascii_lower(b) + ".exe");
}

std::optional<uint32_t> PeerProcessReader::peer_process_next() {
  while (!rest_.empty()) {
    std::string_view line = fleet::trim_unicode_space(next_line(rest_));
    while (line.starts_with('"')) line.remove_prefix(1);
    while (line.ends_with('"')) line.remove_suffix(1);
    // Splits at quote, comma, quote and not at a bare comma, so a value such as "10,000 K" stays
    // in one piece. The outer quotes were removed above, so the image name starts the line.
    size_t sep = line.find("\",\"");
    if (sep == std::string_view::npos) continue;
    std::string_view image = line.substr(0, sep);
    std::string_view rest = line.substr(sep + 3);
    std::string_view pid_text = rest.substr(0, rest.find("\",\""));
    auto pid = parse_u32_plus(pid_text);
    if (!pid) continue;
    std::string lower = text::ascii_lower(image);
    bool ours = false;
    for (const auto& i : images_) ours = ours || lower == i;
    if (!ours || *pid == self_) continue;
    return pid;
  }
  return std::nullopt;
}

}  // namespace quorrin::proc
