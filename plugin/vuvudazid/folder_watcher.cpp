/*
 * Turns inotify events into WatchEvents on a private thread and carries them through a channel to
 * a loop that reports bursts of changes. Two maps under mu_, one by descriptor and one by path,
 * say which folders are watched and must change together. folder_watch_start ties the channel's
 * sending side to the life of the handler, so the end of the watcher reaches whoever reads the
 * channel. vuvudazid_file_watch is such a reader and keeps its thread until the channel closes or
 * the app stops.
 */
#include "plugin/vuvudazid/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::vuvudazid {

namespace stdfs = std::filesystem;

namespace {

// IN_ONLYDIR is no event: it makes adding a watch on anything but a folder fail.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A move counts as a rename whichever side was seen, so a temporary file renamed onto a watched
// name gives rename, not create.
WatchEvent::Kind kind_of(uint32_t m) {
  if (m & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return WatchEvent::Kind::rename;
  if (m & IN_CREATE) return WatchEvent::Kind::create;
  if (m & (IN_DELETE | IN_DELETE_SELF)) return WatchEvent::Kind::remove;
  if (m & IN_CLOSE_WRITE) return WatchEvent::Kind::close_write;
  if (m & IN_MODIFY) return WatchEvent::Kind::modify;
  return WatchEvent::Kind::other;
}

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::start(Handler handler) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  std::unique_ptr<FolderWatcher> w(new FolderWatcher(fd, wake, std::move(handler)));
  // The thread starts last, when the descriptors and handler_ are in place, because run() uses
  // them without a lock.
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

FolderWatcher::~FolderWatcher() {
  // The write makes poll return in run(). The descriptors are closed after the join, since run()
  // uses them to its end. The handler must not destroy the watcher: the thread would be joining
  // itself.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_);
}

std::expected<void, std::string> FolderWatcher::watch(const stdfs::path& folder) {
  int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
  if (wd < 0) return std::unexpected(folder.string() + ": " + std::strerror(errno));
  std::lock_guard lk(mu_);
  // Watching the same path again yields the same descriptor, so both entries are rewritten with
  // equal values.
  by_wd_[wd] = folder;
  by_path_[folder] = wd;
  return {};
}

void FolderWatcher::unwatch(const stdfs::path& folder) {
  std::lock_guard lk(mu_);
  auto it = by_path_.find(folder);
  if (it == by_path_.end()) return;
  (void)::inotify_rm_watch(fd_, it->second);
  by_wd_.erase(it->second);
  by_path_.erase(it);
}

bool FolderWatcher::watching(const stdfs::path& folder) {
  std::lock_guard lk(mu_);
  return by_path_.contains(folder);
}

void FolderWatcher::run() {
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      handler_(std::unexpected(std::string("poll: ") + std::strerror(errno)));
      handler_ = nullptr;  // the sending side ends with the reading
      return;
    }
    // Tested before the inotify descriptor is read, so events still queued at shutdown are
    // dropped.
    if (fds[1].revents) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    for (char* at = buf; at < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(at);
      // Records vary in length: ev->len counts the name with its zero padding, and is 0 when the
      // event concerns the folder itself.
      at += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        handler_(std::unexpected(std::string(kWatchQueueOverflowed)));
        continue;
      }
      // The kernel sends this when a watch ends. After unwatch() the entry is already gone and
      // nothing is found; after the folder's deletion this is where both maps forget it and
      // watching() turns false.
      if (ev->mask & IN_IGNORED) {
        std::lock_guard lk(mu_);
        if (auto it = by_wd_.find(ev->wd); it != by_wd_.end()) {
          by_path_.erase(it->second);
          by_wd_.erase(it);
        }
        continue;
      }
      stdfs::path folder;
      {
        // The path is copied out so that mu_ is free when the handler runs; a handler may then
        // call watch() or unwatch() without deadlock.
        std::lock_guard lk(mu_);
        auto it = by_wd_.find(ev->wd);
        if (it == by_wd_.end()) continue;
        folder = it->second;
      }
      WatchEvent e;
      e.kind = kind_of(ev->mask);
      e.paths.push_back(ev->len > 0 ? folder / ev->name : folder);
      handler_(std::move(e));
    }
  }
}

namespace {

// Held by the watcher's handler: when the handler goes (the watcher is
// dropped or its reading ended), the channel learns no more will come.
struct SenderToken {
  explicit SenderToken(std::shared_ptr<WatchChannel> c) : channel(std::move(c)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { channel->close_sender(); }
  std::shared_ptr<WatchChannel> channel;
};

}  // namespace

std::expected<FolderWatch, std::string> folder_watch_start(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  auto channel = std::make_shared<WatchChannel>();
  auto token = std::make_shared<SenderToken>(channel);
  // The handler's copy of the token is the one that lasts, as the local one goes at return. It
  // holds the channel alive too, so closing the sender never touches a dead channel.
  auto watcher = FolderWatcher::start([token](WatchResult r) { watch_event_forward(*token->channel, std::move(r)); });
  if (!watcher) return std::unexpected(watcher.error());
  if (auto w = (*watcher)->watch(folder); !w) return std::unexpected(w.error());
  return FolderWatch{std::move(channel), std::move(*watcher)};
}

void vuvudazid_file_watch(const FileWatchRun& run) {
  auto fail = [](std::string_view err) { log::warn("vuvudazid.watch").text(" start_failed").kv("err", err); };
  if (!run.folders) return fail("no app folders");
  auto dir = run.folders->private_dir("agents");
  if (!dir) return fail(dir.error().chain());
  const stdfs::path doc = *dir / std::string(kDocumentFile);
  const std::string name = doc.filename().native();
  if (name.empty() || !valid_utf8(name)) return fail("vuvudazid path has no file name");
  if (!doc.has_parent_path()) return fail("vuvudazid path has no parent dir");
  auto watch = folder_watch_start(doc.parent_path());
  if (!watch) return fail(watch.error());
  log::info("vuvudazid.watch").text(" started").kv("dir", doc.parent_path().string()).kv("file", name);
  if (run.started) run.started(watch->channel);
  WatchChannel& rx = *watch->channel;
  WatchFlags flags;
  auto classify = [&](const WatchResult& r) { return vuvudazid_watch_classify(r, name, flags); };
  for (;;) {
    // classify captures flags by reference, so the reset keeps one burst's flags out of the next,
    // and the results gathered by watch_burst_collect land in the same flags as the first one.
    flags = {};
    WatchResult r;
    if (rx.next(r) == WatchChannel::Next::closed) break;
    if (!classify(r)) continue;
    watch_burst_collect(rx, classify, run.burst);
    // Asked again after the burst, because a teardown may have begun while it was being collected;
    // the burst is then not handled.
    if (run.stopping && run.stopping()) break;
    run.handle(flags);
  }
  if (!run.stopping || !run.stopping())
    log::warn("vuvudazid.watch").text(" channel_closed \u2014 live reload is off");
  rx.close_receiver();
}

}  // namespace quorrin::vuvudazid
