/*
 * Turns lines of JSON into drag-and-drop payloads and feeds them to a sink from a polling thread.
 * Each round the watcher renames its file aside, checks and reads it, deletes it, and passes each
 * line through drag_drop_parse; good events go to the sink and bad lines to the log. The mutex
 * guards only the stop flag, so the sink runs without it.
 */
#include "platform/shell/drag_drop.h"

#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "base/fs/fs.h"
#include "base/log/log.h"

namespace quorrin::platform::shell {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

std::expected<bj::object, std::string> drag_drop_parse(std::string_view line) {
  boost::system::error_code ec;
  bj::value v = bj::parse(line, ec);
  if (ec) return std::unexpected(std::string("not JSON"));
  const auto* o = v.if_object();
  if (!o) return std::unexpected(std::string("not an object"));
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string()) return std::unexpected(std::string("no type"));
  const std::string_view t = type->as_string();
  if (t != "enter" && t != "over" && t != "drop" && t != "leave") return std::unexpected(std::string("unknown type"));
  bj::array paths;
  // A null list counts as a missing one, and both give an empty list.
  if (const auto* p = o->if_contains("paths"); p && !p->is_null()) {
    const auto* a = p->if_array();
    if (!a) return std::unexpected(std::string("paths is not a list"));
    // Counted before empty paths are left out, so those use up the limit too.
    if (a->size() > kDragDropMaxPaths) return std::unexpected(std::string("too many paths"));
    for (const auto& e : *a) {
      // A path with a NUL cannot name a file; an empty one names none and
      // is left out.
      if (!e.is_string() || std::string_view(e.as_string()).find('\0') != std::string_view::npos)
        return std::unexpected(std::string("a path is not a file name"));
      if (!e.as_string().empty()) paths.push_back(e);
    }
  }
  // Cleared only after the checks, so a "leave" with a malformed list is still refused.
  if (t == "leave") paths.clear();
  double x = 0, y = 0;
  if (const auto* pos = o->if_contains("position"); pos && !pos->is_null()) {
    const auto* po = pos->if_object();
    // Fails for a position that is no object (po is null), for a missing or non-number coordinate,
    // and for a value that is not finite. Integers are widened, so 10 becomes 10.0.
    const auto num = [&](const char* k, double& out) {
      const auto* n = po ? po->if_contains(k) : nullptr;
      if (!n || !n->is_number()) return false;
      out = n->to_number<double>();
      return std::isfinite(out);
    };
    if (!num("x", x) || !num("y", y)) return std::unexpected(std::string("position is not {x, y}"));
  }
  // Built afresh rather than passed through, so other keys in the line do not reach the page.
  return bj::object{{"type", t}, {"paths", std::move(paths)}, {"position", bj::object{{"x", x}, {"y", y}}}};
}

DropHookWatcher::DropHookWatcher(stdfs::path file, Sink sink, std::chrono::milliseconds every)
    : file_(std::move(file)), sink_(std::move(sink)), every_(every) {
  // Started in the body, once all the members run() uses have been initialised.
  thread_ = std::thread([this] { run(); });
}

DropHookWatcher::~DropHookWatcher() {
  {
    // Set under the lock so the change cannot fall between run()'s test of the flag and its sleep,
    // where the wake-up would be missed.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for a round in progress, sink calls included, so the sink must not destroy the watcher
  // itself.
  thread_.join();
}

void DropHookWatcher::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Unlocked for the round, so the destructor can set the flag while a slow sink is running.
    lk.unlock();
    take();
    lk.lock();
    cv_.wait_for(lk, every_, [this] { return stop_; });
  }
}

void DropHookWatcher::take() {
  // Taken by a rename, so a line written meanwhile lands in a new file and
  // is read on the next round rather than lost.
  stdfs::path taken = file_;
  taken += ".taken";
  std::error_code ec;
  stdfs::rename(file_, taken, ec);
  // Usually there is just no file yet; the next round tries again.
  if (ec) return;
  // Only a plain file of this user's, and of a sane size: the hook's folder
  // may be one others can write to.
  struct stat sb {};
  const bool ours = ::lstat(taken.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == ::geteuid() &&
                    sb.st_size <= static_cast<off_t>(kDropHookMaxBytes);
  auto text = ours ? fs::read_file(taken) : std::expected<std::string, std::error_code>(std::unexpected(std::error_code()));
  // Removed whether it was accepted or not. For a link this removes the link and not its target.
  stdfs::remove(taken, ec);
  if (!ours) log::warn("shell.drop_hook_file_refused").kv("path", taken.string());
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a newline nl is npos, and substr then takes all that is left, so an unfinished last
    // line still counts.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto ev = drag_drop_parse(line);
    if (!ev) {
      log::warn("shell.drop_hook_line_skipped").kv("err", ev.error());
      continue;
    }
    sink_(std::move(*ev));
  }
}

}  // namespace quorrin::platform::shell
