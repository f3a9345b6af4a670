#include "plugin/transport/host_workers.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text/space.h"
#include "base/text/utf8.h"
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

namespace {

// Whether the character at text[i] ends a URL: a control character (C0,
// DEL, C1) or Unicode white space.
bool url_end(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return true;
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto n = static_cast<unsigned char>(text[i + 1]);
    if (n >= 0x80 && n <= 0x9f) return true;
  }
  return text::unicode_space_len(text, i) > 0;
}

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
    while (end < text.size() && !url_end(text, end)) ++end;
    // A URL that reaches the end of what was read may go on in the next
    // read: taken then, it would be cut.
    if (end == text.size() && !ended) return std::nullopt;
    if (signin_url_on_error_line(text, at)) continue;
    if (end - at <= 8) return std::nullopt;
    return std::pair{at, end - at};
  }
  return std::nullopt;
}

std::optional<std::string> signin_url_of(std::string_view output, bool ended) {
  const std::string decoded = text::utf8_lossy(output);
  auto u = signin_url_find(decoded, ended);
  if (!u) return std::nullopt;
  return decoded.substr(u->first, u->second);
}

std::expected<SigninUrlFound, std::string> host_signin_url_extract(const std::function<ssize_t(char*, size_t)>& read) {
  const std::string none = "no sign-in URL from the host's Claude";
  std::string output;
  char buf[4096];
  while (true) {
    ssize_t n = read(buf, sizeof buf);
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    // A pseudo-terminal whose program ended reads as EIO.
    const bool ended = n == 0 || (n < 0 && err == EIO);
    if (n < 0 && !ended) return std::unexpected("reading login PTY: " + std::string(std::strerror(err)));
    if (n > 0) output.append(buf, static_cast<size_t>(n));
    if (auto url = signin_url_of(output, ended)) return SigninUrlFound{std::move(*url), std::move(output)};
    if (ended || output.size() > kSigninUrlScanCap) return std::unexpected(none);
  }
}

std::future<std::expected<void, std::string>> remote_paste_write_task(HostWorkers& workers, std::string host,
                                                                      HostTransport t, std::string path,
                                                                      std::string content) {
  return workers.run(std::move(host), [t = std::move(t), path = std::move(path), content = std::move(content)]() mutable {
    auto r = transport_write_file(t, path, content, FileMode::plain);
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
