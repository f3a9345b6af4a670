#include "platform/shell/page_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/shell/app.h"
#include "tests/support/ws_client.h"

namespace quorrin::platform::shell {
namespace {

namespace stdfs = std::filesystem;

std::unique_ptr<App> started(const stdfs::path& port_file) {
  AppConfig c;
  c.windows.push_back(WindowConfig{"main", "index.html", "t", 800, 600, true, false, true});
  c.open_browser = false;
  c.page_port_file = port_file;
  auto app = std::make_unique<App>(std::move(c));
  auto s = app->start();
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return app;
}

uint16_t port_of(const App& app) {
  auto o = app.origin();
  return static_cast<uint16_t>(std::stoi(o.substr(o.rfind(':') + 1)));
}

std::string text_of(const stdfs::path& p) {
  auto t = fs::read_file(p);
  return t ? *t : "<unreadable>";
}

// A socket on 127.0.0.1:`port` (0: the kernel's), listening or only bound.
struct Held {
  int fd = -1;
  uint16_t port = 0;
  Held(uint16_t want, bool listening, bool reuse) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(want);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind " << want;
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Held() { ::close(fd); }
};

// The next start serves on the port the last one was on, although that
// one's connections (closed by the server) still wait out their TIME_WAIT;
// a port another program took meanwhile makes way for the kernel's, which
// is then remembered.
TEST(PagePort, RememberedAcrossStartsAndTakenPortFallsBack) {
  test_support::TempDir dir;
  auto file = dir.path() / "data" / "page-port";
  uint16_t first = 0;
  {
    auto app = started(file);
    first = port_of(*app);
    auto got = test_support::http_get(test_support::Endpoint::tcp(first), "/");
    ASSERT_TRUE(got) << got.error();
  }
  EXPECT_EQ(text_of(file), std::to_string(first) + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    auto app = started(file);
    EXPECT_EQ(port_of(*app), first);
  }
  // Another server, which reuses addresses as most do (the TIME_WAITs).
  Held other(first, true, true);
  uint16_t second = 0;
  {
    auto app = started(file);
    second = port_of(*app);
    EXPECT_NE(second, first);
  }
  EXPECT_EQ(text_of(file), std::to_string(second) + "\n");
}

// A hint is taken only from this user's own file, never through a link,
// never from one others may write, never from junk; the start then takes
// the kernel's port and remembers it in a file of its own. The hinted port
// is held bound (not listening, address reusable), so a trusted hint is
// served on it and the kernel never hands it out.
TEST(PagePort, UntrustedHintIsNotUsed) {
  test_support::TempDir dir;
  Held hinted(0, false, true);
  const std::string p = std::to_string(hinted.port);
  struct Case {
    const char* name;
    std::string text;
    bool trusted;
    std::function<void(const stdfs::path&)> make = nullptr;
  };
  const Case cases[] = {
      {"own file", p + "\n", true},
      {"own file without a newline", p, true},
      {"a link to a good file", p + "\n", false,
       [&](const stdfs::path& f) {
         auto target = f.parent_path() / "target";
         std::ofstream(target) << p << "\n";
         ::chmod(target.c_str(), 0600);
         stdfs::create_symlink(target, f);
       }},
      {"another user's file", p + "\n", false,
       [](const stdfs::path& f) {
         const passwd* nobody = ::getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         ASSERT_EQ(::chown(f.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       }},
      {"writable by the group", p + "\n", false, [](const stdfs::path& f) { ::chmod(f.c_str(), 0620); }},
      {"a folder", "", false, [](const stdfs::path& f) { stdfs::create_directory(f); }},
      {"a port and more", p + " 1\n", false},
      {"two lines", p + "\n\n", false},
      {"a leading zero", "0" + p + "\n", false},
      {"a sign", "+" + p + "\n", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = dir.path() / std::to_string(n++);
    stdfs::create_directories(sub);
    auto file = sub / "page-port";
    bool is_link = std::string_view(c.name).starts_with("a link");
    bool is_dir = std::string_view(c.name) == "a folder";
    if (std::string_view(c.name) == "another user's file" && ::geteuid() != 0) continue;  // only root gives a file away
    if (!is_link && !is_dir) {
      std::ofstream(file) << c.text;
      ::chmod(file.c_str(), 0600);
    }
    if (c.make) c.make(file);
    uint16_t got = 0;
    {
      auto app = started(file);
      got = port_of(*app);
    }
    if (c.trusted) {
      EXPECT_EQ(got, hinted.port);
      continue;
    }
    EXPECT_NE(got, hinted.port);
    if (is_dir) continue;  // nothing to replace it with
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(text_of(file), std::to_string(got) + "\n");
    if (is_link) {
      EXPECT_EQ(text_of(sub / "target"), p + "\n");
    }
  }
}

// The texts a hint may hold, at the bounds of what is taken, in literal
// values: the reader itself refuses the rest, so no start is needed (had a
// check gone, a start would bind a port the test did not take).
TEST(PagePort, OnlyAPortFrom1024To65535InPlainDecimalIsTaken) {
  test_support::TempDir dir;
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"1024\n", 1024},
      {"1024", 1024},
      {"65535\n", 65535},
      {"8080\n", 8080},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"abc\n", std::nullopt},
      {"1023\n", std::nullopt},
      {"65536\n", std::nullopt},
      {"99999\n", std::nullopt},
      {"0\n", std::nullopt},
      {"01024\n", std::nullopt},
      {"08080\n", std::nullopt},
      {"+8080\n", std::nullopt},
      {" 8080\n", std::nullopt},
      {"8080 \n", std::nullopt},
      {"8080\n\n", std::nullopt},
      {"8080\r\n", std::nullopt},
      {"-8080\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto file = dir.path() / "page-port";
    std::ofstream(file, std::ios::trunc) << text;
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(page_port_read(file), want);
  }
}

// Two apps of two data folders whose hints name the same free port, started
// at the same moment: both start, never on one port.
TEST(PagePort, TwoAppsAtOnceNeverShareAPort) {
  test_support::TempDir dir;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Held bound (address reusable, not listening), so both binds may pass
    // and only one listen does; nothing else is handed this port meanwhile.
    Held hinted(0, false, true);
    const uint16_t free_port = hinted.port;
    stdfs::path files[2] = {dir.path() / ("a" + std::to_string(round)), dir.path() / ("b" + std::to_string(round))};
    for (auto& f : files) ASSERT_TRUE(page_port_write(f, free_port));
    std::unique_ptr<App> apps[2];
    std::thread t([&] { apps[1] = started(files[1]); });
    apps[0] = started(files[0]);
    t.join();
    ASSERT_TRUE(apps[0] && apps[1]);
    uint16_t a = port_of(*apps[0]), b = port_of(*apps[1]);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a == free_port || b == free_port) << a << " " << b << " " << free_port;
    EXPECT_EQ(text_of(files[0]), std::to_string(a) + "\n");
    EXPECT_EQ(text_of(files[1]), std::to_string(b) + "\n");
  }
}

}  // namespace
}  // namespace quorrin::platform::shell
