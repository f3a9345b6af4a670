// The real quorrin executable, started headless in throw-away folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "app/shell_state.h"
#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using platform::Child;
using platform::Command;
using platform::Stdio;

// Each test owns one Sandbox, and nearly every path it checks hangs off this temporary root. The
// data and run folders are handed to the processes through XDG_DATA_HOME and XDG_RUNTIME_DIR, so
// processes started with the same Sandbox share the log and settings file.
struct Sandbox {
  test_support::TempDir root{"quorrin-e2e"};
  std::filesystem::path data() const { return root / "data"; }
  std::filesystem::path run() const { return root / "run"; }
  std::filesystem::path log() const { return data() / "com.quorrin.nightly/logs/vuvudazid.log"; }
  std::filesystem::path settings() const { return data() / "quorrin/vuvudazid.json"; }
  std::filesystem::path url_file() const { return run() / "com.quorrin.nightly-window-url"; }
  // A destructor's body runs before the members are destroyed, so root still names the folder
  // while the events are removed.
  ~Sandbox() {
    // Processes killed with SIGKILL leave their event's name behind.
    platform::NamedEvent::remove(run(), "Local\\com.quorrin.nightly-show-window");
    platform::NamedEvent::remove(root / "run2", "Local\\com.quorrin.nightly-show-window");
  }
  Sandbox() {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(root / "home");
    ::mkdir(run().c_str(), 0700);
  }
};

// With no run_dir given, the process gets the sandbox's own runtime folder; passing another one
// starts a separate session over the same data.
Child start(const Sandbox& s, std::vector<std::string> args = {}, std::filesystem::path run_dir = {}) {
  Command c{QUORRIN_BIN, std::move(args)};
  c.env = {{"XDG_DATA_HOME", s.data().string()},
           {"XDG_RUNTIME_DIR", (run_dir.empty() ? s.run() : run_dir).string()},
           {"HOME", (s.root / "home").string()},
           {"DISPLAY", std::nullopt},
           {"WAYLAND_DISPLAY", std::nullopt}};
  // Several processes of one test write to this file. O_APPEND puts each write at the end, so a
  // later start keeps the earlier output.
  int out = ::open((s.root / "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto child = Child::spawn(c, Stdio::null(), Stdio::from_fd(out), Stdio::from_fd(out));
  ::close(out);
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  return std::move(*child);
}

// Polls every 20 ms. The last check after the deadline counts a condition that came true during
// the final sleep.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A log that does not exist yet reads as empty text and gives false, so this can be polled from
// the moment of the start.
bool log_has(const Sandbox& s, std::string_view needle) {
  return fs::read_file(s.log()).value_or("").find(needle) != std::string::npos;
}

struct Page {
  uint16_t port = 0;
  std::string key;
};

// Blocks until the process has written its page address, then splits it into the port and key that
// invoke needs.
Page page_of(const std::filesystem::path& url_file) {
  std::string url;
  wait_for([&] {
    url = fs::read_file(url_file).value_or("");
    return url.find("#key=") != std::string::npos;
  });
  Page p;
  auto colon = url.find(':', 7);
  p.port = static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
  p.key = url.substr(url.find("#key=") + 5);
  while (!p.key.empty() && p.key.back() == '\n') p.key.pop_back();
  return p;
}

// Sends one command as the page would, with the page's own origin and key. The first part of the
// result is "transport" when no answer came, otherwise "ok" or "error" by the answer's header; the
// second is the error text or the body.
std::pair<std::string, std::string> invoke(const Page& p, std::string_view cmd, std::string_view body) {
  std::string host = "127.0.0.1:" + std::to_string(p.port);
  std::string req = "POST /ipc/" + std::string(cmd) + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                    "\r\nx-quorrin-key: " + p.key + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  auto a = test_support::http_exchange(test_support::Endpoint::tcp(p.port), req, 10s);
  if (!a) return {"transport", a.error()};
  bool ok = a->raw.find("x-quorrin-ipc: ok") != std::string::npos;
  return {ok ? "ok" : "error", a->body};
}

// SIGKILL cannot be caught, so the process runs no clean-up of its own. The wait lets it end
// before the test goes on.
void stop(Child& c) {
  ::kill(c.pid(), SIGKILL);
  (void)c.wait_for(10s);
}

TEST(QuorrinProcess, SecondStartForwardsAndAKilledFirstFreesTheGuard) {
  Sandbox s;
  Child first = start(s);
  // app_setup installs the tray just before it starts the thread that listens for second
  // instances, so the next process is not started before that point.
  ASSERT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO tray.installed ok=1"); })) << fs::read_file(s.root / "out.txt").value_or("");
  Child second = start(s, {"com.quorrin.nightly:notify?thread=th_42"});
  auto code = second.wait_for(20s);
  // Two layers are checked: that the wait itself worked, and that the process ended within the
  // limit. Only then is there an exit code to read.
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  EXPECT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO app.second_instance shown=1 thread=th_42"); }));
  Child third = start(s);
  code = third.wait_for(20s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  EXPECT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO window.shown from=secondInstance mode=normal"); }));
  // Looked for in the captured output, which the processes share, so the second or the third start
  // can satisfy it.
  EXPECT_NE(fs::read_file(s.root / "out.txt").value_or("").find("[vuvudazid] INFO app.second_instance forwarded=1"),
            std::string::npos);

  stop(first);
  // The killed process left its file here. Without this removal page_of would return at once with
  // the dead process's port and key.
  std::filesystem::remove(s.url_file());
  Child again = start(s);
  // It takes the guard: it serves its page and stays up.
  Page p = page_of(s.url_file());
  EXPECT_EQ(invoke(p, "shell_app_info", "{}").first, "ok");
  // An empty result means still running; a start that had only forwarded would have exited, as the
  // second and third did.
  EXPECT_FALSE(*again.try_wait());
  stop(again);
}

TEST(QuorrinProcess, LogRotatesPastItsSizeAndACorruptSettingsFileIsMovedAside) {
  Sandbox s;
  std::filesystem::create_directories(s.log().parent_path());
  {
    std::ofstream(s.log()).close();
    // One byte past 16 MiB, 16777217 bytes, set by resizing instead of writing that much text.
    std::filesystem::resize_file(s.log(), 16u * 1024 * 1024 + 1);
  }
  std::filesystem::create_directories(s.settings().parent_path());
  // The JSON is cut off after the colon, so it cannot parse. The temporary stream closes at the
  // end of the statement, before the process starts.
  std::ofstream(s.settings()) << "{\"enabledApps\":";
  Child c = start(s);
  ASSERT_TRUE(wait_for([&] { return log_has(s, "shell.vuvudazid-load"); }));
  // The exact size shows that the old log was moved whole, with nothing appended first.
  EXPECT_EQ(std::filesystem::file_size(s.log().string() + ".1"), 16u * 1024 * 1024 + 1);
  EXPECT_LT(std::filesystem::file_size(s.log()), 64u * 1024);
  EXPECT_TRUE(log_has(s, "[vuvudazid] WARN shell.vuvudazid-corrupt path=" + s.settings().string() + " — using defaults"));
  // The suffix after "corrupt-" is not known here, so the folder is searched by prefix, and the
  // content must equal the broken text exactly.
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(s.settings().parent_path()))
    aside = aside || (e.path().filename().string().starts_with("vuvudazid.json.corrupt-") &&
                      fs::read_file(e.path()).value_or("") == "{\"enabledApps\":");
  EXPECT_TRUE(aside);
  // The page's first command after that creates the file from memory.
  Page p = page_of(s.url_file());
  EXPECT_EQ(invoke(p, "shell_set_last_active_app", R"({"appId":"agents"})").first, "ok");
  auto doc = shell_vuvudazid_parse(fs::read_file(s.settings()).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->last_active_app, "agents");
  stop(c);
}

// Different runtime folders let both processes stay up, while the common data folder makes them
// write one settings file.
TEST(QuorrinProcess, TwoProcessesSharingTheSettingsLoseNoChange) {
  Sandbox s;
  // Two sessions (two runtime folders) of one user share the app config folder.
  auto other_run = s.root / "run2";
  ::mkdir(other_run.c_str(), 0700);
  Child a = start(s);
  Child b = start(s, {}, other_run);
  Page pa = page_of(s.url_file());
  Page pb = page_of(other_run / "com.quorrin.nightly-window-url");
  constexpr int kEach = 20;
  // Each thread has its own error list, read only after the joins, so no lock is needed.
  auto drive = [](Page p, std::string prefix, std::vector<std::string>* errors) {
    for (int i = 0; i < kEach; ++i) {
      // The prefixes keep the ids apart, a0 to a19 and b0 to b19, so a missing id means a lost
      // write.
      auto r = invoke(p, "shell_set_app_enabled", R"({"appId":")" + prefix + std::to_string(i) + R"(","enabled":true})");
      if (r.first != "ok") errors->push_back(r.second);
    }
  };
  std::vector<std::string> ea, eb;
  std::thread ta(drive, pa, "a", &ea), tb(drive, pb, "b", &eb);
  ta.join();
  tb.join();
  EXPECT_TRUE(ea.empty() && eb.empty());
  auto doc = shell_vuvudazid_parse(fs::read_file(s.settings()).value_or(""));
  ASSERT_TRUE(doc);
  // 2 * 20 + 1 = 41: the forty ids set above and one entry that neither thread added.
  EXPECT_EQ(doc->enabled_apps.size(), static_cast<size_t>(2 * kEach + 1));
  EXPECT_TRUE(log_has(s, "[vuvudazid] INFO shell.lock adopted_peer_change"));
  stop(a);
  stop(b);
}

TEST(QuorrinProcess, UninstallModeNeedsNoWindowAndReportsWhatItCouldNotDo) {
  Sandbox s;
  Command c{QUORRIN_BIN, {"--uninstall-cleanup", "--remove-distro"}};
  c.env = {{"APPDATA", (s.root / "appdata").string()}, {"XDG_RUNTIME_DIR", s.run().string()}, {"DISPLAY", std::nullopt}};
  auto child = Child::spawn(c, Stdio::null(), Stdio::null(), Stdio::null());
  ASSERT_TRUE(child);
  auto code = child->wait_for(20s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 1u);
  // This run is given APPDATA instead of XDG_DATA_HOME, so its log is not at s.log().
  auto log = fs::read_file(s.root / "appdata/com.quorrin.nightly/logs/vuvudazid.log").value_or("");
  EXPECT_NE(log.find("[vuvudazid] INFO uninstall.cleanup_start remove_distro=1"), std::string::npos);
  EXPECT_NE(log.find("[vuvudazid] INFO notify.protocol removed=0"), std::string::npos);
  // No address file means that no page was announced in this mode.
  EXPECT_FALSE(std::filesystem::exists(s.url_file()));
}

}  // namespace
}  // namespace quorrin::app
