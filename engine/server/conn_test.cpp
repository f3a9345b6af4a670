// The serving side in one process with short timings: the out-queue and
// its stall limit, flush markers, the request head reader, uploads, the
// dispatcher's answers and the store watch ticker, against real sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "engine/server/in_process_engine.h"
#include "engine/server/network/http_entry.h"
#include "engine/protocol/handshake.h"
#include "engine/server/network/listener.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/handlers/store_requests.h"
#include "tests/support/ws_client.h"

namespace quorrin::server {
namespace {

namespace bj = boost::json;
using test_support::envelope;
using test_support::msg_type;
using test_support::WsClient;

// Runs a coroutine on a fresh strand of `io` and waits for its value.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(io), std::move(task), [&p](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    p.set_value(std::move(v));
  });
  return f.get();
}

using testing::Runtime;

// The serving side with the timings, store and head-reader limit a test
// asks for.
struct Server : testing::InProcessEngine {
  explicit Server(ServeTimings timings = {}, bool with_store = false, size_t head_waiters = kDefaultHeadWaiters)
      : InProcessEngine({.timings = timings, .with_store = with_store, .head_waiters = head_waiters}) {}
};

std::string field(const bj::value& env, std::string_view key) {
  const auto* v = env.at("msg").as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

TEST(OutQueue, StallTearsDownAfterTheLimit) {
  Runtime rt;
  auto q = std::make_shared<OutQueue>(rt.io.get_executor(), 2);  // no writer drains it
  Connection conn(q, std::chrono::milliseconds(50));
  test_support::LogCapture logs;
  auto send = [&](std::optional<std::string_view> agent) {
    return run_on(rt.io, conn_send_frame(conn, OutItem{OutItem::Kind::text, "f"}, agent));
  };
  EXPECT_EQ(send(std::nullopt), SendOutcome::queued);
  EXPECT_EQ(send(std::nullopt), SendOutcome::queued);
  auto t0 = Clock::now();
  EXPECT_EQ(send(std::string_view("agent-1")), SendOutcome::stalled);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_TRUE(conn.teardown.raised());
  EXPECT_EQ(logs.matching("WARN tillerd.out_queue_stalled agent=agent-1 stall_s=0 action=teardown").size(), 1u);

  // A slot that frees before the limit lets the waiting send through.
  Connection patient(std::make_shared<OutQueue>(rt.io.get_executor(), 1), std::chrono::seconds(10));
  ASSERT_TRUE(patient.out->chan.try_send(error_code{}, OutItem{}));
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    patient.out->chan.try_receive([](error_code, OutItem) {});
    patient.out->taken(0, 1);
  });
  EXPECT_EQ(run_on(rt.io, conn_send_frame(patient, OutItem{OutItem::Kind::text, "g"}, std::nullopt)),
            SendOutcome::queued);
  drain.join();

  q->chan.close();
  EXPECT_EQ(send(std::nullopt), SendOutcome::closed);
}

// The byte bound: a frame waits for room in bytes as for room in frames;
// one larger than the bound goes alone; every waiter is woken in turn.
TEST(OutQueue, BoundedInBytes) {
  Runtime rt;
  auto q = std::make_shared<OutQueue>(rt.io.get_executor(), 64, 1000);
  Connection conn(q, std::chrono::seconds(10));
  auto send = [&](size_t n) {
    return run_on(rt.io, out_queue_push(conn, OutItem{OutItem::Kind::text, std::string(n, 'x')}, std::chrono::milliseconds(40)));
  };
  EXPECT_EQ(send(5000), SendOutcome::queued);  // alone: larger than the bound
  EXPECT_EQ(send(1), SendOutcome::stalled);
  auto take = [&] {
    size_t n = 0;
    q->chan.try_receive([&](error_code, OutItem it) { n = it.bytes.size(); });
    q->taken(n, 1);
    return n;
  };
  EXPECT_EQ(take(), 5000u);
  EXPECT_EQ(send(600), SendOutcome::queued);
  EXPECT_EQ(send(600), SendOutcome::stalled);
  EXPECT_EQ(q->bytes.load(), 600u);

  // Three senders wait for room; one take makes room for all three.
  std::vector<std::future<SendOutcome>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return run_on(rt.io, out_queue_push(conn, OutItem{OutItem::Kind::text, std::string(300, 'y')}, std::chrono::seconds(5)));
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(take(), 600u);
  for (auto& w : waiting) EXPECT_EQ(w.get(), SendOutcome::queued);
  EXPECT_EQ(q->bytes.load(), 900u);
  q->close();
  EXPECT_EQ(send(1000), SendOutcome::closed);
}

// A sender that gave up waiting for room (aborted, or past its deadline)
// must not keep the next one out: the one after it is let in as soon as
// room is made, for room in bytes and for room in frames alike.
TEST(OutQueue, AWaitThatEndedEarlyLosesNoLaterWakeUp) {
  Runtime rt;
  struct Case {
    const char* name;
    size_t frames, byte_cap, fill;  // `fill` bytes in one frame fill the queue
  };
  for (const Case& c : {Case{"bytes", 64, 1000, 1000}, Case{"frames", 1, 1u << 20, 10}}) {
    SCOPED_TRACE(c.name);
    auto q = std::make_shared<OutQueue>(rt.io.get_executor(), c.frames, c.byte_cap);
    Connection conn(q, std::chrono::seconds(30));
    ASSERT_EQ(run_on(rt.io, out_queue_push(conn, OutItem{OutItem::Kind::text, std::string(c.fill, 'a')},
                                           std::chrono::seconds(1))),
              SendOutcome::queued);
    // One sender ends its wait by its deadline, one by an abort.
    EXPECT_EQ(run_on(rt.io, out_queue_push(conn, OutItem{OutItem::Kind::text, "b"}, std::chrono::milliseconds(20))),
              SendOutcome::stalled);
    runtime::OnceFlag abort;
    auto aborted = std::async(std::launch::async, [&] {
      return run_on(rt.io, out_queue_push(conn, OutItem{OutItem::Kind::text, "c"}, std::chrono::seconds(30), &abort));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    abort.raise();
    EXPECT_EQ(aborted.get(), SendOutcome::closed);

    auto later = std::async(std::launch::async, [&] {
      return run_on(rt.io, out_queue_push(conn, OutItem{OutItem::Kind::text, "d"}, std::chrono::seconds(30)));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    size_t n = 0;
    q->chan.try_receive([&](error_code, OutItem it) { n = it.size(); });
    q->taken(n, 1);
    ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the later sender was not let in";
    EXPECT_EQ(later.get(), SendOutcome::queued);
    q->close();
  }
}

// The same after a wait for room was aborted, with the sender and the
// writer on different threads: every time the writer makes room while the
// sender has just found none, the sender must still hear of it.
TEST(OutQueue, RoomMadeWhileASenderLooksIsNotLost) {
  Runtime rt;
  auto q = std::make_shared<OutQueue>(rt.io.get_executor(), 64, 1000);
  Connection conn(q, std::chrono::seconds(30));
  ASSERT_EQ(run_on(rt.io, out_queue_push(conn, OutItem{OutItem::Kind::text, std::string(600, 'a')},
                                         std::chrono::seconds(1))),
            SendOutcome::queued);
  EXPECT_EQ(run_on(rt.io, out_queue_push(conn, OutItem{OutItem::Kind::text, std::string(600, 'b')},
                                         std::chrono::milliseconds(10))),
            SendOutcome::stalled);
  // Only one 600-byte frame fits at a time: each push waits for the take of the one before it.
  constexpr int kFrames = 2000, kSenders = 3;
  std::atomic<bool> sender_done{false};
  std::thread writer([&] {
    while (!sender_done.load()) {
      size_t n = 0;
      if (q->chan.try_receive([&](error_code, OutItem it) { n = it.size(); })) {
        q->taken(n, 1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::atomic<int> queued{0};
  auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < kFrames; ++i) {
        SendOutcome r = run_on(rt.io, out_queue_push(conn, OutItem{OutItem::Kind::text, std::string(600, 'c')},
                                                     std::chrono::seconds(2)));
        if (r != SendOutcome::queued) break;
        ++queued;
      }
    });
  }
  for (auto& t : senders) t.join();
  sender_done.store(true);
  writer.join();
  EXPECT_EQ(queued.load(), kFrames * kSenders) << "a wait for room missed the writer's take";
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
  q->close();
}

TEST(FlushMarkers, LayoutAndRegistry) {
  EXPECT_EQ(flush_marker_seq(flush_marker_payload(0x0102030405060708ull)), 0x0102030405060708ull);
  std::string p = flush_marker_payload(9);
  EXPECT_EQ(p.size(), 33u);
  EXPECT_EQ(p[0], '\0');
  EXPECT_EQ(flush_marker_seq(p.substr(0, 32)), std::nullopt);
  EXPECT_EQ(flush_marker_seq(p + "x"), std::nullopt);
  EXPECT_EQ(flush_marker_seq("ping"), std::nullopt);

  Runtime rt;
  FlushRegistry reg;
  auto [a, wa] = reg.register_waiter(rt.io.get_executor());
  reg.resolve(a);
  reg.resolve(a);  // twice: nothing
  reg.cancel(a);
  EXPECT_TRUE(wa->ready());
  auto [b, wb] = reg.register_waiter(rt.io.get_executor());
  reg.close();
  EXPECT_EQ(reg.pending(), 0u);
  EXPECT_FALSE(wb->is_open());
  auto [c, wc] = reg.register_waiter(rt.io.get_executor());
  EXPECT_FALSE(wc->is_open());  // refused at once: abandoned
  (void)b;
  (void)c;
}

TEST(FlushMarkers, ResolvedAfterTheFramesBeforeThem) {
  Server s;
  auto client = s.client();
  ConnHandle conn = s.only_connection();
  ASSERT_TRUE(conn);
  auto task = [](ConnHandle c) -> asio::awaitable<bool> {
    for (int i = 0; i < 3; ++i) {
      protocol::ServerMsg m = protocol::server::StoreChanged{static_cast<uint64_t>(i)};
      co_await conn_send_msg(*c, std::nullopt, m);
    }
    co_return co_await conn_flush(*c, std::chrono::seconds(5));
  };
  EXPECT_TRUE(run_on(s.rt.io, task(conn)));
  for (int i = 0; i < 3; ++i) {
    auto v = client->read_json();
    ASSERT_TRUE(v);
    EXPECT_EQ(msg_type(*v), "storeChanged");
  }
  // The marker itself never reached the socket.
  ASSERT_TRUE(client->send_text(envelope(R"({"type":"ping"})")));
  auto next = client->read_json();
  ASSERT_TRUE(next);
  EXPECT_EQ(msg_type(*next), "pong");
  EXPECT_EQ(conn->flush->pending(), 0u);
}

// A raw TCP connection to the test server.
int raw_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(RequestHead, PiecesOversizeAndTimeout) {
  ServeTimings t;
  t.head_deadline = std::chrono::milliseconds(300);
  Server s(t);
  test_support::LogCapture logs;
  log::set_debug(true);

  // A head sent in pieces is answered once complete, also when the peer
  // ends its sending half with the last piece.
  for (bool half_close : {false, true}) {
    int fd = raw_connect(s.port);
    ASSERT_GE(fd, 0);
    for (std::string_view piece : {"GET /hea", "lth HTTP/1.1\r\nHost: x\r\n", "\r\n"}) {
      ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      if (half_close && piece == "\r\n") ::shutdown(fd, SHUT_WR);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(read_all(fd).find("HTTP/1.1 200 OK\r\n"), std::string::npos) << half_close;
    ::close(fd);
  }
  int fd = -1;

  // Exactly 8192 bytes ending in the blank line is a head; 8192 without is not.
  std::string head = "GET /nope HTTP/1.1\r\nX: ";
  head += std::string(8192 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 8192u);
  auto ok = test_support::http_exchange(s.ep(), head);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 404);
  fd = raw_connect(s.port);
  std::string big(8192, 'b');
  ASSERT_EQ(::write(fd, big.data(), big.size()), 8192);
  EXPECT_EQ(read_all(fd), "");  // dropped without an answer
  ::close(fd);

  // A head that never completes ends the connection without an answer.
  fd = raw_connect(s.port);
  ASSERT_EQ(::write(fd, "GET /", 5), 5);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
  log::set_debug(false);
  EXPECT_EQ(logs.matching("DEBUG tillerd.conn_end err=request head exceeds 8192 bytes").size(), 1u);
  EXPECT_EQ(logs.matching("DEBUG tillerd.conn_end err=request head timed out").size(), 1u);
}

// Every head whose request line has a space is routed, whatever else it
// lacks (a version, a colon in a line); only the exact Upgrade name asks
// for an upgrade. Sent whole (routed on the accepting thread) and in two
// pieces (routed in the event loop), each gets the same answer.
TEST(RequestHead, RoutedOnTheRequestLinesSpaceAlone) {
  Server s;
  struct Case {
    std::string head;
    std::string answer;  // its first line and body; empty: dropped unanswered
  } cases[] = {
      {"GET /health\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /health HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /ws HTTP/1.1\r\nUpgrade : websocket\r\n\r\n", "HTTP/1.1 404 Not Found|{\"status\":\"notFound\"}"},
      {"GET /elsewhere HTTP/1.1\r\nno colon\r\nupgrade:  WEBSOCKET \r\n\r\n",
       "HTTP/1.1 404 Not Found|{\"status\":\"notFound\"}"},
      {"POST /mcp/a1\r\nAccept: application/json\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 404 Not Found|{\"error\":\"unknownAgent\"}"},
      {"GET\r\n\r\n", ""},
      // An upgrade to /ws that Beast's handshake cannot read is closed.
      {"GET /ws\r\nUpgrade: websocket\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    for (bool pieces : {false, true}) {
      int fd = raw_connect(s.port);
      ASSERT_GE(fd, 0);
      const size_t cut = pieces ? 5 : c.head.size();
      ASSERT_EQ(::write(fd, c.head.data(), cut), static_cast<ssize_t>(cut));
      if (pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(::write(fd, c.head.data() + cut, c.head.size() - cut), static_cast<ssize_t>(c.head.size() - cut));
      }
      const std::string got = read_all(fd);
      ::close(fd);
      const std::string first = got.substr(0, got.find("\r\n"));
      const size_t body_at = got.find("\r\n\r\n");
      const std::string body = body_at == std::string::npos ? "" : got.substr(body_at + 4);
      EXPECT_EQ(body.empty() || first.ends_with("200 OK") ? first : first + "|" + body, c.answer) << c.head << " pieces " << pieces;
    }
  }
}

// Silent connections, and those that sent part of a head and then stopped:
// past the bound the oldest waiting one is let go at once, so those that
// speak are served long before any head deadline.
TEST(RequestHead, SilentConnectionsPastTheBoundLetTheOldestGo) {
  Server s({}, false, 8);
  test_support::LogCapture logs;
  log::set_debug(true);
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(raw_connect(s.port));
    ASSERT_GE(silent.back(), 0);
    if (i % 2 == 1) {
      ASSERT_EQ(::write(silent.back(), "GET /hea", 8), 8);
    }
    // Each is waiting before the next comes, so "oldest" is this order:
    // below the bound the count shows it; past it, the oldest one's end
    // does (the count stays at the bound).
    for (int k = 0; k < 200 && s.state->head_waiters.count() < std::min<size_t>(i + 1, 8); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (i >= 8) {
      pollfd ended{silent[static_cast<size_t>(i - 8)], POLLIN, 0};
      ASSERT_EQ(::poll(&ended, 1, 5000), 1) << "connection " << i - 8 << " was not let go for " << i;
    }
  }
  // The twelve oldest are closed by the engine without an answer (a read
  // sees the end, not its 5 s time-out; a reset where the engine closed
  // with the partial head unread).
  for (int i = 0; i < 12; ++i) {
    char c;
    errno = 0;
    ssize_t n = ::read(silent[i], &c, 1);
    if (i % 2 == 0) {
      EXPECT_EQ(n, 0) << i;
    } else {
      EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << i << " " << n << " " << errno;
    }
  }
  for (int i = 0; i < 200 && s.state->head_waiters.count() != 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s.state->head_waiters.count(), 8u);
  auto t0 = Clock::now();
  auto health = test_support::http_get(s.ep(), "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));  // far from the 10 s head deadline
  for (int fd : silent) ::close(fd);
  log::set_debug(false);
  EXPECT_GE(logs.matching("DEBUG tillerd.conn_end err=request head wait given up: too many connections waiting").size(), 12u);
  for (int i = 0; i < 200 && s.state->head_waiters.count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s.state->head_waiters.count(), 0u);
}

TEST(Listener, UnixSocketPathRules) {
  asio::io_context io;
  test_support::TempDir t;
  std::string base = (t / "").string();
  std::string p107 = base + std::string(107 - base.size(), 's');
  auto ok = listen_unix(io, p107);
  ASSERT_TRUE(ok) << ok.error().text();
  std::string p108 = p107 + "x";
  auto too_long = listen_unix(io, p108);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "unix socket path is 108 bytes; platform limit is 108 bytes including NUL");

  // A live socket is left alone; a stale one is replaced, born 0600.
  EXPECT_EQ(listen_unix(io, p107).error().text(), "unix socket is already served by a live daemon");
  std::string stale = (t / "deep" / "er" / "stale.sock").string();
  { auto first = listen_unix(io, stale); ASSERT_TRUE(first); }
  struct stat st {};
  ASSERT_EQ(::stat((t / "deep" / "er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = listen_unix(io, stale);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(::lstat(stale.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(t / "plain") << "x";
  EXPECT_EQ(listen_unix(io, (t / "plain").string()).error().text(), "refusing to replace a non-socket unix endpoint");
  EXPECT_TRUE(std::filesystem::exists(t / "plain"));
}

TEST(Dispatch, AnswersWithoutAgents) {
  Server s;
  auto c = s.client();
  struct Case {
    std::string msg;
    std::optional<std::string> agent;
    std::string type;
    std::string code;
    std::string message;
  } cases[] = {
      {R"({"type":"userMessage","content":"hi","messageId":"m1"})", std::nullopt, "error", "noAgentId",
       "message requires an agentId"},
      {R"({"type":"userMessage","content":"hi","messageId":"m1"})", "a", "error", "noChild",
       "no live claude child for this agent"},
      {R"({"type":"mcp","requestId":"vuvudazid-1","op":{"kind":"status"}})", "a", "error", "badRequest",
       "invalid mcp request id"},
      {R"({"type":"codexConfig","requestId":"","op":{"kind":"list"}})", "a", "error", "badRequest",
       "invalid codex config request id"},
      {R"({"type":"codexConfig","requestId":"r1","op":{"kind":"list"}})", "a", "event", "", ""},
      {R"({"type":"subscribe"})", "a", "turnIdle", "", ""},
      {R"({"type":"release"})", "a", "released", "", ""},
      {R"({"type":"uploadBegin","filename":"x.png","len":33554433,"uploadId":"u1"})", "a", "error", "uploadFailed",
       "upload exceeds 33554432 bytes"},
      {R"({"type":"historyQuery","requestId":"h1","query":"x","limit":5,"cwdPrefixes":[]})", std::nullopt,
       "historyResults", "", ""},
      {R"({"type":"childrenByPath","path":"/w"})", std::nullopt, "childrenInPath", "", ""},
      {R"({"type":"storeSnapshot","requestId":"s1"})", std::nullopt, "error", "badEnvelope", "unparsable envelope"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send_text(envelope(k.msg, k.agent)));
    auto v = c->read_json();
    ASSERT_TRUE(v) << k.msg;
    EXPECT_EQ(msg_type(*v), k.type) << k.msg;
    EXPECT_EQ(field(*v, "code"), k.code) << k.msg;
    EXPECT_EQ(field(*v, "message"), k.message) << k.msg;
    if (k.type == "error" && k.code == "noChild") {
      EXPECT_EQ(field(*v, "messageId"), "m1");
    }
    if (k.code == "uploadFailed") {
      EXPECT_EQ(field(*v, "uploadId"), "u1");
    }
    if (k.type == "event") {
      EXPECT_EQ(bj::serialize(v->at("msg").at("payload")),
                R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","error":"no live codex child for this agent"}})");
    }
  }
  // Uploads: a frame without an announcement, then one that misses its length.
  ASSERT_TRUE(c->send_binary("abc"));
  auto v = c->read_json();
  ASSERT_TRUE(v);
  EXPECT_EQ(field(*v, "message"), "binary frame without an uploadBegin");
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"uploadBegin","filename":"x.png","len":10,"uploadId":"u2"})", "a")));
  ASSERT_TRUE(c->send_binary("123456789"));
  v = c->read_json();
  ASSERT_TRUE(v);
  EXPECT_EQ(field(*v, "message"), "upload length mismatch");
  EXPECT_EQ(v->at("agentId").as_string(), "a");
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"uploadBegin","filename":"x.png","len":3,"uploadId":"u3"})", "a")));
  ASSERT_TRUE(c->send_binary("123"));
  v = c->read_json();
  ASSERT_TRUE(v);
  EXPECT_EQ(field(*v, "code"), "noChild");
  EXPECT_EQ(field(*v, "message"), "no clone known for this agent");

  // retireNow answers and the retirement ends the engine through the exit callback.
  test_support::LogCapture logs;
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"retireNow"})")));
  EXPECT_TRUE(c->read_type("shuttingDown"));
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"retireNow"})")));
  EXPECT_TRUE(c->read_type("shuttingDown"));
  auto code = s.exit_code.get_future();
  ASSERT_EQ(code.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(logs.matching("INFO tillerd.retire_now_duplicate — already stopping").size(), 1u);
  EXPECT_EQ(logs.matching("INFO tillerd.exit_deliberate reason=retireNow code=0").size(), 1u);
}

// Every kind of client message is served: the table must name each kind the
// protocol has, each gets its answer (or, for the kinds that answer nothing,
// the ping after it is the next thing read), and every kind that addresses
// one agent is refused without an agentId before anything else.
TEST(Dispatch, EveryKindIsServed) {
  Server s({}, true);
  auto c = s.client();
  struct Case {
    std::string msg;
    bool for_agent;
    std::string answer;  // the reply's type; empty: none
  } cases[] = {
      {R"({"type":"hello","protocolVersion":2})", false, "welcome"},
      {R"({"type":"ping"})", false, "pong"},
      {R"({"type":"userMessage","content":"hi","messageId":"m1"})", true, "error"},
      {R"({"type":"interrupt","cancelQueued":false})", true, "error"},
      {R"({"type":"controlResponse","payload":{}})", true, "error"},
      {R"({"type":"subscribe"})", true, "turnIdle"},
      {R"({"type":"unsubscribe"})", true, ""},
      {R"({"type":"hydrate","cwd":"/nowhere","attributedOnly":true})", true, "hydrated"},
      {R"({"type":"uploadBegin","filename":"x.png","len":3,"uploadId":"u1"})", true, ""},
      {R"({"type":"setPermissionMode","mode":"default"})", true, "error"},
      {R"({"type":"setModel","model":"m"})", true, "error"},
      {R"({"type":"setEffort","level":"high"})", true, "error"},
      {R"({"type":"setAutoResume","enabled":true})", true, "error"},
      {R"({"type":"mcp","requestId":"r1","op":{"kind":"status"}})", true, "error"},
      {R"({"type":"codexConfig","requestId":"r2","op":{"kind":"list"}})", true, "event"},
      {R"({"type":"renameSession","title":"t"})", true, "error"},
      {R"({"type":"workflowCancel","runId":"w"})", true, "error"},
      {R"({"type":"release"})", true, "released"},
      {R"({"type":"releaseIfIdle"})", true, "released"},
      {R"({"type":"spawn","argv":["/nonexistent/harness"],"cwd":"/","env":{}})", true, "error"},
      {R"({"type":"childrenByPath","path":"/w"})", false, "childrenInPath"},
      {R"({"type":"historyQuery","requestId":"h1","query":"x","limit":5,"cwdPrefixes":[]})", false, "historyResults"},
      {R"({"type":"historyRefresh","requestId":"h2"})", false, "historyAck"},
      {R"({"type":"historyPrepareReopen","requestId":"h3","sessionId":"s","targetCwd":"/w"})", false,
       "historyReopenReady"},
      {R"({"type":"storeSnapshot","requestId":"s1"})", false, "storeState"},
      {R"({"type":"storeApply","requestId":"s2","ops":[]})", false, "storeApplied"},
      {R"({"type":"storeSubscribe"})", false, ""},
      {R"({"type":"storeMigrate","requestId":"s3","source":"/nowhere","mode":"merge"})", false, "error"},
      {R"({"type":"browserResult","callId":"c1","response":{}})", false, ""},
      {R"({"type":"shutdownWhenIdle"})", false, "shuttingDown"},
      {R"({"type":"retireNow"})", false, "shuttingDown"},
  };
  std::set<std::string> named;
  for (const auto& k : cases) named.insert(std::string(bj::parse(k.msg).at("type").as_string()));
  for (std::string_view word : protocol::kClientMsgWords) EXPECT_TRUE(named.count(std::string(word))) << word;
  EXPECT_EQ(named.size(), std::size(protocol::kClientMsgWords));

  for (const auto& k : cases) {
    if (!k.for_agent) continue;
    ASSERT_TRUE(c->send_text(envelope(k.msg, std::nullopt)));
    auto v = c->read_json();
    ASSERT_TRUE(v) << k.msg;
    EXPECT_EQ(field(*v, "code"), "noAgentId") << k.msg;
  }
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send_text(envelope(k.msg, k.for_agent ? std::optional<std::string>("a") : std::nullopt)));
    std::string type = k.answer;
    if (type.empty()) {
      ASSERT_TRUE(c->send_text(envelope(R"({"type":"ping"})")));
      type = "pong";
    }
    // The store's watch may send its own frames in between.
    auto v = c->read_until([](const bj::value& e) { return msg_type(e) != "storeChanged"; });
    ASSERT_TRUE(v) << k.msg;
    EXPECT_EQ(msg_type(*v), type) << k.msg << " answered " << bj::serialize(*v);
  }
}

TEST(StoreTicker, RunsWhileSomeoneIsSubscribed) {
  ServeTimings t;
  t.store_tick = std::chrono::milliseconds(20);
  Server s(t, true);
  const auto& store = *s.state->store.get();
  auto ticks = [&] { return store->handle.watch_count(); };
  auto wait_for = [&](uint64_t n) {
    for (int i = 0; i < 500 && ticks() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ticks() >= n;
  };
  store->subscribers.add(1);
  store_watch_ticker_start(*s.state, store);
  store_watch_ticker_start(*s.state, store);  // once per store
  EXPECT_TRUE(wait_for(4));
  store->subscribers.remove(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  uint64_t idle = ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ticks(), idle);  // no check without subscribers
  store->subscribers.add(2);
  EXPECT_TRUE(wait_for(idle + 1));
  store->subscribers.remove(2);
}

TEST(StorePump, StopsWhenTheConnectionEnds) {
  Server s({}, true);
  auto c = s.client();
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"storeSubscribe"})")));
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"storeSubscribe"})")));  // a second one changes nothing
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"ping"})")));
  ASSERT_TRUE(c->read_type("pong"));
  const auto& store = *s.state->store.get();
  EXPECT_EQ(store->subscribers.count(), 1u);
  store->handle.revisions().publish(41);
  auto changed = c->read_type("storeChanged");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->at("msg").at("revision").as_int64(), 41);
  c->close();
  for (int i = 0; i < 500 && store->subscribers.count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(store->subscribers.count(), 0u);
}

// A pump that fell behind the broadcast sends one storeChanged, with the
// store's revision as it stands, in place of every notice it lost; the next
// notice comes as it is. The store held by the test keeps the new pump from
// starting while the broadcast overruns it.
TEST(StorePump, AfterALagOneNoticeWithTheCurrentRevision) {
  Server s({}, true);
  const auto& store = *s.state->store.get();
  ASSERT_TRUE(store::store_apply_task(store->handle, std::nullopt, {}));
  ASSERT_TRUE(store::store_apply_task(store->handle, std::nullopt, {}));
  auto c = s.client();
  {
    auto held = store::store_dir_lock(store->handle);
    ASSERT_TRUE(held);
    ASSERT_TRUE(c->send_text(envelope(R"({"type":"storeSubscribe"})")));
    for (int i = 0; i < 500 && store->subscribers.count() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(store->subscribers.count(), 1u);
    for (uint64_t r = 1000; r < 1000 + store::RevisionBroadcast::kSlots + 6; ++r) store->handle.revisions().publish(r);
  }
  auto first = c->read_type("storeChanged");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("msg").at("revision").as_int64(), 2);
  store->handle.revisions().publish(5000);
  auto next = c->read_type("storeChanged");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at("msg").at("revision").as_int64(), 5000);
}

}  // namespace
}  // namespace quorrin::server
