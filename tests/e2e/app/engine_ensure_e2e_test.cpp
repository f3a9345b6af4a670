// The real quorrin installs, starts and connects to its engine in its own
// distribution (the wsl.exe stand-in), on this PC's fixed engine ports
// 3044 and 3045. Each test runs in a network namespace of its own, so the
// fixed ports are the test's alone; the distribution may get a namespace
// of its own too, reached through a forwarder the test switches off and on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/ws_client.h"

#ifndef QUORRIN_BIN
#error "QUORRIN_BIN names the app"
#endif
#ifndef TILLERD_BIN
#error "TILLERD_BIN names the engine"
#endif

namespace quorrin::app {
namespace {

// This PC's fixed engine ports: the test's alone, in its own network
// namespace.
constexpr uint16_t kEnginePorts[] = {3044, 3045};
const std::string kFirstEngineStarted =
    "engine.started transport=wsl family=channels port=" + std::to_string(kEnginePorts[0]);
// The engine's tmux session on the first of them, on the test's own
// distribution's server.
const std::string kFirstEngineSession = "qr-eng-" + std::to_string(kEnginePorts[0]);

bool ens_wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

size_t count_of(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

int run_quiet(const std::string& cmd) { return std::system(cmd.c_str()); }

// A loopback listener in the calling thread's network namespace: it answers
// every request with `reply`, or, when `reply` is empty, accepts and never
// answers.
class FakeHttp {
 public:
  FakeHttp(uint16_t port, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    th_ = std::thread([this] {
      std::vector<int> held;
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
          if (stop_) break;
          continue;
        }
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (reply_.empty()) {
          held.push_back(c);
          continue;
        }
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
      for (int c : held) ::close(c);
    });
  }
  ~FakeHttp() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

std::string health_reply(std::string_view flavor) {
  std::string body = R"({"flavor":")" + std::string(flavor) + R"("})";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The distribution's own network, held by a sleeping process, and a
// forwarder of 3044 and 3045 from the app's side into it.
class DistroNet {
 public:
  DistroNet() {
    Command c{"unshare", {"--net", "sh", "-c", "ip link set lo up && exec sleep 600"}};
    auto ch = Child::spawn(c, Stdio::null(), Stdio::null(), Stdio::null());
    if (!ch) {
      std::fprintf(stderr, "the distribution's network could not be made: %s\n", ch.error().message().c_str());
      return;
    }
    holder_.emplace(std::move(*ch));
    path_ = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
    // Entered once lo is up there.
    ens_wait([&] { return run_quiet("nsenter --net=" + path_ + " ip -o link show lo | grep -q UP") == 0; }, 5s);
    inside_ = std::thread([this] { connector_loop(); });
  }
  ~DistroNet() {
    forward(false);
    {
      std::lock_guard g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    // Not started when the network could not be made; the test has failed
    // on the empty path already and must say so, not abort.
    if (inside_.joinable()) inside_.join();
    if (holder_) {
      holder_->terminate();
      (void)holder_->wait_for(5s);
    }
  }
  const std::string& path() const { return path_; }

  // Forwarding on: listeners on the app's side whose connections are joined
  // to the same port inside. Off: the listeners and every forwarded
  // connection are closed.
  void forward(bool on) {
    if (on == on_) return;
    on_ = on;
    if (on) {
      stop_ = false;
      for (uint16_t p : kEnginePorts) listeners_.emplace_back([this, p] { listen_loop(p); });
    } else {
      stop_ = true;
      for (auto& t : listeners_) t.join();
      listeners_.clear();
      // The listeners are gone, so no connection starts now; each one's
      // thread ends once its sockets are shut down, and is joined here: a
      // thread left running would lock this object's mutex after it died.
      std::vector<std::thread> ending;
      {
        std::lock_guard g(mu_);
        for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
        ending.swap(conns_);
      }
      for (auto& t : ending) t.join();
    }
  }

 private:
  // Sockets made on this thread belong to the distribution's network.
  void connector_loop() {
    int ns = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    std::unique_lock g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return quit_ || !asks_.empty(); });
      if (quit_) return;
      auto [port, promise] = std::move(asks_.front());
      asks_.erase(asks_.begin());
      g.unlock();
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
      promise.set_value(fd);
      g.lock();
    }
  }
  int connect_inside(uint16_t port) {
    std::promise<int> pr;
    auto f = pr.get_future();
    {
      std::lock_guard g(mu_);
      asks_.emplace_back(port, std::move(pr));
    }
    cv_.notify_all();
    return f.get();
  }
  void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }
  void listen_loop(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int in = connect_inside(port);
      if (in < 0) {
        ::close(c);
        continue;
      }
      std::lock_guard g(mu_);
      live_.push_back(c);
      live_.push_back(in);
      conns_.emplace_back([this, c, in] {
        std::thread up([this, c, in] { pump(c, in); });
        pump(in, c);
        up.join();
        std::lock_guard g(mu_);
        std::erase(live_, c);
        std::erase(live_, in);
        ::close(c);
        ::close(in);
      });
    }
    ::close(fd);
  }

  std::optional<Child> holder_;
  std::string path_;
  std::thread inside_;
  std::vector<std::thread> listeners_;
  std::atomic<bool> stop_{false};
  bool on_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<std::pair<uint16_t, std::promise<int>>> asks_;
  std::vector<int> live_;
  std::vector<std::thread> conns_;  // one per forwarded connection
};

struct Page {
  uint16_t port = 0;
  std::string key;
};

// The app, its folders (with blanks, quotes and "$" in their names) and its
// distribution, all in this test's own network namespace.
struct EngineEnsure : ::testing::Test {
  // Short: the distribution's tmux socket lies deep below these folders.
  test_support::TempDir root{"qr-ens"};
  // Folders named with the shell's own characters and white space, unless
  // a case asks for plain ones.
  bool plain_paths = false;
  std::filesystem::path base() const { return root / (plain_paths ? "plain" : "a'$"); }
  std::filesystem::path home() const { return base() / (plain_paths ? "home" : "h m"); }
  std::filesystem::path data() const { return base() / (plain_paths ? "data" : "d'$ x"); }
  std::filesystem::path run() const { return root / "run"; }
  // The app's TMPDIR, a folder of the test's own (the elevated runs' files).
  std::filesystem::path own_tmp() const {
    std::filesystem::create_directories(root / "tmp");
    return root / "tmp";
  }
  std::filesystem::path log() const { return data() / "com.quorrin.nightly/logs/vuvudazid.log"; }
  std::filesystem::path distro() const { return data() / "quorrin/wsl-standin/Quorrin"; }
  // The distribution's data home is the app's XDG_DATA_HOME, which its
  // commands inherit.
  std::filesystem::path engine_dir() const { return data() / "quorrin/engines/channels"; }
  std::optional<Child> app;
  std::string netns;  // the distribution's network, when it has its own
  bool in_ns = false;

  // A second app finds its engine there: nothing installed, nothing
  // launched, the same token.
  void second_app_finds_its_engine(const std::string& token) {
    stop_app();
    start_app();
    Page p = page();
    ASSERT_TRUE(link_ready(p)) << context();
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "engine.started transport=wsl"), 1u) << log;
    EXPECT_EQ(count_of(log, "engine.install outcome=installed"), 1u) << log;
    EXPECT_EQ(fs::read_file(engine_dir() / "tillerd-token").value_or(""), token);
  }

  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    in_ns = true;
    ASSERT_EQ(run_quiet("ip link set lo up"), 0);
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(distro());
    ::mkdir(run().c_str(), 0700);
  }
  void TearDown() override {
    if (app) {
      ::kill(app->pid(), SIGKILL);
      (void)app->wait_for(10s);
    }
    if (!in_ns) return;
    terminate_distro();
    platform::NamedEvent::remove(run(), "Local\\com.quorrin.nightly-show-window");
  }

  Command wsl(std::vector<std::string> args) const {
    Command c{std::string(STANDINS_DIR) + "/wsl.exe", std::move(args)};
    c.env = {{"XDG_DATA_HOME", data().string()}};
    if (!netns.empty()) c.env.emplace_back("QUORRIN_WSL_STANDIN_NETNS", netns);
    return c;
  }
  void terminate_distro() const {
    auto c = Child::spawn(wsl({"--terminate", "Quorrin"}), Stdio::null(), Stdio::null(), Stdio::null());
    if (c) (void)c->wait_for(10s);
  }

  // Folders put before the stand-ins on the app's PATH.
  std::string extra_path;
  void start_app(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {},
                 std::vector<std::string> args = {}) {
    Command c{QUORRIN_BIN, std::move(args)};
    std::string path = extra_path + std::string(STANDINS_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    c.env = {{"XDG_DATA_HOME", data().string()},
             {"XDG_RUNTIME_DIR", run().string()},
             {"HOME", home().string()},
             {"TMPDIR", own_tmp().string()},
             {"PATH", path},
             // The programs of the tree under test, wherever it is.
             {"QUORRIN_TEST_BUILD_DIR", std::string(BUILD_DIR)},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"QUORRIN_WSL_STANDIN_ROOT", std::nullopt},
             {"QUORRIN_TEST_ENGINE_ATTACH", std::nullopt},
             {"QUORRIN_TEST_ENGINE_PORTS", std::nullopt}};
    if (!netns.empty()) c.env.emplace_back("QUORRIN_WSL_STANDIN_NETNS", netns);
    for (auto& e : extra) c.env.push_back(std::move(e));
    int out = ::open((root / "app-out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    auto child = Child::spawn(c, Stdio::null(), Stdio::from_fd(out), Stdio::from_fd(out));
    ::close(out);
    ASSERT_TRUE(child) << child.error().message();
    app.emplace(std::move(*child));
  }
  void stop_app() {
    ::kill(app->pid(), SIGKILL);
    (void)app->wait_for(10s);
    app.reset();
    platform::NamedEvent::remove(run(), "Local\\com.quorrin.nightly-show-window");
    std::filesystem::remove(run() / "com.quorrin.nightly-window-url");
  }
  std::string log_text() const { return fs::read_file(log()).value_or(""); }
  bool log_has(std::string_view s) const { return log_text().find(s) != std::string::npos; }

  Page page() const {
    std::string url;
    ens_wait([&] {
      url = fs::read_file(run() / "com.quorrin.nightly-window-url").value_or("");
      return url.find("#key=") != std::string::npos;
    });
    Page p;
    auto colon = url.find(':', 7);
    if (colon == std::string::npos) return p;
    p.port = static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
    p.key = url.substr(url.find("#key=") + 5);
    while (!p.key.empty() && p.key.back() == '\n') p.key.pop_back();
    return p;
  }
  std::string invoke(const Page& p, std::string_view cmd, std::string_view args = "{}") const {
    std::string host = "127.0.0.1:" + std::to_string(p.port);
    std::string req = "POST /ipc/plugin:agents%7C" + std::string(cmd) + " HTTP/1.1\r\nHost: " + host +
                      "\r\nOrigin: http://" + host + "\r\nx-quorrin-key: " + p.key +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(args.size()) +
                      "\r\nConnection: close\r\n\r\n" + std::string(args);
    auto a = test_support::http_exchange(test_support::Endpoint::tcp(p.port), req, 10s);
    return a ? a->body : "transport: " + a.error();
  }
  bool link_ready(const Page& p, std::chrono::milliseconds limit = 40s) const {
    return ens_wait([&] { return invoke(p, "gui_tillerd_status").find(R"("kind":"ready")") != std::string::npos; },
                    limit);
  }
  std::string context() const {
    return "app log:\n" + log_text() + "\nengine log:\n" +
           fs::read_file(engine_dir() / "logs/engine.log").value_or("(none)") + "\napp out:\n" +
           fs::read_file(root / "app-out.txt").value_or("");
  }
};

TEST_F(EngineEnsure, AFreshDistributionGetsItsEngineOn3044AndARestartLaunchesNone) {
  start_app();
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << context();
  std::string log = log_text();
  EXPECT_NE(log.find("engine.install outcome=installed transport=wsl build="), std::string::npos) << log;
  EXPECT_NE(log.find(" reason=missing"), std::string::npos) << log;
  EXPECT_NE(log.find(kFirstEngineStarted), std::string::npos) << log;
  EXPECT_NE(log.find("distro.hold outcome=started pid="), std::string::npos) << log;
  EXPECT_NE(log.find("distro.hold first_op=ok"), std::string::npos) << log;
  EXPECT_NE(log.find("engine.connect outcome=ok dur_ms="), std::string::npos) << log;
  // The token: 64 hex characters, only its owner may read it, never logged.
  struct stat st{};
  ASSERT_EQ(::lstat((engine_dir() / "tillerd-token").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = fs::read_file(engine_dir() / "tillerd-token").value_or("");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(fs::read_file(root / "app-out.txt").value_or("").find(token), std::string::npos);
  // The installed build, its record and the launch script.
  auto cur = bj::parse(fs::read_file(engine_dir() / "current.json").value_or("{}"));
  std::string file(cur.at("file").as_string());
  EXPECT_TRUE(file.starts_with("quorrin-engine-")) << file;
  EXPECT_EQ(::stat((engine_dir() / "bin" / file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string run_sh = fs::read_file(engine_dir() / "run.sh").value_or("");
  EXPECT_TRUE(run_sh.starts_with("QUORRIN_TILLERD_TOKEN_FILE=")) << run_sh;
  EXPECT_TRUE(run_sh.ends_with(" --owner-claims")) << run_sh;
  // The engine's session is on the app's own tmux server.
  auto has = Child::spawn(wsl({"-d", "Quorrin", "-e", "tmux", "-L", "quorrin", "has-session", "-t", "=" + kFirstEngineSession}),
                          Stdio::null(), Stdio::null(), Stdio::null());
  ASSERT_TRUE(has);
  EXPECT_EQ(has->wait_for(10s).value_or(std::nullopt), std::optional<uint32_t>(0));
  // The server was kept through the start while it had no session; it ends
  // with its last session again.
  auto empty = Child::spawn(
      wsl({"-d", "Quorrin", "-e", "bash", "-c", "[ \"$(tmux -L quorrin show-options -gv exit-empty)\" = on ]"}),
      Stdio::null(), Stdio::null(), Stdio::null());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->wait_for(10s).value_or(std::nullopt), std::optional<uint32_t>(0));
  // The status: running, with no keeper (no PowerShell here to schedule
  // one), which is no keeper failure.
  auto status = bj::parse(invoke(p, "gui_engine_status"));
  EXPECT_EQ(status.at("state"), "running") << status;
  EXPECT_EQ(status.at("keeper"), "unsupported") << status;
  EXPECT_FALSE(status.as_object().contains("fallbackReason")) << status;
  EXPECT_EQ(log.find("keeper.task op=register"), std::string::npos) << log;
  EXPECT_TRUE(status.as_object().contains("build")) << status;
  EXPECT_EQ(status.at("engineIdShort").as_string().size(), 8u) << status;
  second_app_finds_its_engine(token);
}

// Where the distribution's folders have plain names, as a user's home
// does, a cold start is the engine's one run in the distribution: the
// look, the probes, the token, the executable and the launch; no write has
// a run of its own, and the engine is found again by the next app. (The
// distribution's home is read by a script of its own, once for all that
// ask it at the start, such as the clone sweep, and the store decision's
// look for the hold mark in the engine's folder there is another.)
constexpr size_t kColdRunsAtMost = 1;
struct EngineEnsurePlain : EngineEnsure {
  EngineEnsurePlain() { plain_paths = true; }
};

// A distribution as the app's creation leaves it: made from the stand-in's
// image, its user the default one, its marker saying it is ready and that
// no transcripts of a kept engine are left in /root. Every wsl.exe the app
// runs may be recorded, one line of arguments each (the stand-in's
// QUORRIN_TEST_WSL_RUNS).
struct EngineEnsureMade : EngineEnsurePlain {
  std::filesystem::path runs_file() const { return root / "wsl-runs.txt"; }
  void SetUp() override {
    EngineEnsurePlain::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::remove_all(distro());
    auto ok = [&](std::vector<std::string> args) {
      auto c = Child::spawn(wsl(std::move(args)), Stdio::null(), Stdio::null(), Stdio::null());
      return c && c->wait_for(60s).value_or(std::nullopt) == std::optional<uint32_t>(0);
    };
    ASSERT_TRUE(ok({"--install", "Ubuntu-24.04", "--name", "Quorrin", "--location", (root / "disk").string(),
                    "--web-download", "--no-launch"}));
    if (!ok({"-d", "Quorrin", "-u", "root", "-e", "useradd", "-m", "-s", "/bin/bash", "quorrin"}))
      GTEST_SKIP() << "the distribution's root cannot add its user here";
    ASSERT_TRUE(ok({"-d", "Quorrin", "-u", "root", "-e", "sh", "-c",
                    "mkdir -p /etc/quorrin && printf '%s' '{\"schemaVersion\":1,\"provisionRevision\":2,"
                    "\"generation\":\"2\",\"createdAtMs\":1766000000000,\"image\":\"Ubuntu-24.04\"}' > "
                    "/etc/quorrin/distro.json && : > /etc/quorrin/root-transcripts-moved"}));
    ASSERT_TRUE(ok({"--manage", "Quorrin", "--set-default-user", "quorrin"}));
  }
  void start_counted() { start_app({{"QUORRIN_TEST_WSL_RUNS", runs_file().string()}}); }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(fs::read_file(runs_file()).value_or(""));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("-d Quorrin")) out.push_back(line);
    return out;
  }
};

TEST_F(EngineEnsurePlain, AColdStartIsOneRunInTheDistribution) {
  start_app();
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << context();
  std::string log = log_text();
  const size_t started = log.find(kFirstEngineStarted);
  ASSERT_NE(started, std::string::npos) << log;
  const std::string cold = log.substr(0, started);
  EXPECT_NE(cold.find("engine.install outcome=installed transport=wsl build="), std::string::npos) << cold;
  EXPECT_NE(cold.find(" reason=missing"), std::string::npos) << cold;
  EXPECT_EQ(count_of(cold, "transport.wsl op=write"), 0u) << cold;
  // The engine's one run.
  EXPECT_GE(count_of(cold, "transport.wsl op=run"), 1u) << cold;
  EXPECT_LE(count_of(cold, "transport.wsl op=run"), kColdRunsAtMost) << cold;
  struct stat st{};
  ASSERT_EQ(::lstat((engine_dir() / "tillerd-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = fs::read_file(engine_dir() / "tillerd-token").value_or("");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_TRUE(fs::read_file(engine_dir() / "run.sh").value_or("").ends_with(" --owner-claims"));
  second_app_finds_its_engine(token);
}

// A made distribution's cold start is the engine's one run in it, beside
// the read of its home for the start's other readers (the clone sweep of
// its clones), and nothing runs there as its root (the transcripts a kept
// engine left in /root were seen to when it was made).
TEST_F(EngineEnsureMade, AColdStartOfAMadeDistributionRunsTheEngineOnceAndNothingAsRoot) {
  const std::filesystem::path clones = distro() / "home/quorrin/.quorrin/clones";
  std::filesystem::create_directories(clones / "p1/a1");
  start_counted();
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << context();
  ASSERT_TRUE(ens_wait([&] { return log_has("gc_sweep root=" + clones.string()); })) << context();
  const std::string log = log_text();
  ASSERT_TRUE(log_has(kFirstEngineStarted)) << log;
  EXPECT_EQ(count_of(log, "transport.wsl op=run"), kColdRunsAtMost) << log;
  std::string as_root;
  for (const auto& r : runs())
    if (r.find(" -u root ") != std::string::npos) as_root += r.substr(0, 200) + "\n";
  EXPECT_EQ(as_root, "");
}

// A session of the engine's name left on the app's tmux server, whose
// program answers on no port, is ended by the cold start's own run, and
// the engine's session takes its name; the server's exit-empty is put back.
TEST_F(EngineEnsurePlain, AnEarlierSessionOfTheEnginesNameIsReplacedInTheColdRun) {
  auto in_distro = [&](std::vector<std::string> words) {
    std::vector<std::string> args{"-d", "Quorrin", "-e"};
    args.insert(args.end(), words.begin(), words.end());
    auto c = Child::spawn(wsl(std::move(args)), Stdio::null(), Stdio::null(), Stdio::null());
    return c ? c->wait_for(10s).value_or(std::nullopt).value_or(255) : 255u;
  };
  const std::string& session = kFirstEngineSession;
  ASSERT_EQ(in_distro({"tmux", "-L", "quorrin", "new-session", "-d", "-s", session, "sleep 300"}), 0u);
  start_app();
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << context();
  const std::string log = log_text();
  const std::string cold = log.substr(0, log.find(kFirstEngineStarted));
  EXPECT_LE(count_of(cold, "transport.wsl op=run"), kColdRunsAtMost) << cold;
  // One session of that name, and it runs the engine's launch script.
  EXPECT_EQ(in_distro({"bash", "-c",
                       "[ \"$(tmux -L quorrin list-sessions -F '#{session_name}' | grep -cx " + session + ")\" = 1 ] && "
                       "tmux -L quorrin list-panes -t =" + session + " -F '#{pane_start_command}' | grep -q 'run\\.sh'"}),
            0u)
      << context();
  EXPECT_EQ(in_distro({"bash", "-c", "[ \"$(tmux -L quorrin show-options -gv exit-empty)\" = on ]"}), 0u);
}

TEST_F(EngineEnsure, TheKeeperTaskRunsTheEngineUntilTheUserStopsItThenTmuxDoes) {
  extra_path = std::string(STANDINS_DIR) + "/powershell:";
  const std::string ps = (root / "ps").string();
  start_app({{"QUORRIN_POWERSHELL_STANDIN_ROOT", ps}});
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << context();
  EXPECT_TRUE(log_has("keeper.task op=register mode=startup outcome=ok")) << context();
  // Its hold script started the engine: no session of the app's tmux server.
  auto has = Child::spawn(wsl({"-d", "Quorrin", "-e", "tmux", "-L", "quorrin", "has-session", "-t", "=" + kFirstEngineSession}),
                          Stdio::null(), Stdio::null(), Stdio::null());
  ASSERT_TRUE(has);
  EXPECT_NE(has->wait_for(10s).value_or(std::nullopt), std::optional<uint32_t>(0));
  auto status = bj::parse(invoke(p, "gui_engine_status"));
  EXPECT_EQ(status.at("keeper"), "task") << status;
  EXPECT_EQ(status.at("keeperMode"), "startup") << status;

  // The user stops the keeper: the task goes, and the engine it held is
  // started again in tmux.
  EXPECT_EQ(invoke(p, "gui_engine_keeper_stop"), "null");
  EXPECT_FALSE(std::filesystem::exists(root / "ps" / "tasks" / "Quorrin" / "Engine-channels"));
  EXPECT_TRUE(ens_wait([&] {
    auto again = Child::spawn(wsl({"-d", "Quorrin", "-e", "tmux", "-L", "quorrin", "has-session", "-t", "=" + kFirstEngineSession}),
                              Stdio::null(), Stdio::null(), Stdio::null());
    return again && again->wait_for(10s).value_or(std::nullopt) == std::optional<uint32_t>(0);
  })) << context();
  ASSERT_TRUE(link_ready(p)) << context();
  status = bj::parse(invoke(p, "gui_engine_status"));
  EXPECT_EQ(status.at("keeper"), "app") << status;
  EXPECT_EQ(status.at("fallbackReason"), "keeperOff") << status;
}

TEST_F(EngineEnsure, TheUninstallCleanupRemovesTheKeeperTaskAndStopsTheEngineItHeld) {
  extra_path = std::string(STANDINS_DIR) + "/powershell:";
  const std::string ps = (root / "ps").string();
  start_app({{"QUORRIN_POWERSHELL_STANDIN_ROOT", ps}});
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << context();
  ASSERT_TRUE(std::filesystem::exists(root / "ps" / "tasks" / "Quorrin" / "Engine-channels")) << context();
  // The task's hold script, seen among the processes of this sandbox.
  auto holds = [&] {
    auto read_all = [](const std::filesystem::path& f) { return fs::read_file(f).value_or(""); };
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_all(e.path() / "cmdline").find("keeper-hold.sh") == std::string::npos) continue;
      if (read_all(e.path() / "environ").find(root.path().string()) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(ens_wait(holds)) << context();
  stop_app();
  start_app({{"QUORRIN_POWERSHELL_STANDIN_ROOT", ps}}, {"--uninstall-cleanup"});
  auto code = app->wait_for(60s);
  ASSERT_TRUE(code && *code) << context();
  EXPECT_EQ(**code, 0u) << context();
  app.reset();
  const std::string out = fs::read_file(root / "app-out.txt").value_or("");
  EXPECT_NE(out.find("keeper.task op=remove mode=startup outcome=ok"), std::string::npos) << out;
  EXPECT_NE(out.find("uninstall.cleanup keeper=removed distro=kept"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(root / "ps" / "tasks" / "Quorrin")) << out;
  // Nothing brings the engine back: no hold script of this sandbox is left
  // to run it again.
  EXPECT_TRUE(ens_wait([&] { return !holds(); })) << "a hold script still runs\n" << out;
  auto probe = test_support::http_exchange(test_support::Endpoint::tcp(3044),
                                           "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s);
  EXPECT_FALSE(probe && !probe->body.empty()) << out;
}

TEST_F(EngineEnsure, AHungPowershellFallsBackInTimeAndTheEngineStartsInTmux) {
  extra_path = std::string(STANDINS_DIR) + "/powershell:";
  std::filesystem::create_directories(root / "ps");
  { std::ofstream(root / "ps" / "hang") << ""; }
  start_app({{"QUORRIN_POWERSHELL_STANDIN_ROOT", (root / "ps").string()},
             {"QUORRIN_TEST_POWERSHELL_TIMEOUT_MS", "500"}});
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << context();
  EXPECT_TRUE(log_has("engine.started transport=wsl family=channels port=3044")) << context();
  auto status = bj::parse(invoke(p, "gui_engine_status"));
  EXPECT_EQ(status.at("keeper"), "app") << status;
  EXPECT_EQ(status.at("fallbackReason"), "keeperFailed") << status;
}

TEST_F(EngineEnsure, WithoutItsDistributionNothingStartsAndTheSkipIsSaidOnce) {
  std::filesystem::remove_all(distro());
  start_app();
  Page p = page();
  ASSERT_TRUE(ens_wait([&] {
    return count_of(log_text(), "tillerd.cycle_failed endpoint=local reason=distroNotReady") >= 3;
  })) << context();
  EXPECT_EQ(count_of(log_text(), "engine.start skipped=distroNotReady"), 1u) << context();
  EXPECT_FALSE(log_has("distro.hold"));
  EXPECT_NE(invoke(p, "gui_engine_status").find(R"("state":"down")"), std::string::npos);
  // The distribution appears: the next cycle starts the engine there.
  std::filesystem::create_directories(distro());
  EXPECT_TRUE(link_ready(p)) << context();
}

TEST_F(EngineEnsure, ForeignEnginesOnThePortsMoveItTo3045OrRefuse) {
  // Both ports held by engines of another flavour: refused, nothing launched.
  auto a = std::make_unique<FakeHttp>(3044, health_reply("stable"));
  auto b = std::make_unique<FakeHttp>(3045, health_reply("dev"));
  ASSERT_TRUE(a->ok() && b->ok());
  start_app();
  Page p = page();
  ASSERT_TRUE(ens_wait([&] { return log_has("tillerd.cycle_failed endpoint=local reason=enginePortsForeign"); }))
      << context();
  EXPECT_TRUE(log_has("engine.start outcome=portBusy"));
  EXPECT_FALSE(log_has("engine.started"));
  // 3045 comes free: the next cycle launches there.
  b.reset();
  ASSERT_TRUE(link_ready(p)) << context();
  EXPECT_TRUE(log_has("engine.started transport=wsl family=channels port=3045")) << context();
  auto status = bj::parse(invoke(p, "gui_engine_status"));
  EXPECT_EQ(status.at("state"), "running") << status;
}

TEST_F(EngineEnsure, AnotherSandboxsEngineOnItsPortIsLeftAloneAndLookedAtAgainOnABackOff) {
  // This app's engine ports, chosen by the kernel.
  const uint16_t first = test_support::free_loopback_port();
  uint16_t second = test_support::free_loopback_port();
  while (second == first) second = test_support::free_loopback_port();
  const std::string ports = std::to_string(first) + "," + std::to_string(second);
  // Another sandbox's engine on the first: the same flavour, its own token.
  test_support::TempDir other_root{"qr-oth"};
  const auto token_file = other_root / "tillerd-token";
  {
    std::ofstream(token_file) << std::string(64, 'e');
    ::chmod(token_file.c_str(), 0600);
  }
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token_file = token_file;
  o.root = other_root.path();
  o.engine_dir = "quorrin/engines/channels";
  o.env = {{"QUORRIN_TILLERD_FLAVOR", "channels"}};
  o.port = first;
  auto other = std::make_unique<test_support::EngineE2e>(std::move(o));
  // The engine's own lines: each upgrade it refused.
  auto rejected = [&] { return count_of(other->out(), "tillerd.auth_rejected"); };
  // Its refusal is a failed connect, told by the handshake's word alone.
  const std::string failed = "tillerd.cycle_failed endpoint=local reason=connectFailed err=tillerd handshake: http\n";

  start_app({{"QUORRIN_TEST_ENGINE_PORTS", ports}});
  Page p = page();
  ASSERT_TRUE(ens_wait([&] { return log_has(failed); }, 40s)) << context();
  // The status is set just after the line.
  ASSERT_TRUE(ens_wait([&] { return bj::parse(invoke(p, "gui_tillerd_status")).at("reason") == "connectFailed"; }, 10s))
      << context();
  // The Runtime page's status, as the page reads it: "down", and only the
  // status's own keys (no reason text).
  auto status = bj::parse(invoke(p, "gui_engine_status"));
  EXPECT_EQ(status.at("state"), "down") << status;
  EXPECT_FALSE(status.as_object().contains("detail")) << status;
  auto link = bj::parse(invoke(p, "gui_tillerd_status"));
  EXPECT_EQ(link.at("reason"), "connectFailed") << link;
  EXPECT_FALSE(link.as_object().contains("port")) << link;

  // Over the next 6 s the app asks again on a back-off (0.5, 1, 2, 4 s ...),
  // never in a tight loop, and the other engine stays up.
  const size_t cycles = count_of(log_text(), failed);
  const size_t asked = rejected();
  std::this_thread::sleep_for(6s);
  const size_t more_cycles = count_of(log_text(), failed) - cycles;
  const size_t more_asked = rejected() - asked;
  RecordProperty("cycles_in_6s", static_cast<int>(more_cycles));
  RecordProperty("upgrades_refused_in_6s", static_cast<int>(more_asked));
  EXPECT_GE(more_cycles, 1u) << context();
  EXPECT_LE(more_cycles, 5u) << context();
  EXPECT_GE(asked, 1u) << other->out();
  EXPECT_LE(more_asked, 5u) << other->out();
  EXPECT_FALSE(other->proc().wait_exit(0ms)) << "the other sandbox's engine was ended";
  EXPECT_TRUE(test_support::http_exchange(test_support::Endpoint::tcp(first),
                                          "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2s)
                  .has_value());
  EXPECT_FALSE(log_has("engine.started")) << context();

  // The other engine goes: this app's own engine is started there.
  other->kill();
  other.reset();
  ASSERT_TRUE(link_ready(p, 60s)) << context();
  EXPECT_TRUE(log_has("engine.started transport=wsl family=channels port=" + std::to_string(first))) << context();
  status = bj::parse(invoke(p, "gui_engine_status"));
  EXPECT_EQ(status.at("state"), "running") << status;
  EXPECT_FALSE(status.as_object().contains("detail")) << status;
}

TEST_F(EngineEnsure, AnEngineThatNeverAnswersEndsTheCycleWithNotAnswering) {
  // Something of this user's holds 3044 and never answers: the probe gets
  // nothing, the launched engine cannot bind, the wait runs out.
  FakeHttp silent(3044, "");
  ASSERT_TRUE(silent.ok());
  start_app({{"QUORRIN_TEST_ENGINE_READY_WAIT_MS", "1500"}});
  ASSERT_TRUE(ens_wait([&] { return log_has("tillerd.cycle_failed endpoint=local reason=notAnswering"); }, 40s))
      << context();
  EXPECT_TRUE(log_has("engine.started transport=wsl family=channels port=3044"));
  Page p = page();
  auto status = bj::parse(invoke(p, "gui_engine_status"));
  EXPECT_NE(status.at("state"), "running") << status;
}

TEST_F(EngineEnsure, ATerminatedDistributionGetsANewHoldAndEngine) {
  start_app();
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << context();
  ASSERT_EQ(count_of(log_text(), "distro.hold outcome=started"), 1u);
  terminate_distro();
  ASSERT_TRUE(ens_wait([&] { return count_of(log_text(), "distro.hold outcome=started") == 2; })) << context();
  ASSERT_TRUE(ens_wait([&] { return count_of(log_text(), "engine.started transport=wsl") == 2; })) << context();
  EXPECT_EQ(count_of(log_text(), "distro.hold first_op=ok"), 2u);
  EXPECT_TRUE(link_ready(p)) << context();
}

TEST_F(EngineEnsure, ALostForwardingIsRepairedWithTheTunnelAndRestored) {
  DistroNet net;
  ASSERT_FALSE(net.path().empty());
  netns = net.path();
  net.forward(true);
  start_app();
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << context();
  ASSERT_TRUE(log_has("engine.started transport=wsl family=channels port=3044")) << context();
  // The forwarding goes: the link ends, the engine still answers inside.
  net.forward(false);
  ASSERT_TRUE(ens_wait([&] { return log_has("engine.forwarding_lost port=3044 via="); }, 40s)) << context();
  ASSERT_TRUE(link_ready(p)) << context();
  EXPECT_EQ(count_of(log_text(), "engine.started transport=wsl"), 1u) << "a second engine was launched";
  // The tunnel carries the engine's events: the status asks /health through it.
  auto status = bj::parse(invoke(p, "gui_engine_status"));
  EXPECT_EQ(status.at("state"), "running") << status;
  // The forwarding comes back and the link through the tunnel ends (its
  // relays are ended): the next cycle stops the tunnel.
  net.forward(true);
  // The relays this test's app started in its distribution.
  const std::string mark = "QUORRIN_WSL_STANDIN_DIR=" + std::filesystem::absolute(distro()).lexically_normal().string();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmd = fs::read_file(e.path() / "cmdline").value_or("");
    std::string env = fs::read_file(e.path() / "environ").value_or("");
    if (cmd.find("stdio-relay") == std::string::npos || env.find(mark + std::string(1, '\0')) == std::string::npos)
      continue;
    int pid = std::atoi(e.path().filename().c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  ASSERT_TRUE(ens_wait([&] { return log_has("engine.forwarding_restored port=3044 relayed="); }, 40s)) << context();
  EXPECT_TRUE(link_ready(p)) << context();
}

std::string http_ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(EngineEnsure, ALegacyStableEngineIsAttachedOnceAsAPeer) {
  // The stable flavour is installed beside this app and its engine still
  // serves on 3025 (a stand-in answering /health and /ready alike); 3035
  // holds an engine of this app's own family, which is never a peer.
  FakeHttp legacy(3025, http_ok(R"({"flavor":"stable","status":"ready","children":[{"agentId":"a1"},)"
                                R"({"agentId":"a2","alive":false},{"agentId":"a3","alive":true},{"alive":true},7]})"));
  FakeHttp family(3035, http_ok(R"({"flavor":"channels","engineId":"0b6f2a3c-1d4e-4f5a-8b6c-7d8e9f0a1b2c"})"));
  ASSERT_TRUE(legacy.ok() && family.ok());
  // Without the stable flavour's folder nothing is looked for.
  start_app({{"QUORRIN_TEST_ENGINE_ATTACH", "1"}});
  ASSERT_TRUE(ens_wait([&] { return log_has("tillerd.peer_skipped port=3025 reason=notRun"); })) << context();
  stop_app();
  std::filesystem::create_directories(data() / "com.quorrin");
  // An SSH host with an agent: its link runs a peer-retry thread of its own,
  // which must not take this PC's legacy engine for a peer of the host.
  std::filesystem::create_directories(data() / "quorrin/apps/agents");
  std::filesystem::create_directories(root / "proj");
  std::ofstream(data() / "quorrin/apps/agents/agents.json")
      << R"({"schemaVersion":1,"projects":[{"id":"p1","name":"proj","path":")" << (root / "proj").string()
      << R"(","createdAt":1718000000,"agents":[{"id":"h-1","kind":"claude","label":"h-1","createdAt":1718000000,)"
      << R"("model":"opus","effort":"default","uiMode":"gui","bare":true,"permissionMode":"default","hostId":"h1"}]}],"hosts":[{"id":"h1","alias":"h1","label":"Host one","createdAt":1718000000,)"
      << R"("remoteBaseRoot":"/srv/clones"}]})";
  start_app({{"QUORRIN_TEST_ENGINE_ATTACH", "1"}});
  ASSERT_TRUE(ens_wait([&] { return log_has("tillerd.peer_attached port=3025 children=2"); })) << context();
  Page p = page();
  EXPECT_EQ(invoke(p, "gui_subscribe", R"({"agentId":"h-1"})"), "null") << context();
  ASSERT_TRUE(ens_wait([&] { return log_has("endpoint=host:h1"); })) << context();
  // The peer-retry threads look again every 5 s: the peer is not attached
  // twice, by this PC's link or by the host's.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(count_of(log_text(), "tillerd.peer_attached"), 1u) << context();
  EXPECT_EQ(log_text().find("tillerd.peer_attached port=3035"), std::string::npos);
}

// `make run` as a person runs it: scripts/run.sh with fresh HOME,
// XDG_DATA_HOME and XDG_RUNTIME_DIR and no knob but the build tree under
// test; and with
// `scripts/run.sh engine` first, the app uses that engine.
struct RunScript : EngineEnsure {
  std::optional<Child> script_engine;
  void TearDown() override {
    if (script_engine) {
      ::kill(script_engine->pid(), SIGTERM);
      (void)script_engine->wait_for(10s);
    }
    if (app) stop_script();
    EngineEnsure::TearDown();
    if (in_ns) terminate_sandbox_distro();
  }
  // run.sh puts its sandbox under the user's data folder.
  std::filesystem::path sandbox() const { return data() / "quorrin/sandbox"; }
  Command script(std::vector<std::string> args) const {
    Command c{std::string(SOURCE_DIR) + "/scripts/run.sh", std::move(args)};
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    c.env = {{"XDG_DATA_HOME", data().string()},
             {"XDG_RUNTIME_DIR", run().string()},
             {"HOME", home().string()},
             {"TMPDIR", own_tmp().string()},
             {"PATH", path},
             // The programs of the tree under test, wherever it is.
             {"QUORRIN_TEST_BUILD_DIR", std::string(BUILD_DIR)},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"QUORRIN_WSL_STANDIN_ROOT", std::nullopt}};
    return c;
  }
  std::filesystem::path sandbox_log() const { return sandbox() / "com.quorrin.nightly/logs/vuvudazid.log"; }
  std::string sandbox_context() const {
    return "app log:\n" + fs::read_file(sandbox_log()).value_or("") + "\nout:\n" +
           fs::read_file(root / "script-out.txt").value_or("");
  }
  // The sandbox as an earlier make run laid it out, its distribution a
  // plain folder with the home the stand-in made there: run.sh takes it
  // over as the app's own. (A fresh sandbox, whose distribution the app
  // makes from its checklist, is the browser test of make run.)
  void start(std::vector<std::string> args, std::optional<Child>& into) {
    std::filesystem::create_directories(sandbox() / "quorrin/wsl-standin/Quorrin/home/quorrin");
    int out = ::open((root / "script-out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    auto child = Child::spawn(script(std::move(args)), Stdio::null(), Stdio::from_fd(out), Stdio::from_fd(out));
    ::close(out);
    ASSERT_TRUE(child) << child.error().message();
    into.emplace(std::move(*child));
  }
  // The app runs as the script's child: a TERM to the script ends it, and
  // the script ends once the app has.
  void stop_script() {
    ::kill(app->pid(), SIGTERM);
    (void)app->wait_for(20s);
    app.reset();
    platform::NamedEvent::remove(run(), "Local\\com.quorrin.nightly-show-window");
    std::filesystem::remove(run() / "com.quorrin.nightly-window-url");
  }
  void terminate_sandbox_distro() const {
    Command c{std::string(STANDINS_DIR) + "/wsl.exe", {"--terminate", "Quorrin"}};
    c.env = {{"XDG_DATA_HOME", sandbox().string()}};
    auto ch = Child::spawn(c, Stdio::null(), Stdio::null(), Stdio::null());
    if (ch) (void)ch->wait_for(10s);
  }
};

TEST_F(RunScript, MakeRunStartsTheAppWhichRunsItsOwnEngine) {
  start({}, app);
  Page p = page();
  bool running = ens_wait([&] { return invoke(p, "gui_engine_status").find(R"("state":"running")") != std::string::npos; },
                          40s);
  terminate_sandbox_distro();
  ASSERT_TRUE(running) << sandbox_context();
  EXPECT_NE(fs::read_file(sandbox_log()).value_or("").find("engine.started transport=wsl family=channels port=3044"),
            std::string::npos);
}

TEST_F(RunScript, AfterAnEngineRebuildMakeRunRunsTheNewBuild) {
  start({}, app);
  Page p = page();
  ASSERT_TRUE(link_ready(p)) << sandbox_context();
  stop_script();
  // The installed engine is now another build than the one built here (an
  // engine changed since): the script ends it and drops its record.
  std::filesystem::path engine_dir = sandbox() / "quorrin/engines/channels";
  auto cur = bj::parse(fs::read_file(engine_dir / "current.json").value_or("{}"));
  std::filesystem::copy_file(engine_dir / "bin" / std::string(cur.at("file").as_string()),
                             engine_dir / "bin/quorrin-engine-1-0ld0ld0l");
  std::ofstream(engine_dir / "bin/quorrin-engine-1-0ld0ld0l", std::ios::app) << "older build";
  std::ofstream(engine_dir / "current.json", std::ios::trunc)
      << R"({"build":1,"buildId":"0ld0ld0ld0ld0ld0","file":"quorrin-engine-1-0ld0ld0l"})";
  start({}, app);
  p = page();
  bool ready = link_ready(p);
  std::string log = fs::read_file(sandbox_log()).value_or("");
  terminate_sandbox_distro();
  ASSERT_TRUE(ready) << sandbox_context();
  EXPECT_EQ(count_of(log, "engine.started transport=wsl family=channels port=3044"), 2u) << log;
  EXPECT_EQ(count_of(log, "reason=missing"), 2u) << log;
}

TEST_F(RunScript, WithTheEngineScriptFirstTheAppLaunchesNone) {
  start({"engine"}, script_engine);
  ASSERT_TRUE(ens_wait([&] {
    return test_support::http_exchange(test_support::Endpoint::tcp(3044),
                                       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2s)
        .has_value();
  })) << sandbox_context();
  start({}, app);
  Page p = page();
  bool ready = link_ready(p);
  std::string status = invoke(p, "gui_engine_status");
  terminate_sandbox_distro();
  ASSERT_TRUE(ready) << sandbox_context();
  EXPECT_NE(status.find(R"("state":"running")"), std::string::npos) << status;
  std::string log = fs::read_file(sandbox_log()).value_or("");
  EXPECT_EQ(log.find("engine.started"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorrin::app
