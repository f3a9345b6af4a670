/*
 * Turns the text a CLI prints into a comparable version, and the readings of several devices into
 * one target and a row for each device. Output is split into words, each word goes through the
 * strict parser, and one ordering decides both the newest reading and whether a device is behind,
 * ahead or current. Versions that compare equal are also written alike. No state is shared; the
 * target has to be chosen before rows are built against it.
 */
#include "plugin/cli_converge/versions.h"
#include "base/text/digits.h"

#include <algorithm>

namespace quorrin::cli_converge {

namespace {

std::optional<uint32_t> version_number_of(std::string_view s) {
  auto n = text::digits_value(s, UINT32_MAX);
  if (!n) return std::nullopt;
  // The cast can't drop bits: digits_value was given UINT32_MAX as its limit, so 4294967296 has
  // already ended in nullopt.
  return static_cast<uint32_t>(*n);
}

// Written as ASCII ranges, so the locale plays no part. The dash is left out, which is why
// "1.2.3-rc-1" is refused: its label would be "rc-1".
bool version_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// ASCII white space and the common Unicode spaces a version line may carry.
size_t version_space_at(std::string_view s, size_t i) {
  // Unsigned, because where plain char is signed the byte 0xC2 would be negative and never match
  // the tests below.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xA0 ||
                                        static_cast<unsigned char>(s[i + 1]) == 0x85))
    return 2;
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
    // U+2000 to U+200A, the separators U+2028 and U+2029, and U+202F, each three bytes in UTF-8.
    if (b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0x81 && d == 0x9F) return 3;
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80)
    return 3;
  return 0;
}

// The words are views into the caller's text and last only as long as it does. Runs of spaces give
// no empty words.
std::vector<std::string_view> version_words_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in = false;
  while (i < line.size()) {
    if (size_t n = version_space_at(line, i)) {
      if (in) out.push_back(line.substr(start, i - start));
      in = false;
      i += n;
    } else {
      if (!in) start = i;
      in = true;
      // Going byte by byte can't find a space inside another character of valid UTF-8, since the
      // lead bytes tested for never occur as continuation bytes.
      ++i;
    }
  }
  if (in) out.push_back(line.substr(start));
  return out;
}

}  // namespace

std::optional<CliVersion> cli_version_parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  CliVersion v;
  std::string_view nums = text;
  // The label is cut off before dots are counted, so "1.2.3-rc.1" leaves "1.2.3" with its two
  // dots.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view label = text.substr(dash + 1);
    if (label.empty() || !std::all_of(label.begin(), label.end(), version_label_char)) return std::nullopt;
    v.label = std::string(label);
    nums = text.substr(0, dash);
  }
  size_t a = nums.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = nums.find('.', a + 1);
  // Exactly two dots may remain. Empty parts, as in "1..3", get past this test and fail in
  // version_number_of.
  if (b == std::string_view::npos || nums.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  auto x = version_number_of(nums.substr(0, a)), y = version_number_of(nums.substr(a + 1, b - a - 1)), z = version_number_of(nums.substr(b + 1));
  if (!x || !y || !z) return std::nullopt;
  v.major = *x;
  v.minor = *y;
  v.patch = *z;
  return v;
}

std::optional<CliVersion> cli_version_find_in_output(std::string_view text) {
  size_t at = 0;
  // After a final newline `at` equals the size; substr still allows that and gives an empty last
  // line.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    auto words = version_words_of(line);
    if (!words.empty()) {
      for (auto w : words)
        if (auto v = cli_version_parse(w)) return v;
      return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

// Built from the parsed numbers, so leading zeros are gone: "007.1.2" comes back as "7.1.2".
std::string cli_version_text(const CliVersion& v) {
  std::string t = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (v.label) t += "-" + *v.label;
  return t;
}

int cli_version_compare(const CliVersion& a, const CliVersion& b) {
  auto three = [](const CliVersion& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (three(a) != three(b)) return three(a) < three(b) ? -1 : 1;
  if (a.label == b.label) return 0;
  if (!a.label) return 1;
  if (!b.label) return -1;
  // Plain byte order, not numeric: "rc.10" sorts before "rc.9" because '1' is less than '9'.
  int c = a.label->compare(*b.label);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string cli_presence_text(const CliPresence& p) {
  if (const auto* v = std::get_if<CliVersion>(&p)) return cli_version_text(*v);
  return std::holds_alternative<NotInstalled>(p) ? "notInstalled" : "unreachable";
}

std::string_view cli_device_state_word(CliDeviceState s) {
  switch (s) {
    case CliDeviceState::current: return "current";
    case CliDeviceState::behind: return "behind";
    case CliDeviceState::ahead: return "ahead";
    case CliDeviceState::updating: return "updating";
    case CliDeviceState::failed: return "failed";
    case CliDeviceState::notInstalled: return "notInstalled";
    case CliDeviceState::unreachable: return "unreachable";
  }
  return "unreachable";
}

std::optional<CliTarget> cli_version_newest(const std::optional<CliVersion>& latest,
                                            const std::vector<CliPresence>& readings) {
  // A known latest version wins even over a newer device, whose row then reads ahead.
  if (latest) return CliTarget{*latest, false};
  std::optional<CliVersion> best;
  for (const auto& r : readings)
    if (const auto* v = std::get_if<CliVersion>(&r))
      if (!best || cli_version_compare(*v, *best) >= 0) best = *v;
  if (!best) return std::nullopt;
  return CliTarget{*best, true};
}

CliDeviceEntry cli_version_entry_build(const CliDevice& device, const CliPresence& reading,
                                       const std::optional<CliVersion>& target) {
  CliDeviceEntry e;
  e.id = device.name();
  e.label = device.host_id ? device.label : std::string("This PC");
  if (std::holds_alternative<NotInstalled>(reading)) {
    e.state = CliDeviceState::notInstalled;
  } else if (std::holds_alternative<Unreachable>(reading)) {
    e.state = CliDeviceState::unreachable;
  } else {
    const auto& v = std::get<CliVersion>(reading);
    e.version = cli_version_text(v);
    // With no target there is nothing to differ from, so an installed version counts as current.
    int c = target ? cli_version_compare(v, *target) : 0;
    e.state = c < 0 ? CliDeviceState::behind : (c > 0 ? CliDeviceState::ahead : CliDeviceState::current);
  }
  return e;
}

}  // namespace quorrin::cli_converge
