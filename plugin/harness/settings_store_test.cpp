#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "kit/subprocess.h"
#include "plugin/harness/history_retention.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/harness/settings_store.h"
#include "plugin/transport/exec.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::harness {
namespace {

namespace vz = vuvudazid;

// An SSH host on loopback, reached from the app's distribution as "box".
struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  World() {
    sshd.write_client_config(wsl.home(), {"box"});
    auto p = transport::transport_ssh_control_dir("box");
    if (!p) throw std::runtime_error(p.error());
  }
  transport::HostTransport ssh() const {
    return transport::Ssh{"box", transport::host_wsl_socket_dir(wsl.distro()).value() + "/box.sock"};
  }
  transport::HostTransport local_linux() const { return transport::Wsl{wsl.distro()}; }
};
World* world = nullptr;
class WorldEnv : public ::testing::Environment {
 public:
  void SetUp() override { world = new World(); }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

std::string read(const std::filesystem::path& p) { return fs::read_file(p).value_or("<missing>"); }
void write(const std::filesystem::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

RemoteSettingsStore open_store(const transport::HostTransport& t) {
  auto s = remote_settings_open(settings_transport_runner(t));
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

TEST(RemoteSettings, HomeIsResolvedOrRefused) {
  auto s = open_store(world->ssh());
  EXPECT_EQ(s.home(), (world->sshd_dir / "home").string());
  EXPECT_EQ(s.join(s.home(), {".claude", "settings.json"}), s.home() + "/.claude/settings.json");
  auto fixed = [](std::string out) {
    return [out](const std::string&) -> std::expected<std::string, std::string> { return out; };
  };
  EXPECT_EQ(remote_settings_open(fixed("/home/u\n"))->home(), "/home/u");
  EXPECT_EQ(remote_settings_open(fixed("")).error(), "remoteHomeUnknown");
  EXPECT_EQ(remote_settings_open(fixed("relative")).error(), "remoteHomeUnknown");
  auto down = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("host is unreachable over SSH"));
  };
  EXPECT_EQ(remote_settings_open(down).error(), "host is unreachable over SSH");

  // The home, the place the machine's shell names and that file, in one run.
  using namespace std::string_literals;
  auto one = remote_settings_open_reading(fixed("/home/u\0/home/u/x y/s.json\0FILE 2\n{}"s), "\"$HOME/x y/s.json\"");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->store.home(), "/home/u");
  EXPECT_EQ(one->path, "/home/u/x y/s.json");
  EXPECT_EQ(one->store.read(one->path), SettingsBaseline(vz::SettingsText{"{}"}));
  for (const std::string& out : {""s, "/home/u\n"s, "/home/u\0"s, "/home/u\0rel/s.json\0MISSING\n"s, "\0/p\0MISSING\n"s})
    EXPECT_EQ(remote_settings_open_reading(fixed(out), "x").error(), "remoteHomeUnknown") << out;
  EXPECT_EQ(remote_settings_open_reading(down, "x").error(), "host is unreachable over SSH");
  // Over the real sshd: a relative place is taken from the home.
  auto far = remote_settings_open_reading(settings_transport_runner(world->ssh()), "'rel dir/s.json'");
  ASSERT_TRUE(far) << far.error();
  EXPECT_EQ(far->path, (world->sshd_dir / "home" / "rel dir/s.json").string());
  EXPECT_EQ(far->store.read(far->path), SettingsBaseline(vz::SettingsAbsent{}));
}

// A script over the real sshd: its output and code, or the words callers
// tell an unreachable host by; a run past its time-out is one.
TEST(RemoteSettings, SshScriptRunAnswersWithTheRunOrWhySshGaveNone) {
  auto ran = ssh_script_run(world->ssh(), "printf out; printf err >&2; exit 3\n", 20);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out.bytes, "out");
  EXPECT_EQ(ran->err.bytes, "err");
  EXPECT_EQ(ran->exit_code, 3u);
  struct Case {
    const char* name;
    transport::HostTransport t;
    const char* script;
    uint64_t secs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ssh's own failure", world->ssh(), "exit 255\n", 20, "host is unreachable over SSH"},
      {"past the time-out", world->ssh(), "sleep 5\n", 1, "host is unreachable over SSH"},
      {"this PC", transport::Local{}, "true\n", 20, "cannot probe a non-SSH transport"},
  };
  for (const auto& c : cases) {
    auto r = ssh_script_run(c.t, c.script, c.secs);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // No program to start: the system's own words.
  test_support::TempDir empty("no-ssh");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  auto none = ssh_script_run(world->ssh(), "true\n", 20);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("could not start ssh: ")) << none.error();
  EXPECT_EQ(settings_transport_runner(world->ssh())("exit 255\n").error(), "host is unreachable over SSH");
}

// A machine without perl: bash -s on this machine, with a PATH that holds
// only the tools the read and the shell's way of writing need.
SettingsScriptRunner perl_less_runner(const std::filesystem::path& bin, bool with_flock = true) {
  std::filesystem::create_directories(bin);
  for (const char* tool : {"bash", "head", "cmp", "cp", "mv", "mkdir", "rm", "flock", "wc", "tr", "cat"})
    if (with_flock || std::string_view(tool) != "flock")
      std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, bin / tool);
  return [bin](const std::string& script) -> std::expected<std::string, std::string> {
    platform::Command c{"/usr/bin/bash", {"-s"}};
    c.env = {{"PATH", bin.string()}};
    kit::SubprocessOptions o{std::chrono::seconds(20), std::chrono::seconds(1), 64 << 20, 1 << 16, false, false};
    auto r = kit::subprocess_run(c, script, o);
    if (!r) return std::unexpected(r.error().text());
    return r->out.bytes;
  };
}

void conditional_writes(const SettingsScriptRunner& runner, bool has_flock = true) {
  test_support::TempDir dir("remote-settings");
  auto opened = remote_settings_open(runner);
  ASSERT_TRUE(opened) << opened.error();
  auto& s = *opened;
  std::string created = (dir / "new/deeper/settings.json").string();
  std::string existing = (dir / "settings.json").string();
  std::string raw = (dir / "raw.txt").string();
  write(existing, "{\"a\":1}\n");
  write(raw, "no final line break");
  // Never read: refused before anything runs.
  EXPECT_EQ(s.write(existing, "{}").error(), "configUnreadable:" + existing);
  ASSERT_TRUE(s.prefetch({created, raw, existing, dir.path().string()}));
  EXPECT_EQ(s.read(created), SettingsBaseline(vz::SettingsAbsent{}));
  EXPECT_EQ(s.read(raw), SettingsBaseline(vz::SettingsText{"no final line break"}));
  EXPECT_EQ(s.read(existing), SettingsBaseline(vz::SettingsText{"{\"a\":1}\n"}));
  EXPECT_EQ(s.read(dir.path().string()), SettingsBaseline(vz::SettingsUnreadable{}));

  // Absent, then created with its folder made 0700.
  ASSERT_TRUE(s.write(created, "{\"b\":2}"));
  EXPECT_EQ(read(created), "{\"b\":2}");
  struct stat st{};
  ::stat((dir / "new/deeper").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The baseline follows the store's own write.
  ASSERT_TRUE(s.write(created, "{\"b\":3}"));

  // Contents with the delimiters' stems inside, written byte for byte.
  std::string tricky = "WS_SETTINGS_NEW\nWS_SETTINGS_NEW_\nWS_SETTINGS_OLD\n'$HOME' `id` \\ \"q\"\n\n";
  ::chmod(existing.c_str(), 0640);
  ASSERT_TRUE(s.write(existing, tricky));
  EXPECT_EQ(read(existing), tricky);
  ::stat(existing.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the old file's mode is kept
  ASSERT_TRUE(s.write(existing, "after tricky"));
  EXPECT_EQ(read(existing), "after tricky");

  // Somebody else edits the file: refused, and the file keeps their edit.
  write(existing, "their edit");
  EXPECT_EQ(s.write(existing, "mine").error(), "remoteSettingsChanged");
  EXPECT_EQ(read(existing), "their edit");
  // A file that appeared since it was read as missing.
  std::string appeared = (dir / "appeared.json").string();
  ASSERT_TRUE(s.prefetch({appeared}));
  write(appeared, "x");
  EXPECT_EQ(s.write(appeared, "mine").error(), "remoteSettingsChanged");

  // Another writer holds the lock.
  ASSERT_TRUE(s.prefetch({existing}));
  {
    auto held = fs::LockFile::acquire(dir / ".settings.json.lock");
    ASSERT_TRUE(held);
    if (has_flock) {
      EXPECT_EQ(s.write(existing, "mine").error(), "remoteSettingsBusy");
      EXPECT_EQ(read(existing), "their edit");
    } else {
      // Nothing to wait with: the write goes on, the change check alone
      // guarding it.
      ASSERT_TRUE(s.write(existing, "mine"));
      EXPECT_EQ(read(existing), "mine");
      write(existing, "their edit");
      ASSERT_TRUE(s.prefetch({existing}));
    }
  }
  EXPECT_EQ(read(existing), "their edit");
  ASSERT_TRUE(s.write(existing, "mine"));
  EXPECT_EQ(read(existing), "mine");
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(RemoteSettings, ConditionalWritesOverSsh) { conditional_writes(settings_transport_runner(world->ssh())); }

TEST(RemoteSettings, ConditionalWritesWithoutPerl) {
  test_support::TempDir bin("no-perl");
  conditional_writes(perl_less_runner(bin / "bin"));
}

TEST(RemoteSettings, ConditionalWritesWithoutPerlOrFlock) {
  test_support::TempDir bin("no-flock");
  conditional_writes(perl_less_runner(bin / "bin", false), false);
}

TEST(RemoteSettings, SizeEdgesAndMalformedOutput) {
  test_support::TempDir dir("remote-big");
  auto s = open_store(world->local_linux());
  std::string exact = (dir / "exact").string(), over = (dir / "over").string();
  write(exact, std::string(kRemoteSettingsMaxFile, 'x'));
  write(over, std::string(kRemoteSettingsMaxFile + 1, 'x'));
  ASSERT_TRUE(s.prefetch({over, exact}));
  EXPECT_EQ(s.read(over), SettingsBaseline(vz::SettingsUnreadable{}));
  auto got = s.read(exact);
  ASSERT_TRUE(std::holds_alternative<vz::SettingsText>(got));
  EXPECT_EQ(std::get<vz::SettingsText>(got).text.size(), kRemoteSettingsMaxFile);
  // Five files of 16 MiB are more than the transport reads of one run.
  std::vector<std::string> many;
  for (int i = 0; i < 5; ++i) many.push_back(exact);
  auto r = s.prefetch(many);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("remote shell printed more output than is read")) << r.error();

  // Output that does not follow the format: that path and the later ones are unreadable.
  std::string answer;
  auto runner = [&](const std::string&) -> std::expected<std::string, std::string> { return answer; };
  struct Row {
    std::string out;
    std::vector<int> kinds;  // 0 absent, 1 unreadable, 2 text
  } rows[] = {
      {"MISSING\nFILE +3\nabcBIG\n", {0, 2, 1}},
      {"MISSING\nFILE 9\nabc", {0, 1, 1}},
      {"MISSING\n\nMISSING\n", {0, 1, 1}},
      {"MISSING\nFILE x\n", {0, 1, 1}},
      {"MISSING", {1, 1, 1}},
      {" MISSING \r\nFILE +5\nabcdeMISSING\n", {0, 2, 0}},
      {"FILE -5\nabcde", {1, 1, 1}},
      {"FILE +\nabcde", {1, 1, 1}},
      {"FILE \nabcde", {1, 1, 1}},
      {"FILE 5x\nabcde", {1, 1, 1}},
      {"FILE 99999999999999999999\nabcde", {1, 1, 1}},
  };
  for (const auto& row : rows) {
    answer = "/h";
    auto store = remote_settings_open(runner);
    ASSERT_TRUE(store);
    answer = row.out;
    ASSERT_TRUE(store->prefetch({"/a", "/b", "/c"}));
    const char* paths[] = {"/a", "/b", "/c"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<int>(store->read(paths[i]).index()), row.kinds[i]) << row.out << i;
  }
  // A failed run or an unfinished script is no write.
  answer = "/h";
  auto store = remote_settings_open(runner);
  answer = "MISSING\n";
  ASSERT_TRUE(store->prefetch({"/a"}));
  answer = "";
  EXPECT_EQ(store->write("/a", "x").error(), "configWriteFailed:remote");
  EXPECT_EQ(store->read("/a"), SettingsBaseline(vz::SettingsAbsent{}));
}

// The distribution's own files may end their lines in CR LF: the store
// reads and compares them byte for byte.
TEST(RemoteSettings, CrLfFilesKeepTheirBytesInTheDistribution) {
  test_support::TempDir dir("remote-crlf");
  auto s = open_store(world->local_linux());
  std::string crlf = (dir / "settings.json").string(), next = (dir / "next.json").string();
  const std::string text = "{\r\n  \"a\": 1\r\n}\r\n";
  write(crlf, text);
  write(next, "{}\r\n");
  ASSERT_TRUE(s.prefetch({crlf, next}));
  EXPECT_EQ(s.read(crlf), SettingsBaseline(vz::SettingsText{text}));
  EXPECT_EQ(s.read(next), SettingsBaseline(vz::SettingsText{"{}\r\n"}));
  // The baseline matches the file, so the write goes through, CR LF kept.
  ASSERT_TRUE(s.write(crlf, "{\r\n  \"a\": 2\r\n}\r\n"));
  EXPECT_EQ(read(crlf), "{\r\n  \"a\": 2\r\n}\r\n");
}

// A writer killed at any moment leaves the old file or the new, never a mix:
// perl's way in the distribution, and the shell's on a machine without perl.
TEST(RemoteSettings, KilledWritesLeaveOldOrNew) {
  test_support::TempDir dir("remote-kill");
  std::string f = (dir / "settings.json").string();
  const std::string a(256 << 10, 'a'), b(256 << 10, 'b');
  ::signal(SIGPIPE, SIG_IGN);  // the writer below feeds a shell it kills
  (void)perl_less_runner(dir / "bin");
  platform::Command perl_less{"/usr/bin/bash", {"-s"}};
  perl_less.env = {{"PATH", (dir / "bin").string()}};
  write(f, a);
  for (int i = 0; i < 16; ++i) {
    auto script = remote_settings_write_script(f, vz::SettingsText{i % 2 ? b : a}, i % 2 ? a : b);
    auto cmd = i < 8 ? transport::transport_ssh_exec_command(world->local_linux()) : perl_less;
    ASSERT_TRUE(cmd);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    auto child = platform::Child::spawn(*cmd, platform::Stdio::from_fd(in[0]), platform::Stdio::null(),
                                        platform::Stdio::null());
    ::close(in[0]);
    ASSERT_TRUE(child);
    (void)!::write(in[1], script.data(), script.size() / 8 * (i % 8));
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 8 * 2));
    ::kill(child->pid(), SIGKILL);
    ::close(in[1]);
    (void)child->wait_for(std::chrono::seconds(5));
    std::string now = read(f);
    EXPECT_TRUE(now == a || now == b) << "round " << i << " size " << now.size();
    write(f, i % 2 ? b : a);
  }
}

// The history-retention default over the real sshd: what the host's
// settings file held, what it holds after, and the word the host shows.
TEST(HistoryRetention, TheCleanupPeriodIsRaisedOnceAndABadFileIsLeftAlone) {
  using transport::HistoryRetention;
  const auto dir = world->sshd_dir / "home" / ".claude";
  const auto file = dir / "settings.json";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    HistoryRetention code;
    const char* outcome;
    std::optional<std::string> after;  // none: the bytes stay as they were
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, HistoryRetention::enforced, "created", "{\n  \"cleanupPeriodDays\": 36500\n}\n"},
      {"short", R"({"model":"x","cleanupPeriodDays":30,"z":1})", HistoryRetention::enforced, "set",
       "{\n  \"model\": \"x\",\n  \"cleanupPeriodDays\": 36500,\n  \"z\": 1\n}\n"},
      {"text", R"({"cleanupPeriodDays":"30"})", HistoryRetention::enforced, "set",
       "{\n  \"cleanupPeriodDays\": 36500\n}\n"},
      {"absent key", R"({"a":true})", HistoryRetention::enforced, "set",
       "{\n  \"a\": true,\n  \"cleanupPeriodDays\": 36500\n}\n"},
      {"at the floor", R"({"cleanupPeriodDays":36500})", HistoryRetention::enforced, "unchanged", std::nullopt},
      {"above", R"({"cleanupPeriodDays":99999})", HistoryRetention::enforced, "unchanged", std::nullopt},
      {"fraction", R"({"cleanupPeriodDays":36500.5})", HistoryRetention::enforced, "unchanged", std::nullopt},
      {"array", "[]", HistoryRetention::unparseable, "unparseable", std::nullopt},
      {"broken", "{\"cleanupPeriodDays\": ", HistoryRetention::unparseable, "unparseable", std::nullopt},
  };
  EXPECT_EQ(history_retention_for("box-never"), HistoryRetention::unknown);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    if (c.before) {
      std::filesystem::create_directories(dir);
      write(file, *c.before);
    }
    test_support::LogCapture logs;
    EXPECT_EQ(remote_settings_apply_defaults("box-1", settings_transport_runner(world->ssh())), c.code);
    EXPECT_EQ(history_retention_for("box-1"), c.code);
    EXPECT_EQ(read(file), c.after ? *c.after : c.before.value_or("<missing>"));
    const std::string level = c.code == HistoryRetention::enforced ? "INFO" : "WARN";
    const auto said = logs.matching(level + " tillerd.history_retention host=box-1 outcome=" + c.outcome);
    ASSERT_EQ(said.size(), 1u);
    // The engine's own line: the tag, then the UTC second it was written.
    EXPECT_TRUE(std::regex_match(said[0], std::regex(R"(\[vuvudazid\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )" + level +
                                                     " tillerd.history_retention host=box-1 outcome=" + c.outcome)))
        << said[0];
  }
  // A host that cannot be reached: unknown, and the step that failed.
  test_support::LogCapture logs;
  auto down = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("host is unreachable over SSH"));
  };
  EXPECT_EQ(remote_settings_apply_defaults("box-1", down), HistoryRetention::unknown);
  EXPECT_EQ(history_retention_for("box-1"), HistoryRetention::unknown);
  EXPECT_EQ(logs.matching("WARN tillerd.history_retention host=box-1 outcome=ioError step=connect").size(), 1u);
  // A write refused on the host (the file changed under the read): unknown.
  std::filesystem::create_directories(dir);
  write(file, R"({"cleanupPeriodDays":1})");
  auto racing = [&, inner = settings_transport_runner(world->ssh())](const std::string& script) {
    if (script.find("WS_WRITTEN") != std::string::npos) write(file, R"({"cleanupPeriodDays":2})");
    return inner(script);
  };
  EXPECT_EQ(remote_settings_apply_defaults("box-1", racing), HistoryRetention::unknown);
  EXPECT_EQ(read(file), R"({"cleanupPeriodDays":2})");
  EXPECT_EQ(logs.matching("WARN tillerd.history_retention host=box-1 outcome=ioError step=write").size(), 1u);
}

TEST(ThisPcSettings, ReadWriteLock) {
  test_support::TempDir dir("thispc-settings");
  ThisPcSettingsStore s;
  std::string p = s.join(dir.path().string(), {"a", "settings.json"});
  EXPECT_EQ(p, (dir / "a/settings.json").string());
  EXPECT_EQ(s.read(p), SettingsBaseline(vz::SettingsAbsent{}));
  EXPECT_EQ(s.read(dir.path().string()), SettingsBaseline(vz::SettingsUnreadable{}));
  ASSERT_TRUE(s.prefetch({p}));
  {
    auto lock = s.lock(p);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(fs::LockFile::try_acquire(dir / "a/.settings.json.vuvudazid-lock"));
    ASSERT_TRUE(s.write(p, "{}"));
  }
  EXPECT_EQ(s.read(p), SettingsBaseline(vz::SettingsText{"{}"}));
  std::filesystem::create_symlink(p, dir / "link.json");
  EXPECT_EQ(s.read((dir / "link.json").string()), SettingsBaseline(vz::SettingsUnreadable{}));
  write(dir / "bad.json", "\xff\xfe");
  EXPECT_EQ(s.read((dir / "bad.json").string()), SettingsBaseline(vz::SettingsUnreadable{}));
  // 64 MiB is read; one byte more is not.
  std::filesystem::resize_file(dir / "bad.json", 0);
  write(dir / "big.json", "");
  std::filesystem::resize_file(dir / "big.json", kThisPcSettingsMaxFile);
  EXPECT_TRUE(std::holds_alternative<vz::SettingsText>(s.read((dir / "big.json").string())));
  std::filesystem::resize_file(dir / "big.json", kThisPcSettingsMaxFile + 1);
  EXPECT_EQ(s.read((dir / "big.json").string()), SettingsBaseline(vz::SettingsUnreadable{}));
  auto bad = s.write("/", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "configWriteFailed:config path has no file name");

  test_support::LogCapture logs;
  EXPECT_EQ(muse_config_write_refused("remoteSettingsBusy"), "remoteSettingsBusy");
  EXPECT_TRUE(logs.has("WARN muse_config.write_refused file=settings.json reason=remoteSettingsBusy"));
}

}  // namespace
}  // namespace quorrin::harness
