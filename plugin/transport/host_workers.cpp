#include "plugin/transport/host_workers.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text/shown.h"
#include "plugin/transport/exec.h"

namespace quorrin::transport {

HostWorkers::~HostWorkers() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return workers_ == 0; });
}

size_t HostWorkers::busy_hosts() const {
  std::lock_guard lk(mu_);
  return queues_.size();
}

void HostWorkers::submit(std::string host, std::function<void()> job) {
  std::lock_guard lk(mu_);
  Queue& q = queues_[host];
  q.jobs.push_back(std::move(job));
  if (q.running) return;
  q.running = true;
  ++workers_;
  // One worker per host while its queue has work: a host that hangs
  // keeps only its own worker.
  std::thread([this, host = std::move(host)] { drain(host); }).detach();
}

void HostWorkers::drain(std::string host) {
  std::unique_lock lk(mu_);
  while (true) {
    Queue& q = queues_[host];
    if (q.jobs.empty()) {
      queues_.erase(host);
      break;
    }
    auto job = std::move(q.jobs.front());
    q.jobs.pop_front();
    lk.unlock();
    job();  // a packaged task: what it throws is kept in its future
    lk.lock();
  }
  --workers_;
  // Notified under the lock: the destructor may free this object as soon
  // as it sees no workers.
  idle_.notify_all();
}

bool SigninChannel::send(SigninUrl v) {
  std::lock_guard lk(mu_);
  if (receiver_gone_) return false;
  value_ = std::move(v);
  cv_.notify_all();
  return true;
}

std::optional<SigninUrl> SigninChannel::recv_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return value_.has_value() || sender_gone_; });
  if (!value_) return std::nullopt;
  return std::exchange(value_, std::nullopt);
}

void SigninChannel::sender_gone() {
  std::lock_guard lk(mu_);
  sender_gone_ = true;
  cv_.notify_all();
}

void SigninChannel::receiver_gone() {
  std::lock_guard lk(mu_);
  receiver_gone_ = true;
  value_.reset();
}

namespace {

constexpr size_t kUrlPrefixTail = 7;  // "https:/"
constexpr size_t kUrlMax = 16384;

bool url_end(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }

}  // namespace

namespace {

// Whether the line that holds text[at] reports a failure before it, as in
// "Error logging in: error sending request for url (https://...)" or
// "Login failed: ... https://...": that address is the one that failed or
// a page about it, not a page to sign in at.
bool signin_url_on_error_line(std::string_view text, size_t at) {
  size_t start = at == 0 ? std::string_view::npos : text.find_last_of("\r\n", at - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string before(text.substr(start, at - start));
  for (char& c : before) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Not any "failed": "Failed to open the browser, visit https://..." is
  // the sign-in page itself.
  return before.find("error") != std::string::npos || before.find("login failed") != std::string::npos;
}

}  // namespace

std::optional<std::pair<size_t, size_t>> signin_url_find(std::string_view text, bool ended) {
  for (size_t at = text.find("https://"); at != std::string_view::npos; at = text.find("https://", at + 1)) {
    size_t end = at;
    while (end < text.size() && !url_end(text[end])) ++end;
    // A URL that reaches the end of what was read may go on in the next read.
    if (end == text.size() && !ended) return std::nullopt;
    if (signin_url_on_error_line(text, at)) continue;
    if (end - at <= 8) return std::nullopt;
    return std::pair{at, end - at};
  }
  return std::nullopt;
}

std::optional<std::string> signin_url_shown(std::string_view output, bool ended) {
  const std::string shown = text::terminal_escapes_strip(output);
  auto u = signin_url_find(shown, ended);
  if (!u) return std::nullopt;
  return shown.substr(u->first, u->second);
}

SigninUrl host_signin_url_extract(int fd) {
  std::string text;
  char buf[4096];
  size_t at = std::string::npos;
  while (true) {
    if (at != std::string::npos) {
      std::string_view rest = std::string_view(text).substr(at);
      if (auto u = signin_url_find(rest, false)) return std::string(rest.substr(u->first, u->second));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A pseudo-terminal whose program ended reads as EIO. The URL is whole
    // only once something follows it or the output ends: a pause in the
    // middle of it is no end.
    if (n == 0 || (n < 0 && errno == EIO)) {
      if (at != std::string::npos) {
        if (auto u = signin_url_find(std::string_view(text).substr(at), true)) return text.substr(at + u->first, u->second);
      }
      return std::unexpected(std::string("no sign-in URL from the host's Claude"));
    }
    if (n < 0) return std::unexpected("reading login PTY: " + std::string(std::strerror(errno)));
    text.append(buf, static_cast<size_t>(n));
    if (at == std::string::npos) {
      at = text.find("https://");
      // Output before the URL is not kept: only a tail that may hold the
      // start of "https://", so a terminal that never prints one costs no
      // memory however long it talks.
      if (at == std::string::npos && text.size() > kUrlPrefixTail) text.erase(0, text.size() - kUrlPrefixTail);
    } else if (text.size() - at > kUrlMax) {
      return std::unexpected(std::string("sign-in URL too long"));
    }
  }
}

void signin_url_reader(std::shared_ptr<SigninChannel> tx, int fd) {
  SigninUrl answer = host_signin_url_extract(fd);
  ::close(fd);
  (void)tx->send(std::move(answer));  // the sign-in may have stopped waiting
  tx->sender_gone();
}

std::future<std::expected<void, std::string>> remote_paste_write_task(HostWorkers& workers, std::string host,
                                                                      HostTransport t, std::string clone_root,
                                                                      std::string name, std::string content) {
  return workers.run(std::move(host), [t = std::move(t), clone_root = std::move(clone_root), name = std::move(name),
                                       content = std::move(content)]() mutable {
    auto r = transport_write_file_under(t, clone_root, {".git", "quorrin-pasted-images"}, name, content);
    std::string().swap(content);
    return r;
  });
}

std::expected<void, std::string> remote_paste_await(std::future<std::expected<void, std::string>> task) {
  try {
    return task.get();
  } catch (const std::exception& e) {
    return std::unexpected("remote paste upload task failed to join: " + std::string(e.what()));
  }
}

}  // namespace quorrin::transport
