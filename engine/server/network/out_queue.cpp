#include "engine/server/network/out_queue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "base/net/ws_frame.h"

namespace quorrin::server {

bool OutQueue::write_now(const OutItem& item) {
  if (item.kind != OutItem::Kind::text || !writer_parked || writer_fd < 0 || !tail.empty() || senders_gone.load() ||
      !chan.is_open() || bytes.load() != 0)
    return false;
  std::string head;
  net::ws_frame_header(head, net::kWsText, item.size());
  std::string_view payload = item.text();
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(payload.data()), payload.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  ssize_t w = 0;
  do {
    w = ::sendmsg(writer_fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (w < 0 && errno == EINTR);
  if (w <= 0) return false;  // no room, or failed: the writer meets it in its turn
  const size_t sent = static_cast<size_t>(w);
  if (sent < head.size() + payload.size()) {
    if (sent < head.size()) {
      tail.assign(head, sent);
      tail.append(payload);
    } else {
      tail.assign(payload.substr(sent - head.size()));
    }
    // Wakes the writer for the rest; should the queue have filled meanwhile,
    // the writer is woken by those frames already.
    (void)chan.try_send(error_code{}, OutItem{OutItem::Kind::nudge, {}});
  }
  return true;
}

std::pair<uint64_t, std::shared_ptr<FlushChannel>> FlushRegistry::register_waiter(asio::any_io_executor ex) {
  uint64_t seq = next_.fetch_add(1);
  auto ch = std::make_shared<FlushChannel>(std::move(ex), 1);
  std::shared_ptr<FlushChannel> replaced;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      ch->close();  // abandoned at once
      return {seq, ch};
    }
    auto [it, fresh] = waiters_.try_emplace(seq, ch);
    if (!fresh) {
      replaced = std::exchange(it->second, ch);
    }
  }
  if (replaced) replaced->close();
  return {seq, ch};
}

namespace {

std::shared_ptr<FlushChannel> take_waiter(std::mutex& mu,
                                          std::unordered_map<uint64_t, std::shared_ptr<FlushChannel>>& waiters,
                                          uint64_t seq) {
  std::lock_guard lk(mu);
  auto it = waiters.find(seq);
  if (it == waiters.end()) return nullptr;
  auto ch = std::move(it->second);
  waiters.erase(it);
  return ch;
}

}  // namespace

void FlushRegistry::resolve(uint64_t seq) {
  if (auto ch = take_waiter(mu_, waiters_, seq)) ch->try_send(error_code{});  // flushed
}

void FlushRegistry::cancel(uint64_t seq) {
  if (auto ch = take_waiter(mu_, waiters_, seq)) ch->close();  // abandoned
}

void FlushRegistry::close() {
  std::unordered_map<uint64_t, std::shared_ptr<FlushChannel>> gone;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    gone.swap(waiters_);
  }
  for (auto& [seq, ch] : gone) ch->close();
}

size_t FlushRegistry::pending() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace quorrin::server
