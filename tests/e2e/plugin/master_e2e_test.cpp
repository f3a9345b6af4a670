// Master connections and forwards against a local sshd, with real ssh
// multiplexing inside the sandbox distribution.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/host_workers.h"
#include "plugin/transport/master.h"
#include "plugin/transport/transport.h"
#include "tests/support/suite_world.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::LogCapture;

struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  World() {
    sshd.write_client_config(wsl.home(), {"conc", "warm", "failed", "reaped", "killed", "fwd", "close", "exitall", "race"});
    test_support::append_dead_host(wsl.home(), "deadbox");
    std::ofstream(wsl.home() / ".ssh" / "config", std::ios::app)
        << "Host nohost\n  HostName nohost.invalid\n"
        // The right sshd, a user it does not let in.
        << "Host authbox\n  HostName 127.0.0.1\n  Port " << sshd.port() << "\n  User nobody\n"
        << "  IdentityFile " << (sshd_dir.path() / "user_ed25519").string() << "\n  IdentitiesOnly yes\n"
        << "  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n";
    host_wsl_forget_all();
    if (auto p = transport_ssh_control_dir("conc"); !p) throw std::runtime_error(p.error());
  }
  // The app's short private folder of ssh sockets in the distribution.
  std::string socket_dir() const { return host_wsl_socket_dir(wsl.distro()).value(); }
  HostTarget target(const std::string& alias) const {
    HostTarget t;
    t.host_id = "h-" + alias;
    t.ssh = Ssh{alias, socket_dir() + "/" + alias + ".sock"};
    return t;
  }
};

World* world = nullptr;
const auto* const kEnv = test_support::suite_world(world);

// ssh -O check of a control path: the master's pid, or none.
std::optional<pid_t> master_pid(const Ssh& s) {
  auto r = transport_exec_bounded(Wsl{world->wsl.distro()},
                                  {"ssh", "-O", "check", "-o", "ControlPath=" + s.control_path, s.target}, 30);
  if (!r || r->exit_code != 0) return std::nullopt;
  auto at = r->err.bytes.find("pid=");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(r->err.bytes.substr(at + 4)));
}

std::string joined(const LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.lines()) out += l + "\n";
  return out;
}

// This user's processes that listen on a unix socket bound at `path`, or at
// the temporary name ssh binds a master's socket at before it links it
// there (from /proc/net/unix and their descriptors): the live master, and
// any master whose socket file was taken from under it.
std::vector<pid_t> socket_holders(const std::string& path) {
  std::vector<std::string> inodes;
  {
    std::ifstream f("/proc/net/unix");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string num, refs, proto, flags, type, state, inode, where;
      if (!(in >> num >> refs >> proto >> flags >> type >> state >> inode)) continue;
      std::getline(in >> std::ws, where);
      const bool bound_here = where == path || (where.size() == path.size() + kMasterTempSuffix &&
                                                where.starts_with(path) && where[path.size()] == '.');
      if (bound_here) inodes.push_back("socket:[" + inode + "]");
    }
  }
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fe;
    for (const auto& fd : fs::directory_iterator(e.path() / "fd", fe)) {
      std::error_code le;
      auto target = fs::read_symlink(fd.path(), le);
      if (!le && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return out;
}
size_t masters_of(const HostTarget& t) { return socket_holders(t.ssh.control_path).size(); }

TEST(transport_master_e2e, ConcurrentEnsuresRunOneCheck) {
  LogCapture logs;
  MasterState st;
  auto t = world->target("conc");
  std::thread a([&] { transport_master_ensure(st, t); });
  std::thread b([&] { transport_master_ensure(st, t); });
  a.join();
  b.join();
  // One attempt: one outcome line, one opened line; a master now runs.
  EXPECT_EQ(logs.matching("WARN transport.master outcome=").size(), 1u);
  EXPECT_EQ(logs.matching("INFO host.master_opened host_id=h-conc").size(), 1u);
  EXPECT_TRUE(master_pid(t.ssh).has_value());
  transport_master_ensure(st, t);
  EXPECT_EQ(logs.matching("transport.master").size(), 1u);
  transport_master_reap(st, t.host_id);
  EXPECT_FALSE(master_pid(t.ssh).has_value());
}

TEST(transport_master_e2e, AMasterFoundRunningIsOk) {
  LogCapture logs;
  MasterState st;
  auto t = world->target("warm");
  // An ordinary call forms the master by itself (auto-master).
  ASSERT_EQ(transport_exec_bounded(t.ssh, {"true"}, 30)->exit_code, 0u);
  auto before = master_pid(t.ssh);
  ASSERT_TRUE(before.has_value());
  transport_master_ensure(st, t);
  EXPECT_TRUE(logs.has("WARN transport.master outcome=ok"));
  EXPECT_TRUE(logs.has("INFO host.master_opened host_id=h-warm"));
  EXPECT_EQ(master_pid(t.ssh), before);
  transport_masters_reap_all(st);
  EXPECT_TRUE(logs.has("INFO host.masters_reaped count=1"));
  EXPECT_FALSE(master_pid(t.ssh).has_value());
}

TEST(transport_master_e2e, FailedPreWarmsAreClassifiedAndNotRetried) {
  struct Case {
    std::string alias, outcome;
  };
  for (const Case& c : {Case{"authbox", "auth"}, Case{"deadbox", "unreachable"}, Case{"nohost", "unreachable"}}) {
    LogCapture logs;
    MasterState st;
    HostTarget t = world->target(c.alias);
    auto t0 = Clock::now();
    transport_master_ensure(st, t);
    EXPECT_LT(Clock::now() - t0, 30s) << c.alias;
    EXPECT_TRUE(logs.has("WARN transport.master outcome=" + c.outcome)) << c.alias;
    EXPECT_TRUE(logs.has("WARN ensure_host_master pre-warm failed host_id=" + t.host_id +
                         " (auto-master will form on first op): connection failed (" + c.outcome + ")"))
        << c.alias;
    EXPECT_FALSE(logs.has("host.master_opened"));
    // The slot is attempted: no ssh until it is reaped.
    logs.clear();
    transport_master_ensure(st, t);
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
  }
}

TEST(transport_master_e2e, ReapForgetsForwardsAndClosesOnlyWhatItHas) {
  LogCapture logs;
  MasterState st;
  auto t = world->target("reaped");
  st.port_forwards = {{"a1", t.host_id}, {"a2", "other"}, {"a3", t.host_id}};
  // No slot: no ssh, no line, but the host's forwards are forgotten.
  transport_master_reap(st, t.host_id);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(st.port_forwards, (std::map<std::string, std::string>{{"a2", "other"}}));
  transport_master_ensure(st, t);
  ASSERT_TRUE(master_pid(t.ssh).has_value());
  transport_master_reap(st, t.host_id);
  EXPECT_TRUE(logs.has("INFO host.master_reaped host_id=h-reaped"));
  EXPECT_FALSE(master_pid(t.ssh).has_value());
  // A fresh slot pre-warms again.
  logs.clear();
  transport_master_ensure(st, t);
  EXPECT_TRUE(logs.has("INFO host.master_opened host_id=h-reaped"));
  transport_master_reap(st, t.host_id);
}

TEST(transport_master_e2e, AKilledMasterIsReplacedAndItsForwardsReopened) {
  LogCapture logs;
  MasterState st;
  auto t = world->target("killed");
  transport_master_ensure(st, t);
  auto old = master_pid(t.ssh);
  ASSERT_TRUE(old.has_value());
  ASSERT_EQ(::kill(*old, SIGKILL), 0);
  // The socket stays behind, nobody answering on it.
  for (int i = 0; i < 100 && ::kill(*old, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(fs::symlink_status(t.ssh.control_path)));
  st.port_forwards = {{"a1", t.host_id}, {"gone", t.host_id}, {"other", "elsewhere"}};
  std::vector<std::pair<std::string, uint16_t>> opened;
  MasterRecoverHooks hooks{
      .agent_port_slot = [](const std::string& a) -> std::optional<uint32_t> {
        if (a == "a1") return 7;
        return std::nullopt;
      },
      .port_forward_open = [&](const std::string& a, uint16_t port, const HostTarget&) { opened.emplace_back(a, port); }};
  master_degraded_recover(st, t, hooks);
  EXPECT_TRUE(logs.has("INFO master_degraded host_id=h-killed removed orphaned control socket"));
  EXPECT_TRUE(logs.has("INFO host.master_opened host_id=h-killed"));
  EXPECT_TRUE(logs.has("INFO master_degraded host_id=h-killed re-established port forwards agents=1/2"));
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, uint16_t>>{{"a1", 5700}}));
  auto fresh = master_pid(t.ssh);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *old);
  auto r = transport_exec_bounded(t.ssh, {"echo", "back"}, 30);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.bytes, "back\n");
  // A recovery while that master answers: it is reaped (`-O exit` to the
  // master the slot knew), a fresh one ensured and the forwards opened
  // again; the host has one master.
  st.port_forwards = {{"a1", t.host_id}};
  opened.clear();
  logs.clear();
  master_degraded_recover(st, t, hooks);
  EXPECT_TRUE(logs.has("INFO host.master_reaped host_id=h-killed")) << joined(logs);
  EXPECT_TRUE(logs.has("INFO host.master_opened host_id=h-killed")) << joined(logs);
  EXPECT_TRUE(logs.has("INFO master_degraded host_id=h-killed re-established port forwards agents=1/1"));
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, uint16_t>>{{"a1", 5700}}));
  auto third = master_pid(t.ssh);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, *fresh);
  EXPECT_EQ(masters_of(t), 1u) << joined(logs);
  transport_master_reap(st, t.host_id);
}

// At an app's start the state poll, the host probe and the link each run
// ssh at once: one forms the master, the others print that its socket
// "already exists", which sends the poll to recovery. No slot knows that
// master, so the reap runs no ssh, and the socket it still holds is no
// orphan and stays: through three app starts (a fresh state each, the
// master living on between them) the host has one master, never one left
// running without its socket beside a second.
TEST(transport_master_e2e, OneMasterPerHostThroughStartsAndRecoveries) {
  auto t = world->target("race");
  for (int start = 0; start < 3; ++start) {
    LogCapture logs;
    MasterState st;
    std::vector<std::thread> starters;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
      starters.emplace_back([&] {
        auto r = transport_exec_bounded(t.ssh, {"true"}, 30);
        if (r && r->exit_code == 0) ++ok;
      });
    // The poll's recovery, while the starters run and after them.
    master_degraded_recover(st, t, {});
    for (auto& th : starters) th.join();
    EXPECT_EQ(ok.load(), 4) << "start " << start;
    master_degraded_recover(st, t, {});
    EXPECT_FALSE(logs.has("removed orphaned control socket")) << "start " << start << ":\n" << joined(logs);
    ASSERT_EQ(transport_exec_bounded(t.ssh, {"true"}, 30)->exit_code, 0u);
    EXPECT_EQ(masters_of(t), 1u) << "start " << start << ":\n" << joined(logs);
    EXPECT_TRUE(master_pid(t.ssh).has_value());
  }
  transport_master_exit(SshMasterSlot{t.ssh});
  for (int i = 0; i < 200 && masters_of(t) != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(masters_of(t), 0u);
}

// ssh that meets the master being made at the moment it would make its own
// says so and goes without it once: with a master listening at the path,
// that is no master to reap (reaped, it ended the operations in flight on
// it, an attach's among them). Any other word of a fallback still is.
TEST(transport_master_e2e, AMasterMetAsItIsMadeIsNoDegradedOne) {
  test_support::TempDir dir{"quorrin-mux"};
  const std::string live = (dir / "live.sock").string(), gone = (dir / "gone.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, live.c_str(), live.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::ofstream(gone) << "";  // a file a master left, no one listening
  const auto raced = [](const std::string& p) { return "ControlSocket " + p + " already exists, disabling multiplexing\r\n"; };
  const struct {
    std::string text, path;
    bool degraded;
  } table[] = {
      {raced(live), live, false},
      {raced(gone), gone, true},
      {raced(live), "", true},
      {"Warning: something\r\n" + raced(live), live, false},
      {"mux_client_request_session: read from master failed: Broken pipe\r\n", live, true},
      {raced(live) + "muxclient: master hello exchange failed, disabling multiplexing\r\n", live, true},
      {"", live, false},
  };
  for (const auto& row : table) EXPECT_EQ(ssh_output_master_degraded(row.text, row.path), row.degraded) << row.text;
  ::close(fd);
}

TEST(transport_master_e2e, AStoppedHostIsUnreachableInTime) {
  test_support::TempDir dir{"quorrin-sshd-stop"};
  test_support::LocalSshd host(dir.path());
  host.append_client_config(world->wsl.home(), {"stopbox"});
  LogCapture logs;
  MasterState st;
  auto t = world->target("stopbox");
  transport_master_ensure(st, t);
  ASSERT_TRUE(logs.has("INFO host.master_opened host_id=h-stopbox"));
  host.kill_all();
  // The master sees its connection go and ends; the next attempt finds no
  // host behind the port.
  for (int i = 0; i < 200 && master_pid(t.ssh); ++i) std::this_thread::sleep_for(50ms);
  transport_master_reap(st, t.host_id);
  logs.clear();
  auto t0 = Clock::now();
  transport_master_ensure(st, t);
  EXPECT_LT(Clock::now() - t0, 75s + 5s);
  EXPECT_TRUE(logs.has("WARN transport.master outcome=unreachable"));
  EXPECT_TRUE(logs.has("connection failed (unreachable)"));
}

// A unix socket server that echoes what one connection sends; bounded.
class EchoServer {
 public:
  explicit EchoServer(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("echo server bind");
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      while (!stop_ && ::poll(&p, 1, 100) >= 0) {
        if (!(p.revents & POLLIN)) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[256];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) (void)!::write(c, buf, static_cast<size_t>(n));
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::optional<std::string> unix_round_trip(const std::string& path, const std::string& text) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  (void)!::write(fd, text.data(), text.size());
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

// Whether this process can bind 127.0.0.1:port now.
bool port_free(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST(transport_forward_e2e, ASocketForwardReachesTheHostsSocket) {
  MasterState st;
  auto t = world->target("fwd");
  transport_master_ensure(st, t);
  test_support::TempDir remote{"quorrin-remote"};
  std::string engine_sock = (remote.path() / "tillerd.sock").string();
  EchoServer echo(engine_sock);
  std::string local = world->socket_dir() + "/fwd-engine.sock";
  HostTransport ht = t.ssh;
  auto f = transport_ssh_socket_forward(ht, "forward", local, engine_sock);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(unix_round_trip(local, "hello engine"), "hello engine");
  // Asked again while in place: ssh says forwarding failed, which is fine.
  auto again = transport_ssh_socket_forward(ht, "forward", local, engine_sock);
  EXPECT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE(transport_ssh_socket_forward(ht, "cancel", local, engine_sock).has_value());
  EXPECT_EQ(unix_round_trip(local, "x"), std::nullopt);
  transport_master_reap(st, t.host_id);
  // Without a master there is nothing to ask.
  auto none = transport_ssh_socket_forward(ht, "forward", local, engine_sock);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "ssh -O forward (socket forward) exited with status exit code: 255");
  auto cancel = transport_ssh_socket_forward(ht, "cancel", local, engine_sock);
  ASSERT_FALSE(cancel.has_value());
  EXPECT_EQ(cancel.error().text(), "ssh -O cancel (socket forward) exited with status exit code: 255");
}

// The first port of a block of kPortBlock ports that are all free now:
// tried at random below the ephemeral range, so that another copy of this
// suite or a running app picks another block; 0 when none was found.
uint16_t free_port_block() {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<uint32_t> slot(0, (32000 - 20000) / kPortBlock - 1);
  for (int tries = 0; tries < 50; ++tries) {
    auto first = static_cast<uint16_t>(20000 + slot(pick) * kPortBlock);
    bool all = true;
    for (uint32_t p = first; all && p < uint32_t(first) + kPortBlock; ++p) all = port_free(static_cast<uint16_t>(p));
    if (all) return first;
  }
  return 0;
}

TEST(transport_forward_e2e, APortBlockIsForwardedAndCancelled) {
  MasterState st;
  auto t = world->target("fwd");
  transport_master_ensure(st, t);
  HostTransport ht = t.ssh;
  const uint16_t first = free_port_block();
  ASSERT_NE(first, 0) << "no free block of " << kPortBlock << " ports";
  const uint16_t mid = first + kPortBlock / 2, last = first + kPortBlock - 1;
  auto f = transport_ssh_port_forward(ht, "forward", first);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  for (uint16_t p : {first, mid, last}) EXPECT_FALSE(port_free(p)) << p;
  ASSERT_TRUE(transport_ssh_port_forward(ht, "cancel", first).has_value());
  for (uint16_t p : {first, last}) EXPECT_TRUE(port_free(p)) << p;
  transport_master_reap(st, t.host_id);
  auto none = transport_ssh_port_forward(ht, "forward", first);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "ssh -O forward (port forward) exited with status exit code: 255");
}

TEST(transport_forward_e2e, ClosingAForwardStopsItsRelayAndToleratesEveryPartialState) {
  LogCapture logs;
  MasterState st;
  auto t = world->target("close");
  transport_master_ensure(st, t);
  test_support::TempDir remote{"quorrin-remote"};
  std::string engine_sock = (remote.path() / "tillerd.sock").string();
  EchoServer echo(engine_sock);
  std::string local = world->socket_dir() + "/close-engine.sock";
  HostTransport ht = t.ssh;
  ASSERT_TRUE(transport_ssh_socket_forward(ht, "forward", local, engine_sock).has_value());
  // A relay child that ends when its stdin closes.
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  auto child = platform::Child::spawn({.program = "cat"}, platform::Stdio::from_fd(in[0]), platform::Stdio::null(),
                                      platform::Stdio::null());
  ::close(in[0]);
  ASSERT_TRUE(child.has_value());
  pid_t relay_pid = child->pid();
  wsl_relay_forwards().insert(local, RelayForward{t.host_id, 4242, "s3cret", OwnedChild{std::move(*child), in[1]}});
  auto c = host_wsl_forward_close(ht, t.host_id, local, engine_sock);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_FALSE(wsl_relay_forwards().peek(local).has_value());
  EXPECT_NE(::kill(relay_pid, 0), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(local)));
  EXPECT_EQ(unix_round_trip(local, "x"), std::nullopt);
  // Again: no entry, ssh refuses the cancel, rm finds nothing; still closed.
  auto again = host_wsl_forward_close(ht, t.host_id, local, engine_sock);
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(logs.matching("INFO host.wsl forward_closed host_id=h-close").size(), 2u);
  // Not an ssh host: nothing to do.
  EXPECT_TRUE(host_wsl_forward_close(Wsl{"Quorrin"}, "x", local, engine_sock).has_value());
  transport_master_reap(st, t.host_id);
}

TEST(transport_workers_e2e, AHungHostHoldsUpOnlyItsOwnQueue) {
  // Two hosts: the world's, and one that hangs mid-run (every process of
  // its sshd stopped while its master is open).
  test_support::TempDir dir{"quorrin-sshd-hang"};
  test_support::LocalSshd hung(dir.path());
  hung.append_client_config(world->wsl.home(), {"hungbox"});
  MasterState st;
  auto live = world->target("fwd"), stuck = world->target("hungbox");
  transport_master_ensure(st, live);
  transport_master_ensure(st, stuck);
  ASSERT_TRUE(master_pid(stuck.ssh).has_value());
  test_support::TempDir out{"quorrin-paste"};
  fs::create_directories(out.path() / "stuck");  // the clones the pictures go into
  fs::create_directories(out.path() / "a");
  std::optional<std::future<std::expected<void, std::string>>> held, after;
  std::vector<std::future<std::expected<void, std::string>>> writes;
  {
    HostWorkers w;
    hung.pause_all();
    const std::string stuck_file = (out.path() / "stuck" / ".git" / "quorrin-pasted-images" / "p.png").string();
    held = remote_paste_write_task(w, stuck.host_id, stuck.ssh, stuck_file, "first");
    after = remote_paste_write_task(w, stuck.host_id, stuck.ssh, stuck_file, "second");
    // Each write appends to the log of the last: only in order does the
    // log read 0..9.
    for (int i = 0; i < 10; ++i) {
      writes.push_back(w.run(live.host_id, [i, &out, t = HostTransport{live.ssh}]() -> std::expected<void, std::string> {
        auto r = transport_run_script(
            t, "printf '%s' " + std::to_string(i) + " >> '" + (out.path() / "order").string() + "'", 30);
        if (!r) return std::unexpected(r.error());
        return {};
      }));
    }
    writes.push_back(remote_paste_write_task(w, live.host_id, live.ssh,
                                             (out.path() / "a" / ".git" / "quorrin-pasted-images" / "clip.png").string(),
                                             std::string("\x89PNG\0\r\n", 7)));
    for (auto& f : writes) {
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      auto r = f.get();
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    std::ifstream order(out.path() / "order");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(order)), {}), "0123456789");
    const fs::path clip = out.path() / "a" / ".git" / "quorrin-pasted-images" / "clip.png";
    EXPECT_EQ(fs::file_size(clip), 7u);
    EXPECT_EQ(fs::status(clip).permissions() & fs::perms::all, fs::perms(0644));
    // The stuck host's writes are still waiting.
    EXPECT_EQ(held->wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(out.path() / "stuck" / ".git" / "quorrin-pasted-images" / "p.png"));
    hung.resume_all();
  }
  // Woken, the stuck host finishes its queue in order.
  EXPECT_TRUE(remote_paste_await(std::move(*held)).has_value());
  EXPECT_TRUE(remote_paste_await(std::move(*after)).has_value());
  std::ifstream stuck_file(out.path() / "stuck" / ".git" / "quorrin-pasted-images" / "p.png");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stuck_file)), {}), "second");
  transport_masters_reap_all(st);
}

}  // namespace
}  // namespace quorrin::transport
