// The honest baseline of the terminal benches: the least a page needs to
// show a terminal. A page server and WebSocket-to-pty relay on 127.0.0.1
// serving one minimal page with the same terminal emulator the app's page
// uses (its script files from the page's own node_modules), attached over
// one WebSocket to the given command (a bare `tmux attach`) on a pty of
// this program's own. One thread per connection: a page's socket and its
// pty are served by the same thread from one poll, so a key and its echo
// wake no other thread.
//
// Usage: terminal_relay <xterm-node_modules-dir> -- <command> [args...]
// Prints one JSON line {"port": n, "token": "..."} once listening; the page
// is http://127.0.0.1:<port>/<token>/ and everything else is refused (the
// token keeps other local users off the session the command reaches).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/ws_frame.h"

namespace {

namespace net = quorrin::net;

std::vector<std::string> g_cmd;
std::string g_token;
std::map<std::string, std::pair<std::string, std::string>> g_files;  // name -> (type, body)

const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>terminal</title>
<link rel="stylesheet" href="xterm.css">
<style>html,body{margin:0;height:100%;background:#1e1e1e}#t{position:fixed;inset:0}</style>
<script src="xterm.js"></script><script src="addon-canvas.js"></script>
<script src="addon-unicode11.js"></script><script src="addon-fit.js"></script>
</head><body><div id="t"></div><script>
const t = new Terminal({ allowProposedApi: true, scrollback: 0, cursorBlink: false });
const fit = new FitAddon.FitAddon();
t.loadAddon(new Unicode11Addon.Unicode11Addon());
t.unicode.activeVersion = "11";
t.loadAddon(fit);
t.open(document.getElementById("t"));
try { t.loadAddon(new CanvasAddon.CanvasAddon()); } catch {}
fit.fit();
window.term = t;
const ws = new WebSocket(`ws://${location.host}${location.pathname}pty?cols=${t.cols}&rows=${t.rows}`);
ws.binaryType = "arraybuffer";
let painted = false;
ws.onmessage = (m) => {
  t.write(new Uint8Array(m.data));
  if (!painted) {
    painted = true;
    requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = performance.now(); document.body.dataset.painted = "1"; }));
  }
};
ws.onopen = () => { document.body.dataset.attached = "1"; };
t.onData((d) => { if (ws.readyState === 1) ws.send(d); });
</script></body></html>
)";

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string header_value(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (k != name) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  return {};
}

std::string accept_key(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

int query_int(const std::string& target, const std::string& name, int fallback) {
  auto at = target.find(name + "=");
  if (at == std::string::npos) return fallback;
  int v = std::atoi(target.c_str() + at + name.size() + 1);
  return v > 0 && v < 1000 ? v : fallback;
}

// The emulator's files may be kept by a browser that keeps its cache (they
// never change while the relay runs), as the app's hashed files are; the
// page and everything else never.
void respond(int sock, const std::string& status, const std::string& type, const std::string& body, bool keep = false) {
  std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: " + (keep ? "public, max-age=31536000, immutable" : "no-store") + "\r\n\r\n" + body;
  write_all(sock, out.data(), out.size());
}

// The page's socket and the command's pty, both ways, from one poll. What
// the pty gives is framed as it is read; while the socket has not taken a
// frame yet the pty is not read, so a slow page holds the command back as a
// terminal does.
void relay(int sock, std::string rest, int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return;
  if (pid == 0) {
    ::setenv("TERM", "xterm-256color", 1);
    std::vector<char*> argv;
    for (auto& a : g_cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  net::WsFrameReader reader(net::WsRole::server, 1 << 20);
  reader.append(rest);
  std::string out;  // framed bytes the socket has not taken yet
  size_t out_at = 0;
  std::vector<char> buf(1 << 16);
  bool done = false;
  auto take_frames = [&] {
    for (;;) {
      auto step = reader.next();
      if (auto* m = std::get_if<net::WsMessage>(&step)) {
        if (!write_all(master, m->data.data(), m->data.size())) done = true;
      } else if (auto* c = std::get_if<net::WsControl>(&step)) {
        if (c->opcode == net::kWsClose) done = true;
        if (c->opcode == net::kWsPing) {
          std::string pong;
          net::ws_frame(pong, net::kWsPong, c->payload, net::WsRole::server);
          write_all(sock, pong.data(), pong.size());
        }
      } else if (std::get_if<net::WsFault>(&step)) {
        done = true;
        return;
      } else {
        return;
      }
    }
  };
  take_frames();
  while (!done) {
    const bool backlog = out_at < out.size();
    pollfd pf[2] = {{sock, static_cast<short>(POLLIN | (backlog ? POLLOUT : 0)), 0}, {master, static_cast<short>(backlog ? 0 : POLLIN), 0}};
    if (::poll(pf, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(sock, buf.data(), buf.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) {
        reader.append(std::string_view(buf.data(), static_cast<size_t>(n)));
        take_frames();
      }
    }
    if (backlog && (pf[0].revents & POLLOUT)) {
      ssize_t n = ::write(sock, out.data() + out_at, out.size() - out_at);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) out_at += static_cast<size_t>(n);
      if (out_at == out.size()) out.clear(), out_at = 0;
    }
    if (pf[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) {
        net::ws_frame_header(out, net::kWsBinary, static_cast<uint64_t>(n));
        out.append(buf.data(), static_cast<size_t>(n));
        ssize_t w = ::write(sock, out.data(), out.size());
        if (w < 0 && errno != EAGAIN && errno != EINTR) break;
        if (w > 0) out_at = static_cast<size_t>(w);
        if (out_at == out.size()) out.clear(), out_at = 0;
      }
    }
  }
  ::kill(pid, SIGHUP);
  ::close(master);
  ::waitpid(pid, nullptr, 0);
}

void serve(int sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[8192];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 16384) return (void)::close(sock);
      pollfd pf{sock, POLLIN, 0};
      if (::poll(&pf, 1, 30000) <= 0) return (void)::close(sock);
      ssize_t n = ::read(sock, buf, sizeof buf);
      if (n <= 0) return (void)::close(sock);
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end + 2);
    std::string rest = in.substr(end + 4);
    in.clear();
    std::istringstream first(head);
    std::string method, target;
    first >> method >> target;
    const std::string prefix = "/" + g_token + "/";
    if (method != "GET" || target.compare(0, prefix.size(), prefix) != 0) {
      respond(sock, "404 Not Found", "text/plain", "not here\n");
      continue;
    }
    std::string name = target.substr(prefix.size());
    if (name.compare(0, 4, "pty?") == 0 || name == "pty") {
      std::string key = header_value(head, "sec-websocket-key");
      if (key.empty()) return (void)::close(sock);
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                           accept_key(key) + "\r\n\r\n";
      if (!write_all(sock, answer.data(), answer.size())) return (void)::close(sock);
      relay(sock, std::move(rest), query_int(name, "cols", 80), query_int(name, "rows", 24));
      return (void)::close(sock);
    }
    if (name.empty()) {
      respond(sock, "200 OK", "text/html; charset=utf-8", kPage);
      continue;
    }
    auto f = g_files.find(name);
    if (f == g_files.end())
      respond(sock, "404 Not Found", "text/plain", "not here\n");
    else
      respond(sock, "200 OK", f->second.first, f->second.second, true);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "terminal_relay: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[2]) != "--") {
    std::fprintf(stderr, "usage: terminal_relay <node_modules/@xterm dir> -- <command> [args...]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string dir = argv[1];
  for (int i = 3; i < argc; ++i) g_cmd.emplace_back(argv[i]);
  g_files["xterm.js"] = {"text/javascript", read_file(dir + "/xterm/lib/xterm.js")};
  g_files["xterm.css"] = {"text/css", read_file(dir + "/xterm/css/xterm.css")};
  g_files["addon-canvas.js"] = {"text/javascript", read_file(dir + "/addon-canvas/lib/addon-canvas.js")};
  g_files["addon-unicode11.js"] = {"text/javascript", read_file(dir + "/addon-unicode11/lib/addon-unicode11.js")};
  g_files["addon-fit.js"] = {"text/javascript", read_file(dir + "/addon-fit/lib/addon-fit.js")};
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return 1;
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : raw) g_token += hex[c >> 4], g_token += hex[c & 15];

  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("terminal_relay: listen");
    return 1;
  }
  // Ends with its parent: the bench holds this program's stdin open.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  std::printf("{\"port\":%u,\"token\":\"%s\"}\n", ntohs(a.sin_port), g_token.c_str());
  std::fflush(stdout);
  for (;;) {
    int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    std::thread(serve, s).detach();
  }
}
