/*
 * Serves HTTP pages to tests from two loopback ports, so that a page can deal with two origins. An
 * accept thread per port hands each connection to a thread of its own, which reads one request
 * head, counts the hit, answers and lets the connection close. Some paths have built-in behaviour
 * (redirects, delays, slow or broken downloads); others are looked up among the pages given to
 * `put`. `mu_` guards the pages, hits, released keys and worker list. Shutdown raises `stop_`,
 * wakes whatever sleeps, then joins acceptors before workers.
 */
#include "tests/support/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>

namespace quorrin::test_support {

namespace {

// The most of a request's head the server reads, and a download's default
// write size (bytes, not ports).
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr long kDefaultBlockBytes = 64 * 1024;

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; `getsockname` below reads back which one, as `bind`
  // leaves the struct unchanged.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// `send` may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
// client that hung up a false result here and not a SIGPIPE that ends the test process.
bool page_send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Decodes one query part: "%41+b" becomes "A b". A '%' without two hex digits after it stays as
// written.
std::string pct_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both characters must be used up: for "%4g" the parse succeeds with 4 but stops one short,
      // so the text is kept.
      if (ec == std::errc() && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::map<std::string, std::string> query_of(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    auto eq = kv.find('=');
    // Splitting comes before decoding, so "to=a%26b%3Dc" is one value, "a&b=c". A key without '='
    // gets an empty value, and the last of repeated keys wins.
    out[pct_decode(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : pct_decode(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

long num(const std::map<std::string, std::string>& q, const char* k, long dflt) {
  auto it = q.find(k);
  if (it == q.end()) return dflt;
  long v = dflt;
  // On text that is no number, or one too large, `from_chars` leaves `v` at the default; "12x"
  // gives 12.
  std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  return v;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Other codes still work: 418 goes out as "418 Status".
    default: return "Status";
  }
}

// Without a `length` no Content-Length is sent, and the client takes the closing of the connection
// as the end of the body.
std::string head(int status, const std::string& type, std::optional<size_t> length,
                 const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!type.empty()) h += "Content-Type: " + type + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  // Nothing is kept unless the page says how it may be.
  const bool cache_told = std::any_of(extra.begin(), extra.end(), [](const auto& kv) { return kv.first == "Cache-Control"; });
  if (!cache_told) h += "Cache-Control: no-store\r\n";
  h += "Connection: close\r\n";
  for (const auto& [k, v] : extra) h += k + ": " + v + "\r\n";
  return h + "\r\n";
}

}  // namespace

PageServer::PageServer() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  for (int i = 0; i < 2; ++i) listeners_[i] = listen_loopback(ports_[i]);
  // Acceptors start last, since they use the pipe and both listeners at once.
  for (int i = 0; i < 2; ++i) acceptors_.emplace_back([this, i] { accept_loop(i); });
}

PageServer::~PageServer() {
  {
    std::lock_guard lk(mu_);
    // Set under `mu_` so that a held download cannot test the flag, miss the notify and then wait
    // forever.
    stop_.store(true);
  }
  released_cv_.notify_all();
  // One byte stops both acceptors: neither reads it, so the pipe stays readable for each poll.
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  // Once the acceptors are gone no worker can be added, so the swap below takes them all.
  for (auto& t : acceptors_) t.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  // Joined without `mu_`, which a worker may still need in order to finish.
  for (auto& t : workers) t.join();
  for (int fd : {listeners_[0], listeners_[1], wake_[0], wake_[1]}) ::close(fd);
}

std::string PageServer::origin_of(int i) const { return "http://127.0.0.1:" + std::to_string(ports_[i]); }

void PageServer::put(std::string path, Page page) {
  std::lock_guard lk(mu_);
  pages_[std::move(path)] = std::move(page);
}

void PageServer::release(std::string key) {
  {
    std::lock_guard lk(mu_);
    // The key stays in the set, so a release that comes before the download reaches its hold
    // counts too.
    released_.insert(std::move(key));
  }
  released_cv_.notify_all();
}

int PageServer::hits(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int PageServer::total_hits() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& [p, c] : hits_) n += c;
  return n;
}

void PageServer::accept_loop(int i) {
  for (;;) {
    pollfd p[2] = {{listeners_[i], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents || stop_.load()) return;
    int fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void PageServer::serve(int fd) {
  std::string req;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < kMaxRequestHead) {
    pollfd p{fd, POLLIN, 0};
    // Short polls let a silent connection notice `stop_` or the ten-second limit.
    if (::poll(&p, 1, 100) <= 0) {
      if (stop_.load() || std::chrono::steady_clock::now() > deadline) return;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  auto sp1 = req.find(' ');
  auto sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1" and the path
  // "/a". The path is not percent-decoded; `put` and `hits` need it as sent.
  std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
  auto qm = target.find('?');
  std::string path = target.substr(0, qm);
  auto q = query_of(qm == std::string::npos ? std::string_view() : std::string_view(target).substr(qm + 1));
  std::string cookie;
  if (auto c = req.find("\r\nCookie: "); c != std::string::npos) {
    auto e = req.find("\r\n", c + 2);
    cookie = req.substr(c + 10, e - c - 10);
  }
  {
    std::lock_guard lk(mu_);
    // Counted before the answer, so a client that has its answer is already in `hits`, 404s
    // included.
    ++hits_[path];
  }
  auto sleep_ms = [&](long ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Sleeps in small steps so that shutdown need not sit out a long delay.
    while (!stop_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto html = [&](int status, const std::string& body) {
    page_send_all(fd, head(status, "text/html; charset=utf-8", body.size(), {}) + body);
  };
  if (path == "/redirect") {
    int code = static_cast<int>(num(q, "code", 302));
    page_send_all(fd, head(code, "", 0, {{"Location", q["to"]}}));
    return;
  }
  if (path == "/status") {
    int code = static_cast<int>(num(q, "code", 200));
    html(code, "<!doctype html><title>status " + std::to_string(code) + "</title><p>status</p>");
    return;
  }
  if (path == "/delay") {
    sleep_ms(num(q, "ms", 0));
    html(200, "<!doctype html><title>delayed</title><p>delayed</p>");
    return;
  }
  if (path == "/slow") {
    long chunks = num(q, "chunks", 5), ms = num(q, "ms", 100);
    std::string part = "<p>" + std::string(1000, 's') + "</p>\n";
    // The title goes out at once and the paragraphs trickle after it; with the defaults the page
    // takes about half a second.
    if (!page_send_all(fd, head(200, "text/html; charset=utf-8", std::nullopt, {}) + "<!doctype html><title>slow</title>")) return;
    for (long i = 0; i < chunks && !stop_.load(); ++i) {
      sleep_ms(ms);
      if (!page_send_all(fd, part)) return;
    }
    return;
  }
  if (path == "/download") {
    long size = num(q, "size", 1024);
    std::string name = q.count("name") ? q["name"] : "file.bin";
    page_send_all(fd, head(200, "application/octet-stream", static_cast<size_t>(size),
                      {{"Content-Disposition", "attachment; filename=\"" + name + "\""}}));
    // ms: a pause before each block of `block` bytes; cut: the connection
    // closes after that many bytes, short of the length it announced.
    long ms = num(q, "ms", 0), cut = num(q, "cut", -1);
    std::string block(std::min<long>(size, num(q, "block", kDefaultBlockBytes)), 'd');
    const std::string hold = q.count("hold") ? q["hold"] : "";
    for (long left = size, sent = 0; left > 0 && !stop_.load();) {
      if (cut >= 0 && sent >= cut) return;
      sleep_ms(ms);
      long n = std::min<long>(left, static_cast<long>(block.size()));
      // `n == left` marks the last block. A file no larger than one block is held whole, with only
      // its head sent; a smaller `block` lets part of it through first.
      if (!hold.empty() && n == left) {
        std::unique_lock lk(mu_);
        released_cv_.wait(lk, [&] { return stop_.load() || released_.contains(hold); });
        if (stop_.load()) return;
      }
      // With size=1000, block=400 and cut=500 this sends 400, then 100, and the next round
      // returns.
      if (cut >= 0) n = std::min(n, cut - sent);
      if (!page_send_all(fd, std::string_view(block).substr(0, static_cast<size_t>(n)))) return;
      left -= n;
      sent += n;
    }
    return;
  }
  if (path == "/title") {
    html(200, "<!doctype html><title>" + std::string(static_cast<size_t>(num(q, "len", 10)), 't') + "</title><p>t</p>");
    return;
  }
  if (path == "/echo-cookie") {
    html(200, "<!doctype html><title>cookie</title><pre id=c>" + cookie + "</pre>");
    return;
  }
  Page page;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = pages_.find(path); it != pages_.end()) {
      // Copied so that sending needs no lock and a slow client does not hold up `put` or other
      // requests.
      page = it->second;
      found = true;
    }
  }
  if (!found) {
    html(404, "<!doctype html><title>not found</title>");
    return;
  }
  page_send_all(fd, head(page.status, page.content_type, page.body.size(), page.headers) + page.body);
}

}  // namespace quorrin::test_support
