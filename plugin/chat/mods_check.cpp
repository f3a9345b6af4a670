/*
 * Tells the page whether the mods in a project's folder came up in a launched agent. On a launch
 * that is not reused, the project is scanned for mods with hooks and a detached thread waits, then
 * writes a `not_loaded` record for each mod that has no status from this launch. A second,
 * long-running task watches the status folder and sends new or changed records to the page, so the
 * two halves meet only in that folder's files. Times are compared in whole seconds, and that
 * comparison separates this launch's reports from older ones.
 */
#include "plugin/chat/mods_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "base/fs/fs.h"
#include "kit/log.h"
#include "base/json/write.h"
#include "plugin/agents/drop_folder.h"
#include "plugin/agents/filters.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/background_loop.h"
#include "plugin/kernel/events.h"
#include "plugin/chat/side_commands.h"
#include "plugin/vuvudazid/folder_watcher.h"
#include "base/text/utf8.h"
#include "base/text/digits.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;

namespace {

// A decimal number of one piece of a date or clock; "+" may lead.
std::optional<int64_t> mods_time_number(std::string_view s) {
  auto v = text::decimal_value(s, INT64_MAX);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Empty pieces are kept, so the count is one more than the separators: "1::2" gives "1", "", "2",
// and an empty text gives one empty piece. The time parser relies on this when it asks for exactly
// three. The pieces point into `s`, which must outlive them.
std::vector<std::string_view> mods_split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// Days from 1970-01-01 to a proleptic Gregorian date; the day is not held to
// its month's length (February 31 is March 3 of a common year).
std::optional<int64_t> mods_days_from_civil(int64_t y, int64_t m, int64_t d) {
  // 2^40 years is about 3.5e19 seconds, beyond int64, so this refuses only what the caller would
  // refuse anyway and keeps the day arithmetic below from overflowing.
  if (y > (int64_t{1} << 40)) return std::nullopt;  // far past any second count
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01: y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: January of
  // year 0 has become y = -1 and must land in era -1, with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A status of the mod that is of this launch or later.
bool mods_fresh(const ModStatus& rec, std::string_view plugin, int64_t launch_s) {
  // A time that does not parse counts as not fresh. A report in the very second of the launch does
  // count, as both sides are whole seconds.
  if (rec.plugin != plugin) return false;
  auto at = mod_status_parse_time(rec.at);
  return at && *at >= launch_s;
}

// Writes the whole text into a new file that nothing else may stand at:
// never through a link, never into a file someone left there.
bool mods_temp_write(const stdfs::path& tmp, std::string_view text) {
  (void)::unlink(tmp.c_str());
  // The unlink clears a leftover, on which O_EXCL would otherwise fail. If something takes the
  // name again in between, the open fails and the write is given up.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes on from where it stopped; a result of zero counts as failure, so the loop
    // cannot spin without progress.
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  // The close stands first in the expression so that the descriptor is closed even after a failed
  // write, and an error reported only at close also fails the whole write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) (void)::unlink(tmp.c_str());
  return ok;
}

}  // namespace

// A folder counts as a mod when it has a regular hooks/hooks.json and a manifest whose "name" is a
// string; that name, not the folder's, identifies it. A missing skills folder gives an empty list,
// and an error midway ends the walk with what was found so far.
std::vector<ProjectMod> mod_status_scan(const stdfs::path& folder) {
  std::vector<ProjectMod> found;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder / ".claude/skills", ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path dir = it->path();
    std::error_code fe;
    // The separate error code keeps a missing hooks file from setting `ec`, which would end the
    // whole walk.
    if (!stdfs::is_regular_file(dir / "hooks/hooks.json", fe)) continue;
    auto text = fs::read_file(dir / ".claude-plugin/plugin.json");
    if (!text) continue;
    boost::system::error_code pe;
    bj::value v = bj::parse(*text, pe);
    if (pe || !v.is_object()) continue;
    const bj::value* name = v.get_object().if_contains("name");
    if (!name || !name->is_string()) continue;
    found.push_back(ProjectMod{std::string(name->get_string()), dir});
  }
  // Directory order is not fixed, so ties on the name are broken by path: of two folders that
  // claim one name, the dedupe below keeps the lowest path on every run.
  std::sort(found.begin(), found.end(), [](const ProjectMod& a, const ProjectMod& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.dir < b.dir;
  });
  found.erase(std::unique(found.begin(), found.end(), [](const ProjectMod& a, const ProjectMod& b) { return a.name == b.name; }),
              found.end());
  return found;
}

// Gives seconds since 1970 in UTC, or nothing for any malformed part; a zone is required.
// "2024-03-01T01:30:00+02:00" is day 19783, so 1709251200 + 5400 - 7200 = 1709249400, which is
// 23:30 UTC the day before.
std::optional<int64_t> mod_status_parse_time(std::string_view text) {
  size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = mods_split(text.substr(0, t), '-');
  std::string_view clock = text.substr(t + 1);
  if (date.size() != 3 || clock.empty()) return std::nullopt;
  auto y = mods_time_number(date[0]), mo = mods_time_number(date[1]), d = mods_time_number(date[2]);
  if (!y || !mo || !d || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  int64_t offset = 0;
  if (clock.back() == 'Z') {
    clock.remove_suffix(1);
  } else {
    // A numeric zone takes six bytes, as in "+02:00"; a shorter clock would make the subtraction
    // below wrap around.
    if (clock.size() <= 5) return std::nullopt;
    std::string_view z = clock.substr(clock.size() - 6);
    for (char c : z)
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return std::nullopt;
    auto hh = mods_time_number(z.substr(1, 2)), mm = mods_time_number(z.substr(4, 2));
    if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
    offset = (z[0] == '-' ? -1 : 1) * (*hh * 3600 + *mm * 60);
    clock.remove_suffix(6);
  }
  auto parts = mods_split(clock, ':');
  if (parts.size() != 3) return std::nullopt;
  // The fraction is cut off unread: "05.123" gives 5.
  std::string_view secs = parts[2].substr(0, parts[2].find('.'));
  auto h = mods_time_number(parts[0]), mi = mods_time_number(parts[1]), s = mods_time_number(secs);
  // Second 60 is let through for a leap second and comes out as the first second of the next
  // minute.
  if (!h || !mi || !s || *h >= 24 || *mi >= 60 || *s >= 61) return std::nullopt;
  auto days = mods_days_from_civil(*y, *mo, *d);
  if (!days) return std::nullopt;
  // The year bound still allows day counts whose seconds exceed int64, so the sum is made in 128
  // bits and refused when it does not fit.
  __int128 total = static_cast<__int128>(*days) * 86400 + *h * 3600 + *mi * 60 + *s - offset;
  if (total > std::numeric_limits<int64_t>::max() || total < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(total);
}

// Writes a UTC time with milliseconds in a form `mod_status_parse_time` reads back; a clock before
// 1970 is written as 1970-01-01.
std::string mod_status_time_text(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  const int64_t secs = ms / 1000;
  const int64_t days = secs / 86400;
  const int64_t rem = secs % 86400;
  // Civil date from the day count.
  const int64_t z = days + 719468;
  // The inverse of `mods_days_from_civil`; days are never negative here, so plain division will
  // do. Day 19783 gives z 739251, era 5, doe 8766, yoe 24, doy 0, mp 0: March 1, 2024.
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60),
                static_cast<long long>(ms % 1000));
  return buf;
}

// A value that is not a number reads as 0, so the check then runs without a wait.
std::chrono::milliseconds mods_check_wait() {
  if (const char* v = std::getenv("QUORRIN_TEST_MODS_CHECK_WAIT_MS")) return std::chrono::milliseconds(std::atoll(v));
  return std::chrono::seconds(20);
}

void mod_status_check_task(const ModsCheck& check, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  // The app is not kept alive during the sleep; if it went away meanwhile, the check ends here.
  // From here on, the lock holds it until the task returns.
  auto st = check.app.lock();
  if (!st) return;
  // Gone, moved to a host, or relaunched elsewhere: that launch's check ends.
  auto folder = mod_status_agent_folder(*st, check.agent_id);
  if (!folder || folder->lexically_normal() != check.folder.lexically_normal()) return;
  const auto dir = mod_status_dir(*st);
  if (!dir || !drop_folder_check(*dir)) return;
  const std::vector<ModStatus> statuses = mod_status_list(*dir, check.agent_id);
  for (const std::string& mod : check.mods) {
    bool reported = std::any_of(statuses.begin(), statuses.end(),
                                [&](const ModStatus& r) { return mods_fresh(r, mod, check.launch_s); });
    if (reported) continue;
    ModStatus rec;
    rec.agent_id = check.agent_id;
    rec.plugin = mod;
    rec.state = ModState::not_loaded;
    rec.at = mod_status_time_text(std::chrono::system_clock::now());
    const std::string name = mod_status_safe_name(check.agent_id) + "." + mod_status_safe_name(mod) + ".json";
    const stdfs::path final_path = *dir / name;
    // The temporary file lies in the same folder because a rename replaces its target in one step
    // only within one file system.
    const stdfs::path tmp = *dir / ("." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(mod.size()) + ".tmp");
    if (!mods_temp_write(tmp, json::to_text(rec))) continue;
    // A report the mod wrote during the wait wins over ours.
    if (auto cur = mod_status_file_scan(*dir, {name}, check.agent_id); cur && mods_fresh(*cur, mod, check.launch_s)) {
      (void)::unlink(tmp.c_str());
      continue;
    }
    // The watcher sees either the old record or the complete new one. Nothing is sent to the page
    // from here: the rename is the change that the watch task picks up.
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) continue;
    kit::warn("mod_status.not_loaded").kv("agent", check.agent_id).kv("plugin", mod);
  }
}

void chat_event_mods_check(const EngineEventContext& ctx, std::string_view agent_id, bool reused) {
  if (reused || !ctx.app) return;
  auto folder = mod_status_agent_folder(*ctx.app, std::string(agent_id));
  if (!folder) return;
  auto mods = mod_status_scan(*folder);
  if (mods.empty()) return;
  ModsCheck check;
  check.app = ctx.app;
  check.agent_id = std::string(agent_id);
  check.folder = *folder;
  for (auto& m : mods) check.mods.push_back(m.name);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  check.launch_s = secs < 0 ? 0 : secs;
  try {
    // Nothing joins this thread, so it owns its data by value; the wait is read before the thread
    // starts.
    std::thread([check = std::move(check), wait = mods_check_wait()] { mod_status_check_task(check, wait); }).detach();
  } catch (const std::system_error&) {
    kit::warn("mod_status.check").kv("agent", agent_id).kv("outcome", "threadSpawn");
  }
}

// The watcher's lost-changes report asks for the folder read whole; any
// other watcher error is only logged.
bool mod_status_watch_event(const vz::WatchResult& r, ModBurst& burst) {
  // The result says whether the event added work to the burst.
  if (!r) {
    if (r.error() == vz::kWatchQueueOverflowed) {
      burst.rescan = true;
      return true;
    }
    kit::warn("mod_status.watch").text(" event_error").kv("err", r.error());
    return false;
  }
  bool added = false;
  for (const auto& p : r->paths) {
    std::string n = p.filename().string();
    if (!mod_status_candidate(n)) continue;
    burst.names.insert(std::move(n));
    added = true;
  }
  return added;
}

// Runs until the channel closes. Files already in the folder at the start are not read until an
// event names them or a rescan lists them.
void mod_status_watch_task(AppState& st) {
  auto slot = std::make_shared<WatchStop>();
  BackgroundPlace place(st.background, [slot] { slot->stop(); });
  if (!place) return;
  auto fail = [](std::string_view err) { kit::warn("mod_status.watch").text(" start_failed").kv("err", err); };
  const auto dir_found = mod_status_dir(st);
  if (!dir_found) return fail("no private folder for mod statuses");
  const stdfs::path dir = *dir_found;
  if (auto ok = drop_folder_prepare(dir); !ok) return fail(ok.error());
  auto watch = vz::folder_watch_start(dir);
  if (!watch) return fail(watch.error());
  slot->set(watch->channel);
  kit::info("mod_status.watch").text(" started").kv("dir", dir.string());
  vz::WatchChannel& rx = *watch->channel;
  // The last text read of each file, by name, so that several events for one unchanged text send
  // it once.
  std::map<std::string, std::string> remembered;
  for (;;) {
    ModBurst burst;
    auto classify = [&](const vz::WatchResult& r) { return mod_status_watch_event(r, burst); };
    vz::WatchResult first;
    if (rx.next(first) == vz::WatchChannel::Next::closed) break;
    if (!classify(first)) continue;
    vz::watch_burst_collect(rx, classify);
    if (st.background.stop.load()) break;
    // Whoever could write the folder could put words in the page's mouth.
    if (auto ok = drop_folder_check(dir); !ok) {
      kit::warn("mod_status.untrusted_dir").kv("err", ok.error());
      continue;
    }
    std::vector<std::string> names(burst.names.begin(), burst.names.end());
    // Events were lost, so the collected names may be incomplete and the folder's listing replaces
    // them. Files no longer listed are forgotten.
    if (burst.rescan) {
      names.clear();
      std::error_code le;
      for (stdfs::directory_iterator it(dir, le), end; !le && it != end; it.increment(le)) {
        std::string n = it->path().filename().string();
        if (mod_status_candidate(n)) names.push_back(std::move(n));
      }
      std::sort(names.begin(), names.end());
      const std::set<std::string> listed(names.begin(), names.end());
      std::erase_if(remembered, [&](const auto& kv) { return !listed.contains(kv.first); });
    }
    std::vector<ModStatus> batch;
    for (const std::string& n : names) {
      auto text = mod_status_file_read(dir / n);
      if (!text) {
        // A deleted file is forgotten, so the same text written again later counts as news.
        if (text.error() == ModFileFault::missing) remembered.erase(n);
        else if (text.error() == ModFileFault::oversize) {
          remembered.erase(n);
          kit::warn("mod_status.oversize").kv("file", n);
        }
        continue;
      }
      if (auto known = remembered.find(n); known != remembered.end() && known->second == *text) continue;
      auto rec = mod_status_record_read(*text);
      // Remembered before the record is judged, so an unreadable text is warned about once and not
      // at every event. The move must come after the parse, which reads the same text.
      remembered[n] = std::move(*text);
      if (!rec) {
        kit::warn("mod_status.unreadable").kv("file", n);
        continue;
      }
      if (rec->state == ModState::error)
        kit::warn("mod_status.error").kv("agent", rec->agent_id).kv("plugin", rec->plugin).kv("event", rec->event.value_or("-"));
      batch.push_back(std::move(*rec));
    }
    std::shared_ptr<vz::AppEvents> events = st.events;
    if (!events) continue;
    for (const ModStatus& rec : batch)
      if (auto sent = events->emit("agents:mod-status", json::to_text(rec)); !sent)
        kit::warn("mod_status.emit_failed").kv("err", sent.error());
  }
  // A channel that closed without a stop means notices have ended while the app still runs; an
  // ordinary shutdown stays silent.
  if (!st.background.stop.load())
    kit::warn("mod_status.watch").text(" channel_closed \u2014 mod notices are off");
  rx.close_receiver();
}

}  // namespace quorrin::agents::chat
