/*
 * Bridges a harness speaking JSON-RPC over stdio to an MCP endpoint over HTTP, on a Unix socket or
 * loopback TCP. Arguments are parsed into an endpoint, then each input line becomes one POST on a
 * fresh connection, and its answer is written as a line before the next is read. Failures of the
 * exchange come back as JSON-RPC errors under the request's id, so the loop goes on. The one state
 * kept between lines is the protocol version learned from initialize, which later requests carry
 * as a header. Log lines go to the error stream, apart from the answers.
 */
#include "engine/mcp/bridge.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>

#include "base/json/pointer.h"
#include "base/json/write.h"
#include "base/text/ascii.h"
#include "base/text/space.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/mcp/http.h"

namespace quorrin::mcp {

namespace bj = boost::json;

namespace {

// Byte limits on what is read from the endpoint. The head limit is tested before each read, so the
// buffer can pass it by up to one chunk.
constexpr size_t kHeadLimit = 65'536;
constexpr size_t kBodyLimit = 16'777'216;

// Closes the descriptor on every return path of an exchange.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Fail : uint8_t { socketUnavailable, unreachable, bad, tooLarge };

// Connects within a time limit by making the socket non-blocking for the duration. On false the
// descriptor may still be non-blocking; the caller closes it.
bool connect_timed(int fd, const sockaddr* a, socklen_t len, int timeout_ms) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, a, len);
  if (r != 0 && errno != EINPROGRESS) return false;
  if (r != 0) {
    pollfd p{fd, POLLOUT, 0};
    // Writable means the attempt has ended, not that it succeeded, so SO_ERROR is read afterwards
    // for the outcome.
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return false;
  }
  ::fcntl(fd, F_SETFL, flags);
  // Blocking mode is back by now, which the send and receive timeouts of the exchange rely on.
  return true;
}

// On success the caller owns the returned descriptor; each failure path closes it here.
std::variant<int, Fail> open_endpoint(const BridgeEndpoint& ep) {
  if (auto* s = std::get_if<BridgeSocket>(&ep)) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail::socketUnavailable;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path that exactly fills the array is refused too, which leaves room for the final NUL that
    // the zeroed struct supplies.
    if (s->socket_path.size() >= sizeof a.sun_path) {
      ::close(fd);
      return Fail::socketUnavailable;
    }
    std::memcpy(a.sun_path, s->socket_path.data(), s->socket_path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Fail::socketUnavailable;
    }
    return fd;
  }
  const auto& t = std::get<BridgeTcp>(ep);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(t.host.c_str(), std::to_string(t.port).c_str(), &hints, &res) != 0 || !res) return Fail::unreachable;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect_timed(fd, res->ai_addr, res->ai_addrlen, 5000);
  ::freeaddrinfo(res);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return Fail::unreachable;
  }
  return fd;
}

struct Response {
  uint16_t status = 0;
  std::string body;
};

std::variant<Response, Fail> bridge_exchange(const BridgeEndpoint& ep, const std::string& request) {
  auto opened = open_endpoint(ep);
  if (auto* f = std::get_if<Fail>(&opened)) return *f;
  Fd fd{std::get<int>(opened)};
  // The 120 seconds bound each single send or receive, not the whole exchange. A timeout surfaces
  // as a negative result and is reported as unreachable.
  timeval tv{120, 0};
  if (::setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return Fail::unreachable;
  // A send may take just part of the request, so the loop resumes at the offset reached.
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail::unreachable;
    off += static_cast<size_t>(n);
  }
  std::string buf;
  char chunk[8192];
  size_t end;
  for (;;) {
    // The whole buffer is searched again after each read, so a blank line split between two chunks
    // is still found.
    if ((end = buf.find("\r\n\r\n")) != std::string::npos) break;
    if (buf.size() > kHeadLimit) return Fail::bad;
    ssize_t n = ::recv(fd.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail::unreachable;
    if (n == 0) return Fail::bad;
    buf.append(chunk, static_cast<size_t>(n));
  }
  auto head = bridge_response_head(std::string_view(buf).substr(0, end));
  if (!head) return Fail::bad;
  Response r;
  r.status = head->status;
  const std::optional<uint64_t> length = head->content_length;
  // Refused on the announced length, before more of the body is read.
  if (length && *length > kBodyLimit) return Fail::tooLarge;
  // The last read of the head may already hold body bytes. With the separator at offset 100, the
  // body starts at 104.
  r.body = buf.substr(end + 4);
  for (;;) {
    // Checked before reading, so a zero length or a body that came with the head needs no further
    // receive. Bytes beyond the length are cut off.
    if (length && r.body.size() >= *length) {
      r.body.resize(*length);
      break;
    }
    ssize_t n = ::recv(fd.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail::unreachable;
    // Without a length the end of the stream ends the body, which is why the request asks for the
    // connection to be closed.
    if (n == 0) break;
    r.body.append(chunk, static_cast<size_t>(n));
    if (!length && r.body.size() > kBodyLimit) return Fail::tooLarge;
  }
  return r;
}

std::string method_of(const bj::value& v) {
  if (v.is_object())
    if (const bj::value* m = v.as_object().if_contains("method"); m && m->is_string()) return std::string(m->as_string());
  return "-";
}

// Null stands in for a missing id, and error answers then carry it.
bj::value id_of(const bj::value& v) {
  if (v.is_object())
    if (const bj::value* id = v.as_object().if_contains("id")) return *id;
  return nullptr;
}

// Lossy decoding changes ill-formed input and nothing else, so an unchanged result means the text
// was valid.
bool valid_utf8(std::string_view s) { return text::utf8_lossy(s) == s; }

}  // namespace

// Takes the status from the second word, so "HTTP/1.1 200 OK" gives 200, then looks for the length
// line by line. Fewer than two words, or a status that is no number or exceeds 16 bits, gives
// none.
std::optional<BridgeHead> bridge_response_head(std::string_view head) {
  const std::string text = text::utf8_lossy(head);
  std::string_view rest = text;
  std::optional<std::string_view> second;
  for (int word = 0; word < 2; ++word) {
    rest = text::trim_unicode_space_start(rest);
    size_t i = 0;
    while (i < rest.size() && text::unicode_space_len(rest, i) == 0) ++i;
    if (i == 0) return std::nullopt;
    if (word == 1) second = rest.substr(0, i);
    rest.remove_prefix(i);
  }
  auto status = mcp_decimal(*second);
  if (!status || *status > UINT16_MAX) return std::nullopt;
  BridgeHead h;
  h.status = static_cast<uint16_t>(*status);
  std::string_view lines = text;
  // Stops at the first length that parses; a line whose value does not parse is passed over.
  while (!lines.empty() && !h.content_length) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::ascii_iequals(text::trim_unicode_space(line.substr(0, colon)), "content-length")) continue;
    h.content_length = mcp_decimal(text::trim_unicode_space(line.substr(colon + 1)));
  }
  return h;
}

std::string bridge_usage() {
  return "Usage: quorrin-engine mcp-bridge (--url <endpoint-url> | --socket <path> --path <request-path>) [--token-env "
         "<name>]";
}

// Reads flags in pairs; a repeated flag keeps its last value. The string alternative of the result
// is the error text to print.
std::variant<BridgeArgs, std::string> bridge_args_parse(const std::vector<std::string>& args, std::string& token_var) {
  std::optional<std::string> url, socket, path, tenv;
  for (size_t i = 0; i < args.size(); i += 2) {
    // A last flag without a value gets an empty string, which the checks below turn into the usage
    // text.
    std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
    if (args[i] == "--url") url = value;
    else if (args[i] == "--socket") socket = value;
    else if (args[i] == "--path") path = value;
    else if (args[i] == "--token-env") tenv = value;
    else return "unexpected argument: " + args[i];
  }
  BridgeArgs a;
  if (tenv) {
    if (tenv->empty()) return bridge_usage();
    a.token_var = *tenv;
    token_var = *tenv;
  }
  // The two forms exclude each other: a URL alone, or a socket together with a path, so success
  // sets exactly one of them.
  if (url && !url->empty() && !socket && !path) {
    a.url = *url;
    return a;
  }
  if (!url && socket && !socket->empty() && path && path->starts_with('/') && path->size() > 1) {
    a.socket = BridgeSocket{*socket, *path};
    return a;
  }
  return bridge_usage();
}

// Accepts plain http to a loopback host with an explicit port and a path longer than "/". For
// example, "localhost:8080/mcp" after the scheme splits into host "localhost", port 8080 and path
// "/mcp".
std::variant<BridgeEndpoint, std::string> bridge_url_parse(std::string_view url) {
  if (!url.starts_with("http://")) return bridge_usage();
  url.remove_prefix(7);
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return bridge_usage();
  std::string_view authority = url.substr(0, slash);
  std::string_view path = url.substr(slash);
  if (path.size() <= 1) return bridge_usage();
  std::string_view host, port;
  if (authority.starts_with('[')) {
    // In "[::1]:80" the match is at 4, so the host is the three characters from 1 and the port
    // starts at 6.
    size_t close = authority.find("]:");
    if (close == std::string_view::npos) return bridge_usage();
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
    if (host != "::1") return bridge_usage();
  } else {
    size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return bridge_usage();
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return bridge_usage();
    if (host != "127.0.0.1" && host != "localhost") return bridge_usage();
  }
  // Requires plain digits before the conversion, so a sign or a space is refused here.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return bridge_usage();
  auto p = mcp_decimal(port);
  if (!p || *p > 65535) return bridge_usage();
  return BridgeEndpoint{BridgeTcp{std::string(host), static_cast<uint16_t>(*p), std::string(path)}};
}

std::string bridge_request_text(const BridgeEndpoint& ep, std::string_view token, std::string_view body,
                                const std::optional<std::string>& version) {
  std::string path, host;
  if (auto* t = std::get_if<BridgeTcp>(&ep)) {
    path = t->path;
    // An IPv6 host was stored without its brackets; they go back on so its colons are not confused
    // with the port's.
    host = (t->host.find(':') != std::string::npos ? "[" + t->host + "]" : t->host) + ":" + std::to_string(t->port);
  } else {
    path = std::get<BridgeSocket>(ep).path;
    host = "localhost";
  }
  std::string r = "POST " + path + " HTTP/1.1\r\n";
  r += "Host: " + host + "\r\n";
  r += "Content-Type: application/json\r\n";
  r += "Accept: application/json, text/event-stream\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Authorization: Bearer " + std::string(token) + "\r\n";
  r += "Connection: close\r\n";
  if (version) r += "MCP-Protocol-Version: " + *version + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// The id is written as JSON, so a string id keeps its quotes and a number stays a number, and the
// client can match the answer. The message is escaped the same way.
std::string bridge_rpc_error_text(const bj::value& id, int64_t code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + json::to_text(id) + ",\"error\":{\"code\":" + std::to_string(code) +
                    ",\"message\":" + json::to_text(bj::value(bj::string_view(message))) + "}}";
  return out;
}

// Turns an HTTP status into the line to write, or none for 202, where no answer is due. Another
// status, say 503, becomes error -32603 with "upstream status 503".
std::optional<std::string> bridge_status_answer(uint16_t status, std::string_view body, const bj::value& id) {
  if (status == 200) {
    std::string s = text::utf8_lossy(body);
    s.resize(text::trim_unicode_space_end(s).size());
    return s;
  }
  if (status == 202) return std::nullopt;
  if (status == 401) return bridge_rpc_error_text(id, -32001, "unauthorized");
  return bridge_rpc_error_text(id, -32603, "upstream status " + std::to_string(status));
}

std::optional<std::string> bridge_handle_line(const BridgeEndpoint& ep, std::string_view token, BridgeState& st,
                                              std::string_view line, std::ostream& err) {
  std::string_view text = text::trim_unicode_space(line);
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  bj::parse_options opts;
  // Boost.JSON allows a depth of 32 by default; deeper messages would otherwise end as parse
  // errors.
  opts.max_depth = 127;
  bj::value msg = bj::parse(text, ec, {}, opts);
  if (ec) {
    err << "mcp_bridge outcome=parseError\n" << std::flush;
    // The id cannot be known when the line does not parse, so it is null, and nothing is sent to
    // the endpoint.
    return bridge_rpc_error_text(nullptr, -32700, "parse error");
  }
  const bool init = method_of(msg) == "initialize";
  const auto start = std::chrono::steady_clock::now();
  // The trimmed input text is forwarded, not the parsed value written out again. An initialize
  // goes without the version header, since it is the message that negotiates the version.
  std::string request = bridge_request_text(ep, token, text, init ? std::nullopt : st.protocol_version);
  auto result = bridge_exchange(ep, request);
  auto took = time::ms_since(start);
  const std::string method = method_of(msg);
  const bj::value id = id_of(msg);
  if (auto* f = std::get_if<Fail>(&result)) {
    if (*f == Fail::socketUnavailable) {
      err << "mcp_bridge outcome=socketUnavailable method=" << method << " took_ms=" << took << "\n" << std::flush;
      return bridge_rpc_error_text(id, -32603, "socket unavailable");
    }
    if (*f == Fail::tooLarge) {
      err << "mcp_bridge outcome=forwarded method=" << method << " upstream=tooLarge took_ms=" << took << "\n" << std::flush;
      return bridge_rpc_error_text(id, -32603, "upstream response too large");
    }
    // Reached for a malformed response head as well as for a failed connection, send or receive.
    err << "mcp_bridge outcome=forwarded method=" << method << " upstream=unreachable took_ms=" << took << "\n"
        << std::flush;
    return bridge_rpc_error_text(id, -32000, "endpoint unreachable");
  }
  auto& r = std::get<Response>(result);
  err << "mcp_bridge outcome=forwarded method=" << method << " upstream=" << r.status << " took_ms=" << took << "\n"
      << std::flush;
  // An answer that does not parse or names no version leaves the earlier version in place and is
  // still passed on.
  if (init && r.status == 200) {
    boost::system::error_code pec;
    bj::value answer = bj::parse(r.body, pec);
    if (!pec) {
      if (auto v = json::find_string(answer, "/result/protocolVersion")) st.protocol_version = std::string(*v);
    }
  }
  return bridge_status_answer(r.status, r.body, id);
}

// Returns 2 when the arguments or the token are unusable, before any input is read, and 0 when the
// loop ends.
int mcp_bridge_run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string token_var = "QUORRIN_BROWSER_MCP_TOKEN";
  auto parsed = bridge_args_parse(args, token_var);
  if (auto* e = std::get_if<std::string>(&parsed)) {
    err << *e << "\n";
    return 2;
  }
  auto& a = std::get<BridgeArgs>(parsed);
  BridgeEndpoint ep;
  if (a.url) {
    auto u = bridge_url_parse(*a.url);
    if (auto* e = std::get_if<std::string>(&u)) {
      err << *e << "\n";
      return 2;
    }
    ep = std::get<BridgeEndpoint>(u);
  } else {
    // A successful parse without a URL has set the socket, so the dereference holds.
    ep = *a.socket;
  }
  const char* tok = std::getenv(a.token_var.c_str());
  // An empty variable counts as missing.
  if (!tok || !*tok) {
    err << "mcp_bridge outcome=noToken var=" << a.token_var << "\n";
    return 2;
  }
  const std::string token = tok;
  BridgeState st;
  std::string line;
  while (std::getline(in, line)) {
    // Input that is not valid UTF-8 ends the bridge without an answer.
    if (!valid_utf8(line)) return 0;
    auto answer = bridge_handle_line(ep, token, st, line, err);
    if (answer) {
      // Flushed per answer, because the client may be waiting for this line before it sends
      // another.
      out << *answer << '\n' << std::flush;
      // A failed write means nobody can receive answers. The mode's caller ignores SIGPIPE, so a
      // closed pipe shows up here as a stream error and not as a killed process.
      if (!out) return 0;
    }
  }
  return 0;
}

}  // namespace quorrin::mcp
