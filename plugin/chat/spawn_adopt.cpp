/*
 * Recovers the model and effort a recorded session last ran with, so a resumed session can go on
 * with them. transcript_settings_read scans the end of a transcript, one JSON object per line, and
 * keeps the latest value of each setting. chat_settings_adoption takes such a result, touches no
 * file itself, and either refuses or returns a model alias with an effort word. A transcript that
 * was read but held no settings gives an engaged result with unset members, which the adoption
 * step then refuses.
 */
#include "plugin/chat/spawn_adopt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <array>
#include <cerrno>

#include "base/text/utf8.h"
#include "plugin/vuvudazid/rules.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;

namespace {

// Bounds the memory and time spent on a long transcript; a setting recorded only before this tail
// is not seen.
constexpr off_t kSettingsTail = 1 << 20;

// A missing member and one that is not a string both give none, so a line with "effort":null
// leaves the earlier effort standing. The text is copied because the parsed line is gone after its
// loop turn.
std::optional<std::string> adopt_string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::string_view effort_word(vuvudazid::Effort e) {
  switch (e) {
    case vuvudazid::Effort::Default: return "default";
    case vuvudazid::Effort::Low: return "low";
    case vuvudazid::Effort::Medium: return "medium";
    case vuvudazid::Effort::High: return "high";
    case vuvudazid::Effort::Xhigh: return "xhigh";
    case vuvudazid::Effort::Max: return "max";
    case vuvudazid::Effort::Unknown: break;
  }
  return "unknown";
}

}  // namespace

std::optional<TranscriptSettings> transcript_settings_read(const std::filesystem::path& transcript) {
  int fd = ::open(transcript.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat s{};
  if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // A 3 MiB file is read from offset 2097152; one of exactly 1 MiB or less is read from 0. The
  // size is taken once, so lines appended during the read are left out.
  const off_t from = s.st_size > kSettingsTail ? s.st_size - kSettingsTail : 0;
  std::string buf(static_cast<size_t>(s.st_size - from), '\0');
  size_t got = 0;
  bool failed = false;
  // pread may return fewer bytes than asked, so it is repeated from where it stopped. A return of
  // 0 means the file shrank; what was read so far is still used.
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  // Drops the zero fill behind the last byte read, which would otherwise be parsed as text.
  buf.resize(got);
  std::string_view text = buf;
  // A tail that starts mid-line starts after that line.
  if (from > 0) {
    size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  TranscriptSettings out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() != '{') continue;
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    // A line still being written fails to parse here and is passed over without losing the earlier
    // ones.
    if (ec || !v.is_object()) continue;
    const bj::object& o = v.get_object();
    // Each setting is tracked by itself: the effort may come from one line and the model from a
    // later one.
    if (auto ep = adopt_string_member(o, "entrypoint")) out.entrypoint = std::move(ep);
    if (auto ef = adopt_string_member(o, "effort")) out.effort = std::move(ef);
    // The type is looked up with contains first because at throws on a missing key.
    if (const bj::value* m = o.if_contains("message"); m && m->is_object() && o.contains("type") &&
                                                       o.at("type") == "assistant")
      if (auto model = adopt_string_member(m->get_object(), "model")) out.model = std::move(model);
  }
  return out;
}

std::optional<SettingsAdoption> chat_settings_adoption(bool borrowed, bool model_chosen,
                                                      const std::optional<TranscriptSettings>& recorded,
                                                      std::string_view stored_effort) {
  // An unset entrypoint compares unequal to "cli", so a transcript that never named one is refused
  // too.
  if (!borrowed || model_chosen || !recorded || recorded->entrypoint != "cli" || !recorded->model)
    return std::nullopt;
  // The transcript names the full model id; the family is the alias.
  static constexpr std::array<std::string_view, 3> kFamilies{"fable", "opus", "sonnet"};
  std::optional<std::string_view> family;
  for (auto f : kFamilies)
    if (recorded->model->find(f) != std::string::npos) {
      family = f;
      break;
    }
  if (!family) return std::nullopt;
  vuvudazid::Effort effort = vuvudazid::vuvudazid_parse_effort(stored_effort);
  if (recorded->effort) {
    vuvudazid::Effort e = vuvudazid::vuvudazid_parse_effort(*recorded->effort);
    // With "low" stored, a recorded "high" gives "high", while a recorded word that parses to
    // Unknown leaves "low".
    if (e != vuvudazid::Effort::Default && e != vuvudazid::Effort::Unknown) effort = e;
  }
  return SettingsAdoption{std::string(*family), std::string(effort_word(effort))};
}

}  // namespace quorrin::agents::chat
