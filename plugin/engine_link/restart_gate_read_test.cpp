// The restart gate's reading of an engine: /ready children merged with the
// link's table, the link's table alone when the engine gives no usable
// answer, what the link saw last when it is not ready either, and
// "unreadable" when nothing holds.
#include "plugin/engine_link/restart_gate_read.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/engine_link/conn_io.h"

namespace quorrin::engine_link {
namespace {

using namespace std::chrono_literals;

// A loopback listener that answers every request with one fixed HTTP reply
// (or, with an empty reply, closes without a word).
class FixedHttp {
 public:
  explicit FixedHttp(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        ++requests_;
        char buf[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
          head.append(buf, static_cast<size_t>(r));
        }
        if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~FixedHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread th_;
};

std::string http(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Sorted, so lists in no particular order compare.
std::vector<std::string> words(const std::vector<GateAgentState>& v) {
  std::vector<std::string> out;
  for (const auto& s : v)
    out.push_back(std::string(s.alive ? "A" : "a") + (s.turn ? "T" : "t") + (s.attention ? "N" : "n") +
                  (s.background ? "B" : "b"));
  std::sort(out.begin(), out.end());
  return out;
}

// A link is ready only with a connection: one over a socket pair nobody
// reads does.
void make_ready(EngineClient& c) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  c.connection.set(std::make_shared<EngineConnection>("local", std::make_shared<EngineConnIo>(), sv[0]));
  c.status.set(EngineStatus::ready("1"));
}

ClientRef link_on(uint16_t port, bool ready) {
  auto c = std::make_shared<EngineClient>();
  c->port.set(port);
  if (ready) make_ready(*c);
  else c->status.set(EngineStatus::of("connecting"));
  return c;
}

TEST(RestartGateRead, ReadyChildrenGiveEachAgentsFlags) {
  struct Case {
    const char* name;
    const char* child;  // one element of "children"
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"busy true, turnOpen false", R"({"agentId":"a","busy":true,"turnOpen":false})", {"Atnb"}},
      {"busy false alone", R"({"agentId":"a","busy":false})", {"Atnb"}},
      {"neither", R"({"agentId":"a"})", {"ATnb"}},
      {"no background work", R"({"agentId":"a","turnOpen":false,"openTasks":0,"backgroundShells":0,"workflow":false})",
       {"Atnb"}},
      {"a workflow alone", R"({"agentId":"a","turnOpen":false,"workflow":true})", {"AtnB"}},
      {"open tasks", R"({"agentId":"a","turnOpen":false,"openTasks":2})", {"AtnB"}},
      {"background shells", R"({"agentId":"a","turnOpen":false,"backgroundShells":1})", {"AtnB"}},
      {"a workflow that is not a boolean", R"({"agentId":"a","turnOpen":false,"workflow":"yes","openTasks":-1})",
       {"Atnb"}},
      {"dead", R"({"agentId":"a","alive":false,"turnOpen":true})", {"aTnb"}},
      {"alive not a boolean", R"({"agentId":"a","alive":0,"turnOpen":false})", {"Atnb"}},
      {"the later of two counts", R"({"agentId":"a","turnOpen":true},{"agentId":"a","turnOpen":false})", {"Atnb"}},
      {"no agent id, a numeric one, not an object", R"({"turnOpen":true},{"agentId":7},"a",{"agentId":"b"})",
       {"ATnb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedHttp engine(http(200, std::string(R"({"children":[)") + c.child + "]}"));
    auto r = engine_restart_gate_watch({link_on(engine.port(), false)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(words(*r), c.want);
  }
}

// The link's table adds what the engine cannot know (an agent waiting for
// the user) and what it saw itself; agents only the table knows are not
// added.
TEST(RestartGateRead, TheLinksTableIsMergedIntoTheReadyAgents) {
  FixedHttp engine(http(503, R"({"children":[{"agentId":"waits","turnOpen":false},)"
                             R"({"agentId":"quiet","turnOpen":false},{"agentId":"turning","turnOpen":false}]})"));
  auto c = link_on(engine.port(), true);
  c->known_agents.set({"waits", "turning", "only-here"});
  c->status_table.set({{"waits", "attention"}, {"only-here", "attention"}});
  c->open_turns.set({"turning", "only-here"});
  auto r = engine_restart_gate_watch({c});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(words(*r), (std::vector<std::string>{"ATnb", "AtNb", "Atnb"}));
  EXPECT_EQ(std::count_if(r->begin(), r->end(), gate_state_holds), 2);
}

// No usable answer: a ready link gives its own table, with a warning; a
// link that is not ready its last-seen states, when fresh enough and
// holding; else "unreadable".
TEST(RestartGateRead, WithoutAnswerTheLinkOrWhatItSawLastSpeaks) {
  for (const char* reply : {"", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnope!", "HTTP/1.1 200 OK\r\n\r\n{}",
                            "HTTP/1.1 200 OK\r\n\r\n{\"children\":{}}"}) {
    SCOPED_TRACE(reply);
    FixedHttp engine(reply);
    auto c = link_on(engine.port(), true);
    c->known_agents.set({"x"});
    c->open_turns.set({"x"});
    test_support::LogCapture logs;
    auto r = engine_restart_gate_watch({c});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(words(*r), (std::vector<std::string>{"ATnb"}));
    EXPECT_TRUE(logs.has("WARN restart_gate.ready_unreadable role=primary using=fold"));
    EXPECT_GE(engine.requests(), 1);
  }
  {
    // No port and an endpoint port of 0: nothing is asked.
    auto c = std::make_shared<EngineClient>();
    make_ready(*c);
    c->role.store(ClientRole::Legacy);
    test_support::LogCapture logs;
    auto r = engine_restart_gate_watch({c});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(logs.has("WARN restart_gate.ready_unreadable role=legacy using=fold"));
  }
  {
    // The endpoint's own port is asked when the link has none.
    FixedHttp engine(http(200, R"({"children":[{"agentId":"e","turnOpen":true}]})"));
    auto c = std::make_shared<EngineClient>(LocalEndpoint{engine.port()});
    auto r = engine_restart_gate_watch({c});
    ASSERT_TRUE(r);
    EXPECT_EQ(words(*r), (std::vector<std::string>{"ATnb"}));
  }
  FixedHttp silent("");
  auto c = link_on(silent.port(), false);
  c->role.store(ClientRole::Peer);
  EXPECT_EQ(engine_restart_gate_watch({c}).error(), "unreadable");  // never recorded
  const auto old = std::chrono::steady_clock::now() - 90s;
  c->lost_uploads_snapshot.set({{{"held", true, false, false}, {"idle", false, false, false}}, old});
  EXPECT_EQ(engine_restart_gate_watch({c}).error(), "unreadable");  // 90 s against 60
  test_support::LogCapture logs;
  auto any = engine_restart_gate_watch({c, 1500ms, std::nullopt});
  ASSERT_TRUE(any);
  EXPECT_EQ(words(*any), (std::vector<std::string>{"ATnb", "Atnb"}));
  ASSERT_EQ(logs.matching("WARN restart_gate.daemon_last_seen role=peer age_ms=").size(), 1u);
  EXPECT_NE(logs.matching("restart_gate.daemon_last_seen")[0].find(" children=2"), std::string::npos);
  // Fresh, but nobody holds: not used.
  c->lost_uploads_snapshot.set({{{"idle", false, false, false}}, std::chrono::steady_clock::now()});
  EXPECT_EQ(engine_restart_gate_watch({c, 1500ms, std::nullopt}).error(), "unreadable");
  // Recorded a moment from now (a clock step): age 0.
  c->lost_uploads_snapshot.set({{{"w", false, true, false}}, std::chrono::steady_clock::now() + 5s});
  logs.clear();
  ASSERT_TRUE(engine_restart_gate_watch({c}));
  EXPECT_TRUE(logs.has("WARN restart_gate.daemon_last_seen role=peer age_ms=0 children=1"));
}

// An empty children array is an answer: no agents, not "unreadable".
TEST(RestartGateRead, AnEmptyChildrenArrayIsAnEmptyList) {
  FixedHttp engine(http(200, R"({"children":[]})"));
  auto r = engine_restart_gate_watch({link_on(engine.port(), false)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace quorrin::engine_link
