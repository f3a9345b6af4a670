// The commit of a Rere Doru permission profile on a real pseudo-terminal:
// the fake muse, resumed with the commit's arguments, journals the profile
// it was given; the journal's committed records read back; the host script
// quotes every word.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "engine/harness/muse/journal.h"
#include "base/testing/log_capture.h"
#include "plugin/kernel/app_state.h"
#include "plugin/chat/muse_profile.h"
#include "plugin/chat/muse_pty.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::chat {
namespace {

using namespace std::chrono_literals;
using CP = std::optional<CommittedProfile>;

std::string bj_escape(const std::string& s) {
  std::string out = "{\"text\":\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"}";
}

TEST(MuseJournalCommitted, TheNewestRecordAnywhereInALine) {
  const std::string rec3 =
      R"({"payload_type":"runtime.session.permission_profile_committed","permission_epoch":3,"source":{"id":":read-only"}})";
  struct Case {
    std::string name, line;
    CP want;
  };
  const Case cases[] = {
      {"whole line", rec3, CommittedProfile{":read-only", 3}},
      {"nested, highest wins",
       R"({"a":[{"payload_type":"runtime.session.permission_profile_committed","permission_epoch":5,"source":{"id":":ask-me"}},)" +
           rec3 + "]}",
       CommittedProfile{":ask-me", 5}},
      {"inside a string", bj_escape(rec3), CommittedProfile{":read-only", 3}},
      {"no source id", R"({"payload_type":"runtime.session.permission_profile_committed","permission_epoch":1})",
       CommittedProfile{std::nullopt, 1}},
      {"negative epoch", R"({"payload_type":"runtime.session.permission_profile_committed","permission_epoch":-1})",
       std::nullopt},
      {"other type", R"({"payload_type":"runtime.session.other","permission_profile_committed":1})", std::nullopt},
      {"not json", "permission_profile_committed {", std::nullopt},
      {"deep nesting", std::string(5000, '[') + rec3 + std::string(5000, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(muse_journal_committed_parse(c.line), c.want);
  }
}

class MusePty : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() / ".local/bin");
    std::filesystem::create_directories(dir_.path() / "work");
    std::filesystem::create_symlink(QUORRIN_FAKE_HARNESS, home() / ".local/bin/muse");
    muse_drive_timings().commit_wait = 3s;
    muse_drive_timings().quit_wait = 2s;
    // The app and the program it starts both find Muse's files from here.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    if (const char* x = std::getenv("XDG_DATA_HOME")) old_data_ = x;
    ::setenv("HOME", home().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    muse_drive_timings() = {};
    ::unsetenv("QUORRIN_FAKE_MUSE_NO_COMMIT");
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    if (old_data_) ::setenv("XDG_DATA_HOME", old_data_->c_str(), 1);
  }
  std::optional<std::string> old_home_, old_data_;
  std::filesystem::path home() const { return dir_.path() / "home"; }
  // A journal for the session, with one committed record of `epoch`.
  std::filesystem::path journal(uint64_t epoch) {
    auto rel = muse::muse_session_path(kSession);
    auto p = home() / ".local/share/muse" / rel->front();
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << R"({"payload_type":"runtime.session.permission_profile_committed","permission_epoch":)" << epoch
                     << R"(,"source":{"id":":ask-me"}})" << "\n{\"other\":1}\n";
    return p;
  }
  std::expected<uint64_t, std::string> commit(std::string_view profile) {
    return muse_spawn_pty_native(dir_.path() / "work", kSession, profile);
  }

  static constexpr std::string_view kSession = "0190f5a2-7c3e-7def-8abc-0123456789ab";
  test_support::TempDir dir_{"muse-pty"};
};

TEST_F(MusePty, TheResumedSessionJournalsTheProfileAndQuits) {
  auto path = journal(4);
  auto r = commit(":read-only");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(muse_permission_read_committed(path), (CP{CommittedProfile{":read-only", 5}}));
  // A second switch commits again, one epoch on.
  EXPECT_EQ(commit(":auto-review"), 6u);
  // Without the user's own install, the muse the search path finds.
  std::filesystem::remove(home() / ".local/bin/muse");
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(QUORRIN_FAKE_HARNESS, bin / "muse");
  const std::string search = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + search).c_str(), 1);
  auto found = commit(":read-only");
  ::setenv("PATH", search.c_str(), 1);
  EXPECT_EQ(found, 7u);
}

TEST_F(MusePty, NoJournalAndAProgramThatNeverCommits) {
  EXPECT_EQ(commit(":read-only"), std::unexpected(std::string("noJournal")));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(commit(":read-only"), std::unexpected(std::string("noJournal")));
  ::setenv("HOME", home().c_str(), 1);
  auto path = journal(2);
  ::setenv("QUORRIN_FAKE_MUSE_NO_COMMIT", "1", 1);
  muse_drive_timings().commit_wait = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(commit(":read-only"), std::unexpected(std::string("timeout")));
  // Ended at the deadline: the program itself never ends before its /quit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(muse_permission_read_committed(path), (CP{CommittedProfile{":ask-me", 2}}));
  // One that ends without committing, and one that commits another profile,
  // each told by its word; the deadline has all the room a busy machine
  // needs to start them (a program waited for to the deadline is "timeout").
  muse_drive_timings().commit_wait = 60s;
  ::setenv("QUORRIN_FAKE_MUSE_NO_COMMIT", "exit", 1);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(commit(":read-only"), std::unexpected(std::string("exited")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << "an ended program was waited for to the deadline";
  EXPECT_EQ(muse_permission_read_committed(path), (CP{CommittedProfile{":ask-me", 2}}));
  ::setenv("QUORRIN_FAKE_MUSE_NO_COMMIT", "other", 1);
  EXPECT_EQ(commit(":read-only"), std::unexpected(std::string("mismatch")));
  EXPECT_EQ(muse_permission_read_committed(path), (CP{CommittedProfile{":unrestricted", 3}}));
}

// Rere Doru on this PC's own system: the profile goes into this PC's
// settings file under its lock and comes back as the one replaced; the
// commit resumes the session in the agent's folder with this PC's muse.
// Nothing is written or started when a check refuses.
TEST_F(MusePty, OnThisPcsOwnSystemTheProfileAndTheCommitUseItsOwnFiles) {
  AppState st;
  {
    vz::Project p;
    p.id = "p1";
    p.path = dir_.path() / "work";
    vz::Agent m;
    m.id = "m1";
    m.kind = vz::HarnessKind::muse;
    m.bare = true;
    m.claude_session_id = std::string(kSession);
    vz::Agent gone = m;
    gone.id = "m2";
    gone.bare = false;  // its clone was never made
    p.agents = {m, gone};
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(std::move(p));
  }
  const auto native = [] { return LocalSide::native; };
  const auto cfg = dir_.path() / "cfg";
  ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  const auto file = cfg / "muse/settings.json";
  auto text = [&] { return fs::read_file(file).value_or("(none)"); };
  test_support::LogCapture logs;

  using Previous = std::expected<std::optional<std::string>, Failure>;
  // A new file: nothing stood there before.
  EXPECT_EQ(chat_muse_profile(st, "m1", ":read-only", native), Previous(std::nullopt));
  EXPECT_EQ(text(), "{\n  \"schema_version\": 1,\n  \"permissions\": {\n    \"schema_version\": 1,\n"
                    "    \"default_profile\": \":read-only\"\n  }\n}\n");
  EXPECT_TRUE(logs.has("INFO claude_cli.local_side side=native"));
  // The next write answers the one it replaced, and none removes it again.
  EXPECT_EQ(chat_muse_profile(st, "m1", ":auto-review", native), Previous(":read-only"));
  EXPECT_EQ(chat_muse_profile(st, "m1", std::nullopt, native), Previous(":auto-review"));
  EXPECT_EQ(text().find("default_profile"), std::string::npos) << text();
  // Refusals leave the file as it is.
  struct Refusal {
    const char* name;
    std::string file_text, agent, profile, want;
  };
  const Refusal refusals[] = {
      {"not json", "{oops", "m1", ":ask-me", "museSettingsCorrupt"},
      {"newer schema", R"({"schema_version":2})", "m1", ":ask-me", "museSettingsSchema"},
      {"profile not text", R"({"schema_version":1,"permissions":{"default_profile":7}})", "m1", ":ask-me",
       "museSettingsProfile"},
      {"unknown profile", R"({"schema_version":1,"theme":"dark"})", "m1", ":everything", "harnessInvalidValue"},
      {"unknown agent", R"({"schema_version":1,"theme":"dark"})", "nobody", ":ask-me", "noVuvudazid"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    std::ofstream(file, std::ios::trunc) << r.file_text;
    EXPECT_EQ(chat_muse_profile(st, r.agent, r.profile, native), std::unexpected(Failure(r.want)));
    EXPECT_EQ(text(), r.file_text);
  }
  // This PC not set up: refused before anything is read.
  EXPECT_EQ(chat_muse_profile(st, "m1", ":ask-me", [] { return LocalSide::notSetUp; }),
            std::unexpected(Failure("thisPcOnly")));

  // The commit: the session's journal on this PC gets the new epoch.
  EXPECT_EQ(chat_spawn_muse_pty(st, "m1", kSession, ":read-only", native), std::unexpected(std::string("noJournal")));
  auto path = journal(4);
  EXPECT_EQ(chat_spawn_muse_pty(st, "m1", kSession, ":read-only", native), 5u);
  EXPECT_EQ(muse_permission_read_committed(path), (CP{CommittedProfile{":read-only", 5}}));
  // An agent without its folder, or one no project holds: nothing starts.
  EXPECT_EQ(chat_spawn_muse_pty(st, "m2", kSession, ":ask-me", native), std::unexpected(std::string("noVuvudazid")));
  EXPECT_EQ(chat_spawn_muse_pty(st, "nobody", kSession, ":ask-me", native), std::unexpected(std::string("noVuvudazid")));
  EXPECT_EQ(muse_permission_read_committed(path), (CP{CommittedProfile{":read-only", 5}}));
  ::unsetenv("XDG_CONFIG_HOME");
}

// Behind a transport: this PC's distribution (the wsl.exe stand-in) runs
// the fake muse under `bash -lc` on a real pty, in a folder whose name
// needs quoting, and the journal is read there.
TEST(MusePtyOver, TheDistributionsSessionCommitsTheProfile) {
  test_support::WslSandbox wsl;
  std::optional<std::string> old_data;
  if (const char* x = std::getenv("XDG_DATA_HOME")) old_data = x;
  ::unsetenv("XDG_DATA_HOME");
  muse_drive_timings().commit_wait = 5s;
  muse_drive_timings().quit_wait = 2s;
  constexpr std::string_view session = "0190f5a2-7c3e-7def-8abc-0123456789ab";
  const auto exe = wsl.home() / ".local/bin/muse";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::create_symlink(QUORRIN_FAKE_HARNESS, exe);
  const auto folder = wsl.home() / "it's here";
  std::filesystem::create_directories(folder);
  const transport::HostTransport t = transport::transport_this_pc_wsl();
  // No journal yet: nothing was committed before; the resumed session
  // starts one.
  auto r = muse_spawn_pty_over(t, exe.string(), folder.string(), session, ":read-only");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1u);
  // A second switch is read against the journal on the machine.
  EXPECT_EQ(muse_spawn_pty_over(t, exe.string(), folder.string(), session, ":auto-review"), 2u);
  auto rel = muse::muse_session_path(session);
  auto journal = wsl.home() / ".local/share/muse" / rel->front();
  EXPECT_EQ(muse_permission_read_committed(journal), (CP{CommittedProfile{":auto-review", 2}}));
  // What is checked before anything starts.
  EXPECT_EQ(muse_spawn_pty_over(t, std::nullopt, std::nullopt, session, ":ask-me"),
            std::unexpected(std::string("harnessNotInstalled")));
  EXPECT_EQ(muse_spawn_pty_over(t, exe.string(), std::nullopt, session, ":ask-me"),
            std::unexpected(std::string("noVuvudazid")));
  EXPECT_EQ(muse_permission_read_committed(journal), (CP{CommittedProfile{":auto-review", 2}}));
  muse_drive_timings() = {};
  if (old_data) ::setenv("XDG_DATA_HOME", old_data->c_str(), 1);
}

// An agent on an SSH host (the loopback sshd, reached by the ssh of this
// PC's distribution): its profile is the host's settings file, written
// through "muse" while the host records no Rere Doru of its own; the commit
// runs the host's Rere Doru in the agent's clone there, whose name needs
// quoting, and reads the host's journal.
TEST(MusePtyHost, AHostAgentsProfileAndCommitAreTheHostsOwn) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"muse-pty-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  std::filesystem::create_directories(wsl.home() / ".ssh");
  sshd.append_client_config(wsl.home(), {"box"});
  muse_drive_timings().commit_wait = 5s;
  muse_drive_timings().quit_wait = 2s;
  const auto host_home = sshd_dir.path() / "home";
  const auto clone = sshd_dir.path() / "it's the clone";
  std::filesystem::create_directories(clone);
  const auto exe = sshd_dir.path() / "bin/muse";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::create_symlink(QUORRIN_FAKE_HARNESS, exe);
  constexpr std::string_view session = "0190f5a2-7c3e-7def-8abc-0123456789ab";
  AppState st;
  {
    vz::Project p;
    p.id = "p1";
    p.path = sshd_dir.path() / "project";
    vz::Agent a;
    a.id = "far";
    a.kind = vz::HarnessKind::muse;
    a.host_id = "h1";
    a.clone_path = clone;
    a.claude_session_id = std::string(session);
    p.agents = {a};
    vz::Host h;
    h.id = "h1";
    h.alias = "box";
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
    st.vuvudazid->document.doc.hosts.push_back(h);
  }
  test_support::LogCapture logs;
  using Previous = std::expected<std::optional<std::string>, Failure>;
  EXPECT_EQ(chat_muse_profile(st, "far", ":read-only"), Previous(std::nullopt));
  EXPECT_EQ(chat_muse_profile(st, "far", ":ask-me"), Previous(":read-only"));
  EXPECT_NE(fs::read_file(host_home / ".config/muse/settings.json").value_or("").find("\":ask-me\""), std::string::npos);
  EXPECT_TRUE(logs.has("INFO muse_box.write_profile host_id=h1 outcome=written"));
  // No Rere Doru recorded for the host: nothing starts.
  EXPECT_EQ(chat_spawn_muse_pty(st, "far", session, ":read-only"), std::unexpected(std::string("harnessNotInstalled")));
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.hosts[0].remote_muse_path = exe.string();
  }
  auto r = chat_spawn_muse_pty(st, "far", session, ":read-only");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1u);
  auto rel = muse::muse_session_path(session);
  EXPECT_EQ(muse_permission_read_committed(host_home / ".local/share/muse" / rel->front()),
            (CP{CommittedProfile{":read-only", 1}}));
  muse_drive_timings() = {};
}

TEST(MuseHostScript, EveryWordIsQuoted) {
  EXPECT_EQ(muse_host_resume_script("/c/it's here", "/opt/muse bin", muse_launch_args(":ask-me", "s-1")),
            "cd '/c/it'\\''s here' && export TERM=xterm-256color MUSE_NO_AUTO_UPDATE=1 && exec '/opt/muse bin' "
            "'--trust-vuvudazid' '--permission-profile' ':ask-me' 'resume' 's-1'");
}

}  // namespace
}  // namespace quorrin::agents::chat
