// The real tillerd serving on a loopback port or a unix socket: start-up
// refusals, probes, WebSocket admission, the hello handshake, envelope
// errors, store requests and subscriptions, signals, the log file, a slow
// reader and many concurrent clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {
namespace {

namespace bj = boost::json;

const std::string kToken = "e2e-token-0123456789";

// One engine in a fresh folder; the engine directory follows the layout
// whose name gives the engine a family (and so an identity and a store).
using Engine = EngineE2e;
EngineBuilder engine(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {},
                     bool unix_socket = false) {
  return EngineBuilder(kToken).args(std::move(extra)).env(std::move(env)).socket(
      unix_socket ? std::optional<std::filesystem::path>("run/engine.sock") : std::nullopt);
}

int run_tillerd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::filesystem::path& out, std::string* output) {
  auto p = EngineProcess::start(TILLERD_BIN, {args, env, {"QUORRIN_TILLERD_TOKEN", "QUORRIN_TILLERD_TOKEN_FILE"}}, out);
  if (!p) return -100;
  auto st = p->wait_exit(std::chrono::seconds(10));
  if (output) *output = p->output();
  return st ? *st : -101;
}

TEST(ServeStartup, RefusalsExitWithStatusTwo) {
  TempDir t("quorrin-e2e");
  std::string out;
  EXPECT_EQ(run_tillerd({"serve"}, {}, t / "a.log", &out), 2);
  EXPECT_NE(out.find("ERROR tillerd.bad_args err=one of --port or --socket is required"), std::string::npos) << out;
  EXPECT_NE(out.find("usage: quorrin-engine (--port <u16> | --socket <path>) [--launcher <path>]"), std::string::npos);

  EXPECT_EQ(run_tillerd({"serve", "--port", "x"}, {}, t / "b.log", &out), 2);
  EXPECT_NE(out.find("err=--port must be a u16: invalid digit found in string"), std::string::npos) << out;

  EXPECT_EQ(run_tillerd({"serve", "--port", "0"}, {}, t / "c.log", &out), 2);
  EXPECT_NE(out.find("ERROR tillerd.no_token err=no tillerd token: set QUORRIN_TILLERD_TOKEN_FILE or "
                     "QUORRIN_TILLERD_TOKEN"),
            std::string::npos)
      << out;

  std::ofstream(t / "empty-token") << "  \n";
  EXPECT_EQ(run_tillerd({"serve", "--port", "0"},
                        {{"QUORRIN_TILLERD_TOKEN_FILE", (t / "empty-token").string()}, {"QUORRIN_TILLERD_TOKEN", "x"}},
                        t / "d.log", &out),
            2);
  EXPECT_NE(out.find("err=tillerd token file is empty"), std::string::npos) << out;
}

TEST(ServeStartup, BuildStampAndBusyPort) {
  TempDir t("quorrin-e2e");
  std::string out;
  EXPECT_EQ(run_tillerd({"build-stamp", "--ignored"}, {}, t / "s.log", &out), 0);
  auto v = bj::parse(out);
  EXPECT_EQ(v.at("buildNumber").as_int64(), 1793084113);
  EXPECT_EQ(v.at("buildId").as_string().size(), 16u);

  Engine e(engine());
  EXPECT_EQ(run_tillerd({"serve", "--port", std::to_string(e.ep().port)}, {{"QUORRIN_TILLERD_TOKEN", kToken}},
                        t / "busy.log", &out),
            1);
  EXPECT_NE(out.find("Error: bind 127.0.0.1:" + std::to_string(e.ep().port) + ": "), std::string::npos) << out;

  // The listen and machine lines come before any task of the engine starts.
  std::string lines = e.out();
  size_t listen = lines.find("INFO tillerd.listen port=");
  size_t machine = lines.find("INFO tillerd.machine claude_procs=");
  size_t reaper = lines.find("INFO tillerd.reaper_start");
  ASSERT_NE(listen, std::string::npos) << lines;
  // Asked for port 0, the line names the port asked for; the engine serves
  // on the one the system chose.
  EXPECT_EQ(lines.compare(listen, 27, "INFO tillerd.listen port=0 "), 0) << lines;
  EXPECT_NE(e.ep().port, 0);
  ASSERT_NE(machine, std::string::npos) << lines;
  ASSERT_NE(reaper, std::string::npos) << lines;
  EXPECT_LT(listen, machine) << lines;
  EXPECT_LT(machine, reaper) << lines;
}

TEST(ServeProbes, HealthReadyAndNotFound) {
  Engine e(engine());
  auto health = http_get(e.ep(), "/health");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
  auto h = bj::parse(health->body).as_object();
  EXPECT_EQ(h.at("status").as_string(), "ok");
  EXPECT_EQ(h.at("protocolVersion").as_int64(), 2);
  EXPECT_EQ(h.at("transport").as_string(), "loopback");
  EXPECT_EQ(h.at("engineId").as_string().size(), 36u);
  EXPECT_EQ(h.at("generation").as_string(), "2");
  EXPECT_NE(health->raw.find("Content-Length: " + std::to_string(health->body.size()) + "\r\n"), std::string::npos);

  // The method is not examined.
  auto post = http_exchange(e.ep(), "POST /health HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);

  auto ready = http_get(e.ep(), "/ready?x=1");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  auto r = bj::parse(ready->body).as_object();
  EXPECT_EQ(r.at("status").as_string(), "ready");
  EXPECT_EQ(r.at("connections").as_int64(), 0);
  auto features = bj::serialize(r.at("features"));
  EXPECT_NE(features.find("\"engineStore\""), std::string::npos);

  auto missing = http_get(e.ep(), "/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->body, R"({"status":"notFound"})");

  auto upgrade_elsewhere =
      http_exchange(e.ep(), "GET /ready HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  ASSERT_TRUE(upgrade_elsewhere);
  EXPECT_EQ(upgrade_elsewhere->status, 404);
}

// Heads an attacker might send. Of two Authorization fields the first
// decides: the right token after a wrong one is refused, a wrong one after
// the right token is not looked at; a head is routed on its request line's
// space alone (no version, a line without a colon, a blank before a colon,
// a NUL in the path), and only an exact Upgrade line asks for an upgrade (a
// folded one does not); a declared body past every limit does not stop a
// probe, whose body is never read.
TEST(ServeWebSocket, HostileHeads) {
  Engine e(engine());
  WsClient::Options wrong_first;
  wrong_first.headers = {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + kToken}};
  auto refused = WsClient::connect(e.ep(), wrong_first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "status 401");
  WsClient::Options right_first;
  right_first.token = kToken;
  right_first.headers = {{"Authorization", "Bearer wrong"}};
  EXPECT_TRUE(WsClient::connect(e.ep(), right_first));

  struct Case {
    std::string head;
    int status;  // 0: the connection ends without an answer
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 200},
      {"GET /health HTTP/1.1\r\nHost : x\r\n\r\n", 200},
      {"GET /health\r\n\r\n", 200},
      {std::string("GET /he\0lth HTTP/1.1\r\n\r\n", 24), 404},
      {"GET/health\r\n\r\n", 0},
      {"GET /health HTTP/1.1\r\nContent-Length: 999999999999999\r\n\r\n", 200},
      {"GET /ready HTTP/1.1\r\nUpgrade:\r\n websocket\r\n\r\n", 200},
      {"GET /ready HTTP/1.1\r\nUpgrade : websocket\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    auto a = http_exchange(e.ep(), c.head);
    if (c.status == 0) {
      EXPECT_FALSE(a) << c.head;
    } else {
      ASSERT_TRUE(a) << c.head << a.error();
      EXPECT_EQ(a->status, c.status) << c.head;
    }
  }
  // The engine still serves after all of them.
  auto health = http_get(e.ep(), "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(ServeWebSocket, BearerTokenIsRequired) {
  Engine e(engine());
  auto none = WsClient::connect(e.ep(), WsClient::Options{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "status 401");
  auto wrong = WsClient::connect(e.ep(), std::string("e2e-token-0123456788"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "status 401");
  WsClient::Options lower;
  lower.headers = {{"Authorization", "bearer   " + kToken + "  "}};
  auto spaced = WsClient::connect(e.ep(), lower);
  EXPECT_TRUE(spaced) << spaced.error();
  ASSERT_TRUE(e.proc().wait_output("tillerd.conn_open connections=1 transport=loopback"));
  std::string out = e.proc().output();
  size_t first = out.find("WARN tillerd.auth_rejected reason=bad_or_missing_bearer");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("WARN tillerd.auth_rejected", first + 1), std::string::npos);
  EXPECT_EQ(out.find(kToken), std::string::npos) << "the token must never be logged";

  // Any program of the same user (the engine's own harnesses too) can read
  // the engine's environment block: the token must not be there either.
  std::ifstream environ_file("/proc/" + std::to_string(e.proc().pid()) + "/environ", std::ios::binary);
  std::string block((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(block.find(kToken), std::string::npos);
  EXPECT_EQ(block.find("e2e-token"), std::string::npos);
}

TEST(ServeWebSocket, HelloFirstThenEnvelopes) {
  Engine e(engine());
  auto c = e.connect({.greet = false});
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"ping"})")));
  auto refused = c->read_json();
  ASSERT_TRUE(refused);
  EXPECT_EQ(msg_type(*refused), "error");
  EXPECT_EQ(msg_field(*refused, "code"), "badRequest");
  EXPECT_EQ(msg_field(*refused, "message"), "hello must be the first message");

  // An unreadable frame is answered and the connection keeps working.
  ASSERT_TRUE(c->send_text("{}"));
  auto bad = c->read_json();
  ASSERT_TRUE(bad);
  EXPECT_EQ(msg_field(*bad, "code"), "badEnvelope");
  EXPECT_EQ(msg_field(*bad, "message"), "unparsable envelope");

  auto welcome = c->hello("e2e window", "run-0123456789", {"browserRelay"});
  ASSERT_TRUE(welcome);
  EXPECT_EQ(msg_field(*welcome, "daemonVersion"), "0.1.0");
  EXPECT_EQ(msg_field(*welcome, "engineId").size(), 36u);

  ASSERT_TRUE(c->send_text(envelope(R"({"type":"ping"})", "agent-7")));
  auto pong = c->read_json();
  ASSERT_TRUE(pong);
  EXPECT_EQ(msg_type(*pong), "pong");
  EXPECT_EQ(pong->at("agentId").as_string(), "agent-7");

  ASSERT_TRUE(c->send_text(envelope(R"({"type":"interrupt"})")));
  auto no_agent = c->read_json();
  ASSERT_TRUE(no_agent);
  EXPECT_EQ(msg_field(*no_agent, "code"), "noAgentId");
  EXPECT_FALSE(no_agent->as_object().contains("agentId"));

  ASSERT_TRUE(c->send_text(envelope(R"({"type":"setModel","model":"m"})", "agent-7")));
  auto no_child = c->read_json();
  ASSERT_TRUE(no_child);
  EXPECT_EQ(msg_field(*no_child, "code"), "noChild");
  EXPECT_EQ(msg_field(*no_child, "message"), "no live claude child for this agent");

  // A second hello is answered by a fresh welcome.
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"hello","protocolVersion":1})")));
  EXPECT_TRUE(c->read_type("welcome"));

  auto ready = http_get(e.ep(), "/ready");
  ASSERT_TRUE(ready);
  auto r = bj::parse(ready->body).as_object();
  EXPECT_EQ(r.at("connections").as_int64(), 1);
  auto client = r.at("clients").as_array().at(0).as_object();
  EXPECT_EQ(client.at("label").as_string(), "e2e window");
  EXPECT_EQ(client.at("runId").as_string(), "run-0123");

  std::string out = e.proc().output();
  EXPECT_NE(out.find("WARN tillerd.bad_envelope bytes=2 err_line=1"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO tillerd.client_hello conn="), std::string::npos);
  EXPECT_NE(out.find("label=\"e2e window\" capabilities=browserRelay run=run-0123"), std::string::npos) << out;
  EXPECT_NE(out.find("client_protocol=2 daemon_protocol=2 client_version=test"), std::string::npos);
}

// Values a client chooses stay inside their pair of the line that logs them.
TEST(ServeLog, ClientValuesCannotForgeLines) {
  Engine e(engine());
  auto c = e.connect({.greet = false});
  ASSERT_TRUE(c->send_text(envelope(
      R"({"type":"hello","protocolVersion":2,"clientVersion":"1.0\n[vuvudazid] ERROR tillerd.forged x=1","clientRunId":"r\nERROR x"})")));
  ASSERT_TRUE(c->read_type("welcome"));
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"subscribe"})", R"(a\n[vuvudazid] ERROR tillerd.forged2 pid=1)")));
  ASSERT_TRUE(e.proc().wait_output("tillerd.subscribe_no_child"));
  std::string out = e.proc().output();
  EXPECT_EQ(out.find("\n[vuvudazid] ERROR tillerd.forged"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nERROR x"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(client_version="1.0\n[vuvudazid] ERROR tillerd.forged x=1")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(agent="a\n[vuvudazid] ERROR tillerd.forged2 pid=1")"), std::string::npos) << out;
}

TEST(ServeStore, ApplySnapshotAndExternalChange) {
  Engine e(engine());
  auto c = e.client();
  auto sub = e.client();
  ASSERT_TRUE(sub->send_text(envelope(R"({"type":"storeSnapshot","requestId":"s0"})")));
  auto first = sub->read_type("storeState");
  ASSERT_TRUE(first);
  ASSERT_TRUE(sub->send_text(envelope(R"({"type":"storeSubscribe"})")));

  ASSERT_TRUE(c->send_text(envelope(
      R"({"type":"storeApply","requestId":"a1","ops":[{"op":"catalogSet","kind":"projects","id":"p1","field":"name","value":"One"}]})")));
  auto applied = c->read_type("storeApplied");
  ASSERT_TRUE(applied);
  uint64_t rev = applied->at("msg").at("revision").to_number<uint64_t>();
  EXPECT_EQ(msg_field(*applied, "requestId"), "a1");

  auto changed = sub->read_type("storeChanged");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->at("msg").at("revision").to_number<uint64_t>(), rev);

  // A stale expectRevision is a conflict with both numbers.
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"storeApply","requestId":"a2","expectRevision":)" +
                                    std::to_string(rev - 1) + R"(,"ops":[]})")));
  auto conflict = c->read_type("error");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(msg_field(*conflict, "code"), "storeConflict");
  EXPECT_EQ(msg_field(*conflict, "message"), "requestId=a2 reason=revisionMismatch expected=" +
                                                 std::to_string(rev - 1) + " current=" + std::to_string(rev));

  ASSERT_TRUE(c->send_text(envelope(R"({"type":"storeSnapshot","requestId":"vuvudazid-x"})")));
  auto bad_id = c->read_type("error");
  ASSERT_TRUE(bad_id);
  EXPECT_EQ(msg_field(*bad_id, "message"), "bad requestId");

  ASSERT_TRUE(c->send_text(envelope(R"({"type":"storeSnapshot","requestId":"s1"})")));
  auto snap = c->read_type("storeState");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->at("msg").at("revision").to_number<uint64_t>(), rev);
  EXPECT_NE(bj::serialize(snap->at("msg").at("store")).find("\"One\""), std::string::npos);

  // Another process changes the store: the subscriber hears of it at the
  // next watch tick.
  std::string out;
  int st = run_tillerd({"store", "remove-projects", "--ids", "p1", "--engine-dir", e.engine_dir().string()}, {},
                       e.dir() / "cli.log", &out);
  ASSERT_EQ(st, 0) << out;
  auto external = sub->read_type("storeChanged", std::chrono::seconds(3));
  ASSERT_TRUE(external) << e.proc().output();
  EXPECT_GT(external->at("msg").at("revision").to_number<uint64_t>(), rev);
}

TEST(ServeUnixSocket, PrivateSocketAndHandshake) {
  Engine e(engine({}, {}, true));
  struct stat st {};
  ASSERT_EQ(::lstat(e.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((e.dir() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto health = http_get(e.ep(), "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(bj::parse(health->body).at("transport").as_string(), "unix");
  auto c = e.client();
  ASSERT_TRUE(c->send_text(envelope(R"({"type":"ping"})")));
  EXPECT_TRUE(c->read_type("pong"));
  EXPECT_TRUE(e.proc().wait_output("tillerd.conn_open connections=1 transport=unix"));

  // A second engine on the same socket refuses and leaves it in place.
  std::string out;
  EXPECT_EQ(run_tillerd({"serve", "--socket", e.socket()}, {{"QUORRIN_TILLERD_TOKEN", kToken}}, e.dir() / "2.log", &out),
            1);
  EXPECT_NE(out.find("Error: unix socket is already served by a live daemon"), std::string::npos) << out;
  EXPECT_TRUE(http_get(e.ep(), "/health"));
}

TEST(ServeSignals, TermEndsWithStatusZero) {
  Engine e(engine());
  auto c = e.client();
  e.proc().signal(SIGTERM);
  auto st = e.proc().wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  std::string out = e.proc().output();
  EXPECT_NE(out.find("INFO tillerd.signal sig=TERM action=retire"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO tillerd.exit_deliberate reason=signal code=0"), std::string::npos) << out;
}

TEST(ServeLog, EngineLogRotatesAtItsCap) {
  Engine e(engine({"--owner-claims"}, {{"QUORRIN_TEST_LOG_SIZE_CAP", "4096"}}));
  auto log = e.engine_dir() / "logs" / "engine.log";
  ASSERT_TRUE(std::filesystem::exists(log));
  for (int i = 0; i < 40 && !std::filesystem::exists(log.string() + ".1"); ++i) {
    auto c = e.client();
    c->close();
  }
  EXPECT_TRUE(std::filesystem::exists(log.string() + ".1"));
  // A rotation renames the full log aside, then opens the new one: seen
  // between the two, the log is not there for an instant.
  for (int i = 0; i < 1000 && !std::filesystem::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_LE(std::filesystem::file_size(log), 4096u);
  EXPECT_FALSE(std::filesystem::exists(log.string() + ".2"));
  std::ifstream in(log.string() + ".1");
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find("[vuvudazid] "), std::string::npos);
}

TEST(ServeBackPressure, SlowReaderIsTornDown) {
  Engine e(engine({}, {{"QUORRIN_TEST_OUT_QUEUE_STALL_MS", "300"}}));
  WsClient::Options o;
  o.token = kToken;
  o.receive_buffer = 4096;
  auto c = WsClient::connect(e.ep(), o);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->hello());
  // A store worth 8 KiB per snapshot: each small request earns a large answer.
  std::string big(8192, 'x');
  ASSERT_TRUE((*c)->send_text(envelope(R"({"type":"storeApply","requestId":"big","ops":[{"op":"catalogSet","kind":"projects","id":"p","field":"blob","value":")" +
                                       big + R"("}]})")));
  ASSERT_TRUE((*c)->read_type("storeApplied"));
  // Ask for answers and never read them: the socket, then the 1024 frames
  // of the out-queue fill, and the stalled connection is torn down.
  std::string snapshot = envelope(R"({"type":"storeSnapshot","requestId":"s"})");
  int sent = 0;
  while (sent < 100000 && (*c)->send_text(snapshot, std::chrono::seconds(2))) ++sent;
  EXPECT_GT(sent, 1024);
  ASSERT_TRUE(e.proc().wait_output("WARN tillerd.out_queue_stalled agent=- stall_s=0 action=teardown", std::chrono::seconds(10)))
      << e.proc().output();
  EXPECT_TRUE(e.proc().wait_output("WARN tillerd.conn_teardown reason=outQueueStalled"));
  EXPECT_TRUE(e.proc().wait_output("tillerd.conn_close connections=0"));
  // The engine serves others all the same.
  auto other = e.client();
  ASSERT_TRUE(other->send_text(envelope(R"({"type":"ping"})")));
  EXPECT_TRUE(other->read_type("pong"));
}

// The engine's peak resident memory in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Clients that ask for large answers and never read hold the out-queue's
// byte bound each, not its 1024 frames of answers: 280 KB snapshots would
// be some 280 MiB a connection.
TEST(ServeBackPressure, NeverReadingClientsHoldAtMostTheByteBound) {
  Engine e(engine({}, {{"QUORRIN_TEST_OUT_QUEUE_STALL_MS", "1500"}}));
  {
    auto c = e.client();
    std::string big(280 * 1024, 'x');
    ASSERT_TRUE(c->send_text(envelope(R"({"type":"storeApply","requestId":"big","ops":[{"op":"catalogSet","kind":"projects","id":"p","field":"blob","value":")" +
                                      big + R"("}]})")));
    ASSERT_TRUE(c->read_type("storeApplied"));
  }
  long before = peak_rss_kib(e.proc().pid());
  ASSERT_GT(before, 0);
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    WsClient::Options o;
    o.token = kToken;
    o.receive_buffer = 4096;
    auto c = WsClient::connect(e.ep(), o);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->hello());
    clients.push_back(std::move(*c));
  }
  // 1,500 requests each: far more answers than fit in the byte bound.
  std::vector<std::thread> threads;
  std::string snapshot = envelope(R"({"type":"storeSnapshot","requestId":"s"})");
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 1500 && clients[i]->send_text(snapshot, std::chrono::seconds(1)); ++n) {
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(e.proc().wait_output("tillerd.conn_close connections=0", std::chrono::seconds(20)));
  for (int i = 0; i < 100 && count_of(e.proc().output(), "WARN tillerd.conn_teardown reason=outQueueStalled") < kClients; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count_of(e.proc().output(), "WARN tillerd.conn_teardown reason=outQueueStalled"), size_t{kClients});
  // Each stalled queue held at most 16 MiB and one answer, whatever was
  // asked; with the answers in flight and the allocator's own keep that is
  // well under 48 MiB a client (unbounded, it was over 280 MiB).
  long peak = peak_rss_kib(e.proc().pid());
  EXPECT_LT(peak - before, kClients * 48 * 1024) << "KiB held at the peak beyond the start: " << (peak - before);
  auto other = e.client();
  ASSERT_TRUE(other->send_text(envelope(R"({"type":"ping"})")));
  EXPECT_TRUE(other->read_type("pong"));
}

// Under a 1,024 descriptor limit, 1,100 connections that never send a
// request cannot lock /health and new clients out: the engine bounds those
// waiting for their request head and lets the oldest go.
TEST(ServeLoad, SilentConnectionFloodUnderALowDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1400) GTEST_SKIP() << "the test needs 1,400 descriptors of its own";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  TempDir dir("quorrin-e2e");
  EngineOptions o;
  o.args = {"--nofile=1024:1024", TILLERD_BIN, "serve", "--port", "0", "--engine-dir",
            (dir / "engines" / "dev-1").string()};
  o.env = {{"QUORRIN_TILLERD_TOKEN", kToken}, {"QUORRIN_TILLERD_DEBUG", "1"}};
  o.unset = {"QUORRIN_TILLERD_TOKEN_FILE"};
  auto p = EngineProcess::start("/usr/bin/prlimit", o, dir / "out.log");
  ASSERT_TRUE(p) << p.error();
  auto serving = p->wait_serving(dir / "engines" / "dev-1" / "logs" / "engine.log");
  ASSERT_TRUE(serving) << serving.error();
  Endpoint ep = *serving;
  uint16_t port = ep.port;

  std::vector<int> silent;
  for (int i = 0; i < 1100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    silent.push_back(fd);
  }
  // Served at once, not after the 10 s head deadline of the silent ones.
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto health = http_get(ep, "/health");
    ASSERT_TRUE(health) << round;
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << round;
  }
  auto c = WsClient::connect(ep, kToken);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->hello());
  ASSERT_TRUE((*c)->send_text(envelope(R"({"type":"ping"})")));
  EXPECT_TRUE((*c)->read_type("pong"));
  for (int fd : silent) ::close(fd);
  std::string out = p->output();
  EXPECT_NE(out.find("err=request head wait given up: too many connections waiting"), std::string::npos);
  EXPECT_EQ(out.find("WARN tillerd.accept err="), std::string::npos) << "no accept may fail for want of descriptors";
  ::setrlimit(RLIMIT_NOFILE, &own);
}

TEST(ServeLoad, TwoHundredConcurrentClients) {
  Engine e(engine());
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<WsClient>> clients(kClients);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kClients; i += 8) {
        auto c = WsClient::connect(e.ep(), kToken);
        if (!c || !(*c)->hello("load", "run-" + std::to_string(i))) continue;
        if (!(*c)->send_text(envelope(R"({"type":"ping"})"))) continue;
        if ((*c)->read_type("pong")) ++ok;
        clients[i] = std::move(*c);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kClients);
  auto ready = http_get(e.ep(), "/ready");
  ASSERT_TRUE(ready);
  auto r = bj::parse(ready->body).as_object();
  EXPECT_EQ(r.at("connections").as_int64(), kClients);
  EXPECT_EQ(r.at("clients").as_array().size(), static_cast<size_t>(kClients));
  clients.clear();
  EXPECT_TRUE(e.proc().wait_output("tillerd.conn_close connections=0 ", std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quorrin::test_support
