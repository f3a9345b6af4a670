// The mcp-bridge mode's parsing, request bytes and answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "engine/mcp/bridge.h"

namespace quorrin::mcp {
namespace {

namespace bj = boost::json;

// Each parser returns a variant, so a success and an error text are told apart by the alternative
// held, and std::get throws, failing the test, when the wrong one came back.
TEST(McpBridge, ArgumentsAndUrls) {
  std::string var = "QUORRIN_BROWSER_MCP_TOKEN";
  using V = std::vector<std::string>;
  EXPECT_TRUE(std::holds_alternative<BridgeArgs>(bridge_args_parse(V{"--url", "http://127.0.0.1:1/mcp/a"}, var)));
  EXPECT_TRUE(std::holds_alternative<BridgeArgs>(bridge_args_parse(V{"--socket", "/s", "--path", "/mcp/a"}, var)));
  // Known flags in a combination that names no single complete endpoint give the usage line: both
  // kinds mixed, a socket without a path, a path of just "/", or no endpoint at all.
  for (V bad : {V{"--url", "x", "--path", "/p"}, V{"--socket", "/s"}, V{"--socket", "/s", "--path", "/"}, V{},
                V{"--token-env", ""}}) {
    EXPECT_EQ(std::get<std::string>(bridge_args_parse(bad, var)), bridge_usage());
  }
  // An unknown flag is named in the error instead of giving the usage line.
  EXPECT_EQ(std::get<std::string>(bridge_args_parse(V{"--port", "1"}, var)), "unexpected argument: --port");
  // The result is dropped on purpose: the variable's name comes back through the reference
  // parameter.
  bridge_args_parse(V{"--token-env", "MY_TOK", "--url", "http://localhost:2/p"}, var);
  EXPECT_EQ(var, "MY_TOK");
  // In order: no path, wrong scheme, a host that is not loopback, no port, an empty port, and a
  // port above 65535.
  for (std::string_view bad : {"http://127.0.0.1:80", "https://127.0.0.1:80/mcp", "http://10.0.0.1:80/mcp",
                               "http://localhost/mcp", "http://localhost:/mcp", "http://127.0.0.1:70000/mcp"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(bridge_url_parse(bad))) << bad;
  }
  // The brackets belong to the URL syntax, so the stored host is the bare "::1"; the request text
  // has to put them back in its Host line.
  auto ep = std::get<BridgeEndpoint>(bridge_url_parse("http://[::1]:4000/mcp/a"));
  EXPECT_EQ(std::get<BridgeTcp>(ep).host, "::1");
  EXPECT_EQ(bridge_request_text(ep, "tok", "{}", std::string("2025-06-18")),
            "POST /mcp/a HTTP/1.1\r\nHost: [::1]:4000\r\nContent-Type: application/json\r\nAccept: application/json, "
            "text/event-stream\r\nContent-Length: 2\r\nAuthorization: Bearer tok\r\nConnection: close\r\n"
            "MCP-Protocol-Version: 2025-06-18\r\n\r\n{}");
  // A socket endpoint has no host of its own, so the Host line says localhost. The 43 bytes are 22
  // for the request line with its CRLF, 17 for the Host line and 4 of the next header.
  EXPECT_EQ(bridge_request_text(BridgeSocket{"/s", "/mcp/a"}, "t", "", std::nullopt).substr(0, 43),
            "POST /mcp/a HTTP/1.1\r\nHost: localhost\r\nCont");
}

TEST(McpBridge, AnswersAndErrors) {
  // Trailing white space has to go because each answer is written as one line; a newline left in
  // would end that line early.
  EXPECT_EQ(bridge_status_answer(200, "{\"a\":1}\n  ", 1), "{\"a\":1}");
  EXPECT_EQ(bridge_status_answer(200, "{\"a\":1}\u00a0\u3000\n", 1), "{\"a\":1}");  // any white space
  // A 202 carries no answer, so nothing may be written for it.
  EXPECT_FALSE(bridge_status_answer(202, "", 1));
  // 401 has an error code of its own, while 500 falls under the general code with the status in
  // its message.
  EXPECT_EQ(bridge_status_answer(401, "", 5), R"({"jsonrpc":"2.0","id":5,"error":{"code":-32001,"message":"unauthorized"}})");
  // The id is echoed as a JSON value, so a quote inside a string id must come out escaped again.
  EXPECT_EQ(bridge_status_answer(500, "", "a\"b"),
            R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32603,"message":"upstream status 500"}})");
  std::ostringstream err;
  BridgeState st;
  // With no socket at this path, a connection attempt ends in "socket unavailable". The blank and
  // malformed lines below get other results, which shows they are settled before connecting.
  BridgeEndpoint stale = BridgeSocket{"/nonexistent/quorrin.sock", "/mcp/a"};
  EXPECT_FALSE(bridge_handle_line(stale, "t", st, "   \n", err));
  EXPECT_FALSE(bridge_handle_line(stale, "t", st, "\u3000 \u00a0\n", err));
  // No id can be read from malformed JSON, so the error carries null.
  EXPECT_EQ(bridge_handle_line(stale, "t", st, "{nope", err),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  EXPECT_EQ(bridge_handle_line(stale, "t", st, R"({"id":3,"method":"ping"})", err),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"socket unavailable"}})");
  EXPECT_NE(err.str().find("mcp_bridge outcome=parseError\n"), std::string::npos);
  // The match stops at "took_ms=" because the time differs from run to run.
  EXPECT_NE(err.str().find("mcp_bridge outcome=socketUnavailable method=ping took_ms="), std::string::npos);
  // A loopback port nobody listens on.
  auto ep = std::get<BridgeEndpoint>(bridge_url_parse("http://127.0.0.1:1/mcp/a"));
  // A refused TCP connection is reported with -32000, unlike the -32603 of a missing socket.
  EXPECT_EQ(bridge_handle_line(ep, "t", st, R"({"id":4,"method":"ping"})", err),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"endpoint unreachable"}})");
}

// A loopback server that answers each of `answers`, in order, on its own
// connection, once the request's head and body are in.
class CannedServer {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. When setup fails the port stays 0 and no thread runs, which the test has
  // to check.
  explicit CannedServer(std::vector<std::string> answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // The thread uses fd_ through this, so the object must stay in place until the destructor has
    // joined it.
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const auto& answer : answers) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        // npos means that the end of the head has not been seen yet; afterwards this is the size
        // of the whole request.
        size_t want = std::string::npos;
        // The request is read in full before answering, since closing a TCP socket with unread
        // input can reset the connection and lose the answer.
        while (want == std::string::npos || got.size() < want) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
          if (size_t end = got.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
            // The name is matched exactly as bridge_request_text spells it. It takes 16 bytes with
            // its colon and space, and stoul stops at the CR after the digits. A blank line at
            // offset 200 with a length of 40 gives 200 + 4 + 40 = 244.
            size_t at = got.find("Content-Length: ");
            want = end + 4 + std::stoul(got.substr(at + 16));
          }
        }
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The join comes before the close because the thread still accepts on fd_. It ends after one
  // connection per answer, so a test must make that many.
  ~CannedServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Heads another server may send: the status is the second word and the
// body's length the first Content-Length that is a number.
TEST(McpBridge, UpstreamHeadsAreReadByTheirStatusWordAndFirstLength) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const std::string ok = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  // This is "36". The "junk" and "more" tails below lie past that count and must be cut off, while
  // a length of 3 would cut the answer itself short. 65536 is one more than a uint16_t holds.
  const std::string n = std::to_string(ok.size());
  const std::vector<Case> cases{
      {"no reason text", "HTTP/1.1 200\r\nContent-Length: " + n + "\r\n\r\n" + ok, ok},
      {"a plus before the length", "HTTP/1.1 200 OK\r\nContent-Length: +" + n + "\r\n\r\n" + ok, ok},
      {"a plus before the status", "HTTP/1.1 +200 OK\r\nContent-Length: " + n + "\r\n\r\n" + ok, ok},
      {"a line without a colon", "HTTP/1.1 200 OK\r\nnot a header\r\nContent-Length: " + n + "\r\n\r\n" + ok, ok},
      {"space around the name", "HTTP/1.1 200 OK\r\n  content-LENGTH  :  " + n + " \r\n\r\n" + ok + "junk", ok},
      {"a length that is no number first", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\nContent-Length: " + n +
                                               "\r\n\r\n" + ok + "more",
       ok},
      {"the first length wins", "HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\nContent-Length: 3\r\n\r\n" + ok, ok},
      {"no length: to the end", "HTTP/1.0 200 OK\r\n\r\n" + ok, ok},
      {"a status that is no number", "HTTP/1.1 OK 200\r\nContent-Length: 2\r\n\r\n{}",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"endpoint unreachable"}})"},
      {"a status past 16 bits", "HTTP/1.1 65536 OK\r\n\r\n",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"endpoint unreachable"}})"},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  // Answers are matched to cases by order alone: the loop below opens one connection per case, so
  // neither list may be reordered or filtered separately.
  CannedServer server(answers);
  ASSERT_NE(server.port(), 0);
  BridgeEndpoint ep = BridgeTcp{"127.0.0.1", server.port(), "/mcp/a"};
  BridgeState st;
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(bridge_handle_line(ep, "t", st, R"({"jsonrpc":"2.0","id":7,"method":"ping"})", err), c.want) << c.name;
  }
}

TEST(McpBridge, NoTokenRefusedBeforeInput) {
  ::unsetenv("QUORRIN_TEST_UNSET_TOKEN");
  // A valid request is waiting, so the empty output below shows that it was not answered.
  std::istringstream in("{\"id\":1,\"method\":\"ping\"}\n");
  std::ostringstream out, err;
  // The arguments are complete, which leaves the unset variable as the reason for status 2.
  EXPECT_EQ(mcp_bridge_run({"--socket", "/s", "--path", "/mcp/a", "--token-env", "QUORRIN_TEST_UNSET_TOKEN"}, in, out, err), 2);
  EXPECT_EQ(err.str(), "mcp_bridge outcome=noToken var=QUORRIN_TEST_UNSET_TOKEN\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace quorrin::mcp
