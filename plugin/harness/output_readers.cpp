#include "plugin/harness/output_readers.h"

#include <unistd.h>

#include <cerrno>

#include "base/text/utf8.h"
#include "plugin/transport/exec.h"

namespace quorrin::harness {

void pipe_lines_forward(int fd, std::shared_ptr<LineChannel> ch, size_t cap) {
  auto finish = [&](bool overflow) {
    if (fd >= 0) ::close(fd);
    std::lock_guard lk(ch->mu);
    ch->ended = true;
    ch->overflow = overflow;
    ch->cv.notify_all();
  };
  if (fd < 0) return finish(false);
  std::string partial;
  size_t kept = 0;
  char buf[8192];
  // Sends one line; false when nobody receives any more.
  auto send = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::utf8_valid(line)) return false;
    std::lock_guard lk(ch->mu);
    if (ch->receiver_gone) return false;
    ch->lines.push_back(std::move(line));
    ch->cv.notify_all();
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kept += static_cast<size_t>(n);
    partial.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!send(partial.substr(start, nl - start))) return finish(false);
    partial.erase(0, start);
    if (kept > cap) return finish(true);
  }
  if (!partial.empty() && !send(std::move(partial))) return finish(false);
  finish(false);
}

void login_exit_notify(std::shared_ptr<platform::PtyChild> child, std::shared_ptr<ExitSignal> signal) {
  auto r = child->wait();
  std::lock_guard lk(signal->mu);
  if (r) signal->code = *r;
  signal->exited = true;
  signal->cv.notify_all();
}

std::optional<std::string> login_probe_run_script(const transport::HostTransport& target, std::string_view script) {
  auto out = transport::transport_run_script(target, script, 20);
  if (!out) return std::nullopt;
  const std::string decoded = text::utf8_lossy(*out);
  std::string t;
  t.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') continue;
    t += decoded[i];
  }
  return t;
}

}  // namespace quorrin::harness
