// The seeding steps beyond the plan, on real folders: the seed manifest's
// text and reader, the inputs a host seed takes from the project (install
// command, nested repositories, remotes), the setup script's install,
// manifest, nested and trust steps and the spare's seed stamp run by bash
// against real repositories, and a clone's baseline digests.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <set>
#include <sstream>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"
#include "plugin/clone/baseline.h"
#include "plugin/clone/staging_maker.h"
#include "plugin/remote_seed/manifest.h"
#include "plugin/remote_seed/script.h"
#include "plugin/remote_seed/seed_inputs.h"
#include "plugin/transport/shell_guard.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/fingerprint.h"

namespace quorrin::remote_seed {
namespace {

namespace stdfs = std::filesystem;
using test_support::LogCapture;
using test_support::TempDir;

int ss_sh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string ss_q(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
void ss_write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string ss_read(const stdfs::path& p) { return fs::read_file(p).value_or("<none>"); }
const char* kSsId = " -c user.email=t@t -c user.name=t ";

// A bare origin with one commit on main, and a checkout of it.
void ss_origin(const stdfs::path& bare, const stdfs::path& work, const std::string& file) {
  ASSERT_EQ(ss_sh("git init -q --bare -b main " + ss_q(bare) + " && git clone -q " + ss_q(bare) + " " + ss_q(work) +
                  " 2>/dev/null && echo x > " + ss_q(work / file) + " && git -C " + ss_q(work) + " add -A && git -C " +
                  ss_q(work) + kSsId + "commit -q -m one && git -C " + ss_q(work) + " push -q origin HEAD:main 2>/dev/null"),
            0);
}

// A script run by bash with HOME set, as a host's session runs it.
test_support::ProgramRun ss_bash(const std::string& script, const stdfs::path& home) {
  return test_support::run_program(std::vector<std::string>{"/bin/bash", "-c", script},
                                   std::map<std::string, std::string>{{"HOME", home.string()}, {"PATH", std::getenv("PATH")}});
}

// The setup script run so that what it starts detached (the next spare's
// build, which keeps fd 9) ends inside the test: the reader of the pipe
// ends only once every holder of its write end has.
std::string ss_setup_waited(const HostLayout& l, const std::vector<std::string>& seeded, const SetupExtras& x) {
  return "{\n" + remote_setup_script(l, seeded, x) + "\n} 9>&1 | cat\n";
}

TEST(SeedManifest, TextAndReaderAgree) {
  using K = RemoteManifest::Kind;
  // `until`: the marker line whose end the reader stops after (none: 0).
  struct Case {
    std::string out;
    K kind;
    size_t entries;
    const char* until;
  } cases[] = {
      {"QUORRIN_MANIFEST_BEGIN\nQUORRIN_MANIFEST_END\n", K::Present, 0, "QUORRIN_MANIFEST_END"},
      {"noise\nQUORRIN_MANIFEST_BEGIN\n12\t1700000000\t.env\n\nQUORRIN_MANIFEST_END\nQUORRIN_MANIFEST_ABSENT\n", K::Present, 1,
       "QUORRIN_MANIFEST_END"},
      {"QUORRIN_MANIFEST_BEGIN\nQUORRIN_MANIFEST_UNREADABLE\n\nQUORRIN_MANIFEST_END\n", K::Unparsed, 0, "QUORRIN_MANIFEST_END"},
      {"QUORRIN_MANIFEST_BEGIN\n12\t5\tx\n", K::Unparsed, 0, nullptr},
      {"QUORRIN_MANIFEST_ABSENT\nrest", K::Absent, 0, "QUORRIN_MANIFEST_ABSENT"},
      {"other\n", K::Absent, 0, nullptr},
      {"QUORRIN_MANIFEST_BEGIN\n-12\t5\tx\nQUORRIN_MANIFEST_END", K::Unparsed, 0, "QUORRIN_MANIFEST_END"},
      {"QUORRIN_MANIFEST_BEGIN\n12\t5\t\nQUORRIN_MANIFEST_END\n", K::Unparsed, 0, "QUORRIN_MANIFEST_END"},
      {"QUORRIN_MANIFEST_BEGIN\n18446744073709551616\t5\tx\nQUORRIN_MANIFEST_END\n", K::Unparsed, 0, "QUORRIN_MANIFEST_END"},
      {"QUORRIN_MANIFEST_BEGIN\n1\t9223372036854775808\tx\nQUORRIN_MANIFEST_END\n", K::Unparsed, 0, "QUORRIN_MANIFEST_END"},
      {"QUORRIN_MANIFEST_BEGIN\nQUORRIN_MANIFEST_END\r\n", K::Unparsed, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = remote_manifest_parse(c.out);
    EXPECT_EQ(r.kind, c.kind) << c.out;
    EXPECT_EQ(r.manifest.size(), c.entries) << c.out;
    size_t until = 0;
    if (c.until) until = std::min(c.out.size(), c.out.find(c.until) + std::string_view(c.until).size() + 1);
    EXPECT_EQ(r.consumed, until) << c.out;
  }
  auto tabbed = remote_manifest_parse("QUORRIN_MANIFEST_BEGIN\n12\t-5\ta\tb\n+3\t+4\tc\nQUORRIN_MANIFEST_END\n");
  ASSERT_EQ(tabbed.kind, K::Present);
  EXPECT_EQ(tabbed.manifest.at("a\tb"), (std::pair<uint64_t, int64_t>{12, -5}));
  EXPECT_EQ(tabbed.manifest.at("c"), (std::pair<uint64_t, int64_t>{3, 4}));
  SeedManifest m{{"b/x", {1, -9223372036854775807LL - 1}}, {"a", {18446744073709551615ULL, 0}}, {"a\tz", {0, 7}}};
  EXPECT_EQ(seed_manifest_text(m), "18446744073709551615\t0\ta\n0\t7\ta\tz\n1\t-9223372036854775808\tb/x\n");
  auto back = remote_manifest_parse("QUORRIN_MANIFEST_BEGIN\n" + seed_manifest_text(m) + "QUORRIN_MANIFEST_END\n");
  EXPECT_EQ(back.manifest, m);
  // What the print block prints on a real folder reads back as written.
  TempDir root{"manifest"};
  stdfs::create_directories(root.path() / ".git");
  auto absent = ss_bash("BASE=" + ss_q(root.path()) + "\n" + seed_manifest_print_script(), root.path());
  EXPECT_EQ(absent.out, "QUORRIN_MANIFEST_ABSENT\n");
  ss_write(root.path() / ".git/quorrin-seed-manifest", "12\t1700000000\t.env");  // no final line feed
  auto printed = ss_bash("echo before; BASE=" + ss_q(root.path()) + "\n" + seed_manifest_print_script() + "echo after", root.path());
  auto r = remote_manifest_parse(printed.out);
  ASSERT_EQ(r.kind, K::Present) << printed.out;
  EXPECT_EQ(r.manifest.at(".env"), (std::pair<uint64_t, int64_t>{12, 1700000000}));
  EXPECT_EQ(printed.out.substr(r.consumed), "after\n");
  // Local files: sizes and whole seconds.
  ss_write(root.path() / "p/.env", "A=1\n");
  ss_write(root.path() / "p/c/k.json", "{}");
  auto local = seed_manifest_local({{root.path() / "p", {".env", "c/k.json", "gone", "x\ny"}}});
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local.at(".env").first, 4u);
  // A file last written before 1970 is recorded at 0.
  ss_write(root.path() / "p/old.txt", "x");
  ASSERT_EQ(ss_bash("touch -m -d '1969-07-20 20:17:40 UTC' " + ss_q(root.path() / "p/old.txt"), root.path()).status, 0);
  EXPECT_EQ(seed_manifest_local({{root.path() / "p", {"old.txt"}}}).at("old.txt").second, 0);
}

TEST(SeedInputs, InstallRulesAndNestedRepositories) {
  TempDir root{"seed-inputs"};
  struct Case {
    std::vector<std::string> names;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {{"package.json", "bun.lock"}, std::vector<std::string>{"bun", "install"}},
      {{"bun.lockb", "pnpm-lock.yaml"}, std::vector<std::string>{"pnpm", "install", "--frozen-lockfile"}},
      {{"requirements.txt", "go.mod"}, std::vector<std::string>{"go", "mod", "download"}},
      {{"package.json", "package-lock.json"}, std::vector<std::string>{"npm", "ci"}},
      {{"Cargo.toml", "package.json"}, std::vector<std::string>{"npm", "install"}},
      {{"web/package.json", "Package.json", "cargo.toml"}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto dir = root.path() / ("p" + std::to_string(n++));
    for (const auto& name : c.names) ss_write(dir / name, "");
    EXPECT_EQ(deps_install_command(dir), c.want) << dir;
  }
  EXPECT_EQ(deps_install_command(root.path() / "missing"), std::nullopt);

  // Nested repositories: to three folders down, with an origin, never a
  // linked worktree of the project or inside node_modules, sorted.
  const auto project = root.path() / "proj";
  ASSERT_EQ(ss_sh("git init -q -b main " + ss_q(project) + " && cd " + ss_q(project) + " && echo x > f && git add -A && git" +
                  kSsId + "commit -q -m one && git worktree add -q wt 2>/dev/null"),
            0);
  auto nest = [&](const std::string& rel, const char* url) {
    ASSERT_EQ(ss_sh("git init -q " + ss_q(project / rel) + (url ? " && git -C " + ss_q(project / rel) + " remote add origin " + url : "")), 0);
  };
  nest("libs/a/b", "git@h:o/b.git");
  nest("z", "https://h/z.git");
  nest("deep/a/b/c", "git@h:o/c.git");
  nest("node_modules/m", "git@h:o/m.git");
  nest("noorigin", nullptr);
  auto list = clone_nested_repos_list(project);
  EXPECT_EQ(list, (std::vector<NestedRepo>{{"libs/a/b", "git@h:o/b.git"}, {"z", "https://h/z.git"}}));
  EXPECT_EQ(remote_seed_exclusions(project, list), (std::vector<std::string>{"libs/a/b", "z", "wt"}));
}

// The steps a host seed adds, run as bash runs them there: the install once
// into the base (a failed one tried again), the manifest, the nested
// repositories (a different remote cloned again, a link on the way never
// entered) and the trust of the clone and the clones folder.
TEST(SeedScripts, InstallManifestNestedAndTrustStepsOnRealFolders) {
  TempDir root{"seed-steps"};
  const auto home = root.path() / "home";
  stdfs::create_directories(home);
  const auto l = host_layout((root.path() / "host root").string(), "p1", "a1");
  ss_origin(root.path() / "origin.git", root.path() / "work", "main.txt");
  ss_origin(root.path() / "lib.git", root.path() / "libwork", "lib.txt");
  ss_origin(root.path() / "other.git", root.path() / "otherwork", "other.txt");
  ASSERT_EQ(ss_sh("mkdir -p " + ss_q(stdfs::path(l.base).parent_path()) + " && git clone -q " + ss_q(root.path() / "origin.git") +
                  " " + ss_q(l.base)),
            0);
  SetupExtras x;
  x.install = std::vector<std::string>{"sh", "-c", "echo ran >> ran.txt; test -e ok"};
  x.manifest_text = "4\t1700000000\t.env\n";
  // The URL as the host would be given it; a local path stands for the
  // remote here.
  x.nested = {{"libs/lib", (root.path() / "lib.git").string()}};
  auto run = [&] {
    auto r = ss_bash(remote_setup_script(l, {}, x), home);
    return remote_seed_step_parse(r.out);
  };
  auto steps = run();
  for (const char* s : {"gc", "claim", "clone", "install", "manifest", "nested", "trust"}) EXPECT_EQ(steps[s].rc, 0) << s;
  EXPECT_EQ(ss_read(stdfs::path(l.base) / "ran.txt"), "ran\n");
  EXPECT_FALSE(stdfs::exists(stdfs::path(l.base) / ".quorrin-deps-installed")) << "a failed install leaves no mark";
  EXPECT_EQ(ss_read(stdfs::path(l.base) / ".git/quorrin-seed-manifest"), x.manifest_text);
  EXPECT_EQ(ss_read(stdfs::path(l.clone) / "libs/lib/lib.txt"), "x\n");
  EXPECT_EQ(seed_trust_parse(steps["trust"].output), "set");
  EXPECT_EQ(steps["spare"].rc, 0);
  // Started as it is, detached, at the host's own priority.
  EXPECT_NE(remote_setup_script(l, {}, x).find("\nnohup bash -c " + transport::transport_shell_quote(remote_spare_build_script(l)) +
                                               " >/dev/null 2>&1 </dev/null &\n"),
            std::string::npos);
  bool spare_built = false;
  for (int i = 0; i < 200 && !spare_built; ++i) {
    spare_built = stdfs::exists(stdfs::path(l.spare) / ".git/quorrin-seed-stamp");
    if (!spare_built) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(spare_built) << "the detached spare build ran";
  auto trusted = ss_sh("jq -e --arg a " + ss_q(l.clone) + " --arg b " + ss_q(l.clones) +
                       " '.projects[$a].hasTrustDialogAccepted and .projects[$b].hasTrustDialogAccepted' " + ss_q(home / ".claude.json") + " >/dev/null");
  EXPECT_EQ(trusted, 0);

  // Again: the install runs and now succeeds, then never again; the trust
  // is already there; the nested repository of another remote is replaced.
  ss_write(stdfs::path(l.base) / "ok", "");
  ASSERT_EQ(ss_sh("git -C " + ss_q(stdfs::path(l.clone) / "libs/lib") + " remote set-url origin " + ss_q(root.path() / "other.git")), 0);
  steps = run();
  EXPECT_EQ(seed_trust_parse(steps["trust"].output), "already");
  EXPECT_TRUE(stdfs::exists(stdfs::path(l.base) / ".quorrin-deps-installed"));
  EXPECT_TRUE(stdfs::exists(stdfs::path(l.clone) / "libs/lib/lib.txt"));
  EXPECT_EQ(run()["install"].rc, 0);
  EXPECT_EQ(ss_read(stdfs::path(l.base) / "ran.txt"), "ran\nran\n");
  // Work in a nested repository of another remote is never thrown away.
  const auto nested = stdfs::path(l.clone) / "libs/lib";
  ASSERT_EQ(ss_sh("git -C " + ss_q(nested) + " remote set-url origin " + ss_q(root.path() / "other.git")), 0);
  ss_write(nested / "wip.txt", "unsaved");
  EXPECT_EQ(run()["nested"].rc, 1);
  EXPECT_EQ(ss_read(nested / "wip.txt"), "unsaved");
  stdfs::remove(nested / "wip.txt");
  ASSERT_EQ(ss_sh("cd " + ss_q(nested) + " && echo c > c.txt && git add c.txt && git" + kSsId + "commit -q -m local"), 0);
  EXPECT_EQ(run()["nested"].rc, 1);
  EXPECT_EQ(ss_read(nested / "c.txt"), "c\n");

  // A link where the nested repository's folder goes: nothing is written
  // through it and the step reports the failure.
  const auto outside = root.path() / "outside";
  stdfs::create_directories(outside / "lib");
  ss_write(outside / "lib/keep", "mine");
  stdfs::remove_all(stdfs::path(l.clone) / "libs");
  stdfs::create_directory_symlink(outside, stdfs::path(l.clone) / "libs");
  steps = run();
  EXPECT_EQ(steps["nested"].rc, 1);
  EXPECT_EQ(ss_read(outside / "lib/keep"), "mine");
  EXPECT_FALSE(stdfs::exists(outside / "lib/lib.txt"));

  // An unreadable trust file is left alone and reported.
  ss_write(home / ".claude.json", "{not json");
  EXPECT_EQ(seed_trust_parse(run()["trust"].output), "skip");
  EXPECT_EQ(ss_read(home / ".claude.json"), "{not json");
  EXPECT_EQ(seed_trust_parse("noise\n"), "?");
}

// nvm's own script reads names a shell may not have set: loaded by the
// install step, it must not end the step before the install command runs.
TEST(SeedScripts, TheInstallStepLoadsTheHostsNvmAsItIs) {
  TempDir root{"seed-nvm"};
  const auto home = root.path() / "home";
  ss_write(home / ".nvm/nvm.sh", "[ -n \"$QR_NOT_SET_ON_THIS_HOST\" ] || export QR_NVM_LOADED=yes\n");
  const auto l = host_layout((root.path() / "host").string(), "p1", "a1");
  ss_origin(root.path() / "origin.git", root.path() / "work", "main.txt");
  ASSERT_EQ(ss_sh("mkdir -p " + ss_q(stdfs::path(l.base).parent_path()) + " && git clone -q " + ss_q(root.path() / "origin.git") +
                  " " + ss_q(l.base)),
            0);
  SetupExtras x;
  x.install = std::vector<std::string>{"sh", "-c", "echo \"$QR_NVM_LOADED\" > nvm.txt"};
  auto r = ss_bash(ss_setup_waited(l, {}, x), home);
  auto steps = remote_seed_step_parse(r.out);
  EXPECT_EQ(steps["install"].rc, 0) << r.err;
  EXPECT_EQ(ss_read(stdfs::path(l.base) / "nvm.txt"), "yes\n") << r.err;
  EXPECT_TRUE(stdfs::exists(stdfs::path(l.base) / ".quorrin-deps-installed"));
  EXPECT_EQ(steps["clone"].rc, 0) << r.err;
}

// The script and its reader agree: every step's progress line has the
// grammar "##QUORRIN step=<name> rc=<int>" on a line of its own, the steps
// come in their fixed order, and the readings (claim, trust, probe, conv,
// the baseline tail) come out of one parse, for a host root whose name
// holds a space, quotes, "$" and a line break.
TEST(SeedScripts, OneSetupScriptSpeaksTheStepGrammarInItsOrder) {
  TempDir root{"seed-contract"};
  const auto home = root.path() / "home";
  const auto tmux_dir = root.path() / "tmux";
  stdfs::create_directories(home);
  stdfs::create_directories(tmux_dir);
  const std::string host_root = (root.path() / "r o'ot \"$HOME\"\nx").string();
  ss_origin(root.path() / "origin.git", root.path() / "work", "main.txt");
  auto l = host_layout(host_root, "p1", "a1");
  ASSERT_EQ(ss_sh("mkdir -p " + ss_q(stdfs::path(l.base).parent_path()) + " && git clone -q " + ss_q(root.path() / "origin.git") +
                  " " + ss_q(l.base) + " && printf '.env\\n' >> " + ss_q(stdfs::path(l.base) / ".git/info/exclude")),
            0);
  ss_write(stdfs::path(l.base) / ".env", "A=1\n");
  SupportFiles f;
  f.conf_path = host_root + "/support/tmux.conf";
  f.conf_text = "set -g status off";
  f.hook_path = host_root + "/support/hooks.sh";
  f.hook_text = "#!/bin/sh\n";
  f.settings_path = host_root + "/support/settings.json";
  f.settings_text = "{}";
  f.session = "quorrin-p1-a1";
  auto run = [&](const HostLayout& at, SetupExtras x) {
    x.support = f;
    x.origin_url = (root.path() / "origin.git").string();
    auto r = test_support::run_program(
        std::vector<std::string>{"/bin/bash", "-c", ss_setup_waited(at, {".env"}, x)},
        std::map<std::string, std::string>{{"HOME", home.string()}, {"TMUX_TMPDIR", tmux_dir.string()}});
    return r.out;
  };
  // The progress lines, in order, each checked against the grammar.
  auto names = [](const std::string& out) {
    std::vector<std::string> got;
    size_t a = 0;
    while (a < out.size()) {
      auto b = out.find('\n', a);
      if (b == std::string::npos) b = out.size();
      std::string line = out.substr(a, b - a);
      a = b + 1;
      if (!line.starts_with("##QUORRIN step=")) continue;
      auto rc = line.find(" rc=");
      EXPECT_NE(rc, std::string::npos) << line;
      EXPECT_EQ(line.substr(rc + 4).find_first_not_of("-0123456789"), std::string::npos) << line;
      got.push_back(line.substr(15, rc - 15));
      if (got.back() == "baseline") break;
    }
    return got;
  };
  SetupExtras first;
  first.first_launch = true;
  auto out = run(l, first);
  EXPECT_EQ(names(out), (std::vector<std::string>{"gc", "conf", "hooks", "probe", "install", "manifest", "claim", "clone", "nested",
                                                   "spare", "trust", "sidecar", "baseline"}))
      << out;
  std::string tail;
  auto steps = remote_seed_step_parse(out, &tail);
  for (const char* s : {"gc", "conf", "hooks", "probe", "install", "manifest", "claim", "clone", "nested", "trust", "baseline"})
    EXPECT_EQ(steps[s].rc, 0) << s << "\n" << out;
  EXPECT_EQ(steps["sidecar"].rc, 1) << "no spare, no sidecar";
  EXPECT_EQ(seed_claim_parse(steps["claim"].output), SeedClaim::None);
  EXPECT_EQ(seed_trust_parse(steps["trust"].output), "set");
  EXPECT_EQ(seed_alive_parse(steps["probe"].output), "0") << "no such session on the host's server";
  EXPECT_EQ(baseline_names_parse(tail), std::vector<std::string>{".env"});
  EXPECT_EQ(ss_read(stdfs::path(l.clone) / ".env"), "A=1\n");
  EXPECT_EQ(ss_read(stdfs::path(l.clone) / "main.txt"), "x\n");
  EXPECT_EQ(ss_read(stdfs::path(f.conf_path)), "set -g status off\n");
  EXPECT_NE(ss_read(stdfs::path(l.clone) / ".git/info/exclude").find(".quorrin-*\n.DS_Store\nThumbs.db\n"), std::string::npos);
  EXPECT_EQ(ss_sh("git -C " + ss_q(l.clone) + " symbolic-ref -q --short HEAD | grep -qx main"), 0);
  // Claude Code made a settings file of its own, private: it stays so.
  ASSERT_EQ(ss_sh("chmod 600 " + ss_q(home / ".claude.json")), 0);
  auto l2 = host_layout(host_root, "p1", "a2");
  EXPECT_EQ(seed_trust_parse(remote_seed_step_parse(run(l2, first))["trust"].output), "set");
  EXPECT_EQ(stdfs::status(home / ".claude.json").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  for (const auto& e : stdfs::directory_iterator(home)) EXPECT_FALSE(e.path().filename().string().starts_with(".claude.json."));

  // A later launch ends with the conversation reading instead.
  SetupExtras later;
  out = run(l, later);
  EXPECT_EQ(names(out), (std::vector<std::string>{"gc", "conf", "hooks", "probe", "install", "manifest", "claim", "clone", "nested",
                                                   "spare", "trust", "conv"}));
  steps = remote_seed_step_parse(out, &tail);
  EXPECT_TRUE(tail.empty());
  EXPECT_EQ(seed_claim_parse(steps["claim"].output), SeedClaim::Reused);
  EXPECT_EQ(steps["conv"].output, "0\n");
  ss_write(home / ".claude/projects" / conversation_dir_name(l.clone) / "s1.jsonl", "{}\n");
  EXPECT_EQ(remote_seed_step_parse(run(l, later))["conv"].output, "1\n");
  EXPECT_EQ(conversation_dir_name("/home/u/.quorrin/clones/p/a"), "-home-u--quorrin-clones-p-a");

  // A reopen branch that is no ref name never reaches the script's text:
  // the spare is not claimed and the copy is a plain one.
  const std::string canary = (root.path() / "canary").string();
  SetupExtras hostile;
  hostile.first_launch = true;
  hostile.reopen_branch = "x;touch " + canary;
  auto l3 = host_layout(host_root, "p1", "a3");
  out = run(l3, hostile);
  steps = remote_seed_step_parse(out);
  EXPECT_EQ(seed_claim_parse(steps["claim"].output), SeedClaim::None);
  EXPECT_EQ(steps["clone"].rc, 0);
  EXPECT_EQ(out.find("touch"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(canary));
  EXPECT_EQ(ss_read(stdfs::path(l3.clone) / "main.txt"), "x\n");
  // A branch origin has is checked out in the fresh clone.
  ASSERT_EQ(ss_sh("cd " + ss_q(root.path() / "work") + " && git checkout -q -b feature/x && echo f > f.txt && git add f.txt && git" +
                  kSsId + "commit -q -m f && git push -q origin feature/x 2>/dev/null"),
            0);
  SetupExtras reopen;
  reopen.first_launch = true;
  reopen.reopen_branch = "feature/x";
  auto l4 = host_layout(host_root, "p1", "a4");
  steps = remote_seed_step_parse(run(l4, reopen));
  EXPECT_EQ(seed_claim_parse(steps["claim"].output), SeedClaim::None);
  EXPECT_EQ(ss_read(stdfs::path(l4.clone) / "f.txt"), "f\n");
}

// A host without jq leaves Claude Code's settings as they are and says
// so; one without `timeout` still fetches its base within ten seconds.
TEST(SeedScripts, AHostLackingJqOrTimeoutStillSeeds) {
  TempDir root{"seed-trimmed"};
  const auto home = root.path() / "home", bin = root.path() / "bin";
  stdfs::create_directories(home);
  stdfs::create_directories(bin);
  // This machine's programs, less the one the host lacks.
  auto trimmed = [&](const std::string& without) {
    auto dir = bin / without;
    stdfs::create_directories(dir);
    for (const char* from : {"/usr/bin", "/bin"})
      for (const auto& e : stdfs::directory_iterator(from)) {
        auto name = e.path().filename();
        std::error_code ec;
        if (name != without) stdfs::create_symlink(e.path(), dir / name, ec);
      }
    return dir.string();
  };
  ss_origin(root.path() / "origin.git", root.path() / "work", "main.txt");
  auto l = host_layout((root.path() / "host").string(), "p1", "a1");
  ASSERT_EQ(ss_sh("mkdir -p " + ss_q(stdfs::path(l.base).parent_path()) + " && git clone -q " + ss_q(root.path() / "origin.git") +
                  " " + ss_q(l.base)),
            0);
  ss_write(home / ".claude.json", "{\"projects\":{}}");
  SetupExtras x;
  auto r = test_support::run_program(std::vector<std::string>{"/bin/bash", "-c", ss_setup_waited(l, {}, x)},
                                     std::map<std::string, std::string>{{"HOME", home.string()}, {"PATH", trimmed("jq")}});
  auto steps = remote_seed_step_parse(r.out);
  EXPECT_EQ(seed_trust_parse(steps["trust"].output), "skip") << r.out;
  EXPECT_EQ(steps["clone"].rc, 0);
  EXPECT_EQ(ss_read(home / ".claude.json"), "{\"projects\":{}}");
  for (const auto& e : stdfs::directory_iterator(home)) EXPECT_EQ(e.path().filename(), ".claude.json");

  ASSERT_EQ(ss_sh("cd " + ss_q(root.path() / "work") + " && echo y > main.txt && git" + kSsId + "commit -qam two && git push -q origin HEAD:main 2>/dev/null"), 0);
  // The spare's build has just fetched the base; the freshen is made due.
  stdfs::remove(stdfs::path(l.base) / ".git/quorrin-last-fetch");
  auto f = test_support::run_program(std::vector<std::string>{"/bin/bash", "-c", remote_base_freshen_script(l, (root.path() / "origin.git").string())},
                                     std::map<std::string, std::string>{{"HOME", home.string()}, {"PATH", trimmed("timeout")}});
  EXPECT_EQ(freshen_outcome_parse(f.out), FreshenOutcome::fetched) << f.out << f.err;
  EXPECT_EQ(script_rc_parse(f.out), 0);
  EXPECT_EQ(ss_sh("git -C " + ss_q(l.base) + " rev-parse -q --verify origin/main >/dev/null && test \"$(git -C " + ss_q(l.base) +
                  " show origin/main:main.txt)\" = y"),
            0);
  EXPECT_FALSE(stdfs::exists(stdfs::path(l.base) / ".git/quorrin-last-fetch.ok"));
}

// The host's git over ssh shares a master whose socket lies under the
// host's root: git hands GIT_SSH_COMMAND to sh, so a root with blanks,
// quotes or "%" must reach ssh as one ControlPath (ssh -G says what it
// read), the %C token still ssh's own. Under a root too long for ssh to
// bind a socket there (ssh adds 17 characters, and a socket path holds
// 107 bytes), the socket goes to the short private folder "quorrin-<uid>/git"
// of the host's runtime or temporary folder; where no such folder is
// this user's alone, git's ssh shares no master.
TEST(SeedScripts, TheHostGitSshCommandKeepsItsControlPathWholeAndShort) {
  const std::string uid = std::to_string(::getuid());
  // The test's folder stands for the host's runtime and temporary folders:
  // short enough for "quorrin-<uid>/git" in it, also for the other user's
  // id below, so the script never goes on to the machine's /tmp.
  TempDir t{"seed-gitssh", kGitSocketDirMax - ("/quorrin-" + std::to_string(::getuid() + 4242) + "/git").size()};
  const auto home = t.path() / "home";
  stdfs::create_directories(home);
  // An `id` of another user: every folder this test makes is then not
  // "this user's", as one another user made first would not be.
  const auto other = t.path() / "other-id";
  ss_write(other / "id", "#!/bin/sh\necho " + std::to_string(::getuid() + 4242) + "\n");
  stdfs::permissions(other / "id", stdfs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  // What ssh reads of the command git is given, and the folder picked.
  auto run = [&](const std::string& root, const std::string& path_env) {
    const std::string block = git_ssh_multiplex_block(root, {"git@forge.example:o/r.git"});
    EXPECT_FALSE(block.empty());
    return test_support::run_program(
        std::vector<std::string>{"/bin/bash", "-c", block + "printf 'dir=%s\\n' \"${QUORRIN_GIT_SSHDIR:-}\"\n"
                                 "[ -n \"${GIT_SSH_COMMAND:-}\" ] || exit 3\n"
                                 "exec sh -c \"$GIT_SSH_COMMAND -F /dev/null -G \\\"\\$@\\\"\" ssh forge.example\n"},
        std::map<std::string, std::string>{{"HOME", home.string()}, {"PATH", path_env}, {"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"XDG_RUNTIME_DIR", t.path().string()}, {"TMPDIR", t.path().string()}});
  };
  auto control_path = [](const std::string& out) {
    auto at = out.find("\ncontrolpath ");
    return at == std::string::npos ? std::string() : out.substr(at + 13, out.find('\n', at + 13) - at - 13);
  };
  // Roots short enough for their own folder, whatever the temporary folder
  // (the last one's "ssh" folder as long as one may be).
  const std::string longest = "/dev/null/" + std::string(kGitSocketDirMax - 14, 'h');
  ASSERT_EQ(longest.size() + 4, kGitSocketDirMax);
  for (std::string root : {std::string("/dev/null/plain"), std::string("/dev/null/J Smith's 50% root"), longest}) {
    auto r = run(root, path);
    ASSERT_EQ(r.status, 0) << root << ": " << r.err;
    const std::string cp = control_path(r.out);
    ASSERT_TRUE(cp.starts_with(root + "/ssh/git-")) << root << ": " << r.out;
    EXPECT_EQ(cp.size(), root.size() + 4 + 5 + 40) << cp;
    EXPECT_EQ(cp.substr(cp.size() - 40).find_first_not_of("0123456789abcdef"), std::string::npos) << cp;
  }
  // One whose "ssh" folder is one byte past the longest, then a deep one.
  for (std::string root : {longest + "h", "/dev/null/" + std::string(100, 'h')}) {
    auto r = run(root, path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cp = control_path(r.out);
    const std::string dir = (t.path() / ("quorrin-" + uid) / "git").string();
    EXPECT_NE(r.out.find("dir=" + dir + "\n"), std::string::npos) << r.out;
    ASSERT_TRUE(cp.starts_with(dir + "/git-")) << r.out;
    EXPECT_LE(cp.size(), transport::kControlPathMax) << cp;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // No folder of this user's alone: no master, git's ssh as it was.
  auto r = run("/dev/null/" + std::string(100, 'h'), other.string() + ":" + path);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("dir=\n"), std::string::npos) << r.out;
}

// The files tracked at the branch a clone of the base starts on, as the
// base's script lists them and the reader reads them: origin's default
// branch whatever the base has checked out, the base's own branch without
// an origin, nothing in a base without a commit. A tracked name that holds
// the closing marker line cannot cut the list short.
TEST(SeedScripts, TheTrackedListIsOriginsDefaultBranchAndItsReaderTakesTheLastEnd) {
  using namespace std::string_literals;
  struct Case {
    std::string out;
    std::vector<std::string> names;
  } cases[] = {
      {"QUORRIN_TRACKED_BEGIN\nb\0a\0b\0QUORRIN_TRACKED_END\n"s, {"a", "b"}},
      {"x\nQUORRIN_TRACKED_BEGIN\nQUORRIN_TRACKED_END\n"s, {}},
      {"QUORRIN_TRACKED_BEGIN\na\0"s, {}},
      {"a\0QUORRIN_TRACKED_END\n"s, {}},
      {"QUORRIN_TRACKED_BEGIN\nQUORRIN_TRACKED_END\nz\0a\0QUORRIN_TRACKED_END\n"s, {"QUORRIN_TRACKED_END\nz", "a"}},
  };
  for (auto& c : cases) {
    std::sort(c.names.begin(), c.names.end());
    EXPECT_EQ(tracked_list_parse(c.out), c.names) << c.out;
  }
  TempDir root{"seed-tracked"};
  const auto work = root.path() / "work", base = root.path() / "base";
  ss_origin(root.path() / "origin.git", work, "main.txt");
  // Origin's main moves on with a file whose name holds the end marker; the
  // base is cloned and then sits on a branch of its own.
  ASSERT_EQ(ss_sh("cd " + ss_q(work) + " && printf x > \"$(printf 'QUORRIN_TRACKED_END\\nz')\" && mkdir -p 'sp ace' && echo y > 'sp ace/f' && git add -A && git" +
                  kSsId + "commit -qm two && git push -q origin HEAD:main 2>/dev/null && git clone -q " + ss_q(root.path() / "origin.git") +
                  " " + ss_q(base) + " && git -C " + ss_q(base) + " checkout -q -b mine HEAD~1"),
            0);
  const std::string script = "BASE=" + ss_q(base) + "\n" + tracked_list_script();
  auto listed = ss_bash(script, root.path());
  EXPECT_EQ(tracked_list_parse(listed.out),
            (std::vector<std::string>{"QUORRIN_TRACKED_END\nz", "main.txt", "sp ace/f"}))
      << listed.out << listed.err;
  // Without an origin the base's own branch.
  ASSERT_EQ(ss_sh("git -C " + ss_q(base) + " remote remove origin"), 0);
  EXPECT_EQ(tracked_list_parse(ss_bash(script, root.path()).out), std::vector<std::string>{"main.txt"});
  // Nothing committed, or no repository at all: an empty list, the markers still printed.
  const auto empty = root.path() / "empty";
  ASSERT_EQ(ss_sh("git init -q " + ss_q(empty)), 0);
  for (const auto& b : {empty, root.path() / "none"}) {
    auto r = ss_bash("BASE=" + ss_q(b) + "\n" + tracked_list_script(), root.path());
    EXPECT_EQ(r.out, "QUORRIN_TRACKED_BEGIN\nQUORRIN_TRACKED_END\n") << b;
  }
}

// A host's base cloned from an origin of its own, its ignored ".env"
// beside the checkout: what a spare is built from, into the project's
// folder of clones the scripts that start a build have made.
void ss_spare_base(const stdfs::path& root, const HostLayout& l) {
  stdfs::create_directories(stdfs::path(l.spare).parent_path());
  ss_origin(root / "origin.git", root / "work", "main.txt");
  ASSERT_EQ(ss_sh("mkdir -p " + ss_q(stdfs::path(l.base).parent_path()) + " && git clone -q " + ss_q(root / "origin.git") +
                  " " + ss_q(l.base) + " && printf '.env\\n' > " + ss_q(stdfs::path(l.base) / ".git/info/exclude")),
            0);
  ss_write(stdfs::path(l.base) / ".env", "A=1\n");
}

// A spare carries the digest of the manifest it was built from; the probe
// before the next build throws it away once the base's manifest changed,
// keeps it while the manifest is the same or the base has none, and never
// removes one whose baseline is still being written.
TEST(SeedScripts, TheSpareStampDecidesWhetherTheProbeKeepsIt) {
  TempDir root{"seed-stamp"};
  const auto l = host_layout((root.path() / "r").string(), "p1", "spare");
  ss_spare_base(root.path(), l);
  ss_write(stdfs::path(l.base) / "note.txt", "untracked\n");
  ss_write(stdfs::path(l.base) / "node_modules/x/i.js", "heavy");
  const stdfs::path spare = l.spare;
  auto probe = [&] { return spare_state_parse(ss_bash(remote_spare_probe_script(l), root.path()).out); };
  auto build = [&] { return ss_bash(remote_spare_build_script(l), root.path()).status; };
  EXPECT_EQ(probe(), "absent");
  // Without a manifest the spare has no stamp and is kept as it is.
  EXPECT_EQ(build(), 0);
  EXPECT_FALSE(stdfs::exists(spare / ".git/quorrin-seed-stamp"));
  EXPECT_EQ(probe(), "present");
  stdfs::remove_all(spare);

  ss_write(stdfs::path(l.base) / ".git/quorrin-seed-manifest", "4\t1\t.env\n");
  EXPECT_EQ(build(), 0);
  auto sha = test_support::run_program(std::vector<std::string>{"/usr/bin/sha256sum", (stdfs::path(l.base) / ".git/quorrin-seed-manifest").string()},
                                       std::map<std::string, std::string>{});
  EXPECT_EQ(ss_read(spare / ".git/quorrin-seed-stamp"), sha.out.substr(0, 64) + "\n");
  auto sidecar = ss_read(spare / ".git/quorrin-baseline");
  EXPECT_NE(sidecar.find("  .env\n"), std::string::npos) << sidecar;
  EXPECT_EQ(sidecar.find("note.txt"), std::string::npos) << "the spare is a clean checkout: " << sidecar;
  EXPECT_FALSE(stdfs::exists(spare / "note.txt"));
  EXPECT_EQ(sidecar.find("node_modules"), std::string::npos) << "heavy folders are not hashed";
  EXPECT_EQ(probe(), "present");
  // A host whose sha256sum does not work hashes with shasum.
  stdfs::remove_all(spare);
  const auto bin = root.path() / "no-sha256sum";
  ss_write(bin / "sha256sum", "#!/bin/sh\nexit 127\n");
  stdfs::permissions(bin / "sha256sum", stdfs::perms::owner_all);
  auto shasum_only = test_support::run_program(
      std::vector<std::string>{"/bin/bash", "-c", remote_spare_build_script(l)},
      std::map<std::string, std::string>{{"HOME", root.path().string()}, {"PATH", bin.string() + ":" + std::getenv("PATH")}});
  EXPECT_EQ(shasum_only.status, 0) << shasum_only.out << shasum_only.err;
  EXPECT_EQ(ss_read(spare / ".git/quorrin-baseline"), sidecar);
  EXPECT_EQ(ss_read(spare / ".git/quorrin-seed-stamp"), sha.out.substr(0, 64) + "\n");

  // The seed changed: the spare goes, unless its baseline is being written.
  ss_write(stdfs::path(l.base) / ".git/quorrin-seed-manifest", "4\t2\t.env\n");
  ss_write(spare / ".git/quorrin-baseline.tmp", "");
  EXPECT_EQ(probe(), "present");
  stdfs::remove(spare / ".git/quorrin-baseline.tmp");
  EXPECT_EQ(probe(), "stale");
  EXPECT_FALSE(stdfs::exists(spare));
  EXPECT_EQ(build(), 0);
  EXPECT_EQ(probe(), "present");
  EXPECT_EQ(spare_state_parse("x\nQUORRIN_SPARE=\r\n"), "");
  EXPECT_EQ(spare_state_parse(""), "unknown");
}

// A run for the shell: programs of `bin` first on PATH.
test_support::ProgramRun ss_bash_with(const std::string& script, const stdfs::path& home, const stdfs::path& bin) {
  return test_support::run_program(
      std::vector<std::string>{"/usr/bin/timeout", "120", "/bin/bash", "-c", script},
      std::map<std::string, std::string>{{"HOME", home.string()}, {"PATH", bin.string() + ":" + std::getenv("PATH")}});
}

void ss_tool(const stdfs::path& bin, const std::string& name, const std::string& body) {
  ss_write(bin / name, "#!/bin/sh\n" + body);
  stdfs::permissions(bin / name, stdfs::perms(0755));
}

// One spare build at a time holds "<spare>.building", made by mkdir; a
// build leaves a spare that is there, a staging folder another holds and,
// when its copy fails, nothing. It publishes only where no spare is,
// another build's spare published meanwhile is left as it is, and only
// the spare it published gets its stamp and digests.
TEST(SeedScripts, TheSpareBuildHoldsItsStagingAndStampsOnlyWhatItPublished) {
  TempDir root{"seed-spare-one"};
  const auto l = host_layout((root.path() / "r").string(), "p1", "spare");
  ss_spare_base(root.path(), l);
  ss_write(stdfs::path(l.base) / ".git/quorrin-seed-manifest", "4\t1\t.env\n");
  const stdfs::path spare = l.spare, staging = l.spare + ".building";
  const stdfs::path plain = root.path() / "plain";
  stdfs::create_directories(plain);
  // Another build's spare, published while this one copied, or just
  // before its move.
  const stdfs::path during = root.path() / "during", before_move = root.path() / "before-move", failing = root.path() / "failing";
  const std::string theirs = "mkdir -p " + ss_q(spare) + " && echo theirs > " + ss_q(spare / "theirs") + "\n";
  ss_tool(during, "cp", theirs + "exec /usr/bin/cp \"$@\"\n");
  ss_tool(before_move, "mv", "for a; do last=$a; done\n[ \"$last\" = " + ss_q(spare) + " ] && { " + theirs + "}\nexec /usr/bin/mv \"$@\"\n");
  ss_tool(failing, "cp", "exit 1\n");
  struct Case {
    const char* name;
    std::function<void()> before;
    stdfs::path bin;
    bool built;         // this build's spare published, stamped
    bool theirs;        // another's spare there, untouched
    bool staging_left;  // the staging folder there afterwards
  } const cases[] = {
      {"nothing in the way", [] {}, plain, true, false, false},
      {"a spare there", [&] { ss_write(spare / "theirs", "theirs\n"); }, plain, false, true, false},
      {"the staging folder held", [&] { ss_write(staging / "held", "h"); }, plain, false, false, true},
      {"a copy that fails", [] {}, failing, false, false, false},
      {"a spare published during the copy", [] {}, during, false, true, false},
      {"a spare published just before the move", [] {}, before_move, false, true, false},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(spare);
    stdfs::remove_all(staging);
    c.before();
    auto run = ss_bash_with(remote_spare_build_script(l), root.path(), c.bin);
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(stdfs::exists(staging), c.staging_left) << c.name;
    EXPECT_EQ(stdfs::exists(spare / "main.txt"), c.built) << c.name;
    EXPECT_EQ(stdfs::exists(spare / ".git/quorrin-seed-stamp"), c.built) << c.name;
    EXPECT_EQ(stdfs::exists(spare / ".git/quorrin-baseline"), c.built) << c.name;
    EXPECT_EQ(ss_read(spare / "theirs"), c.theirs ? "theirs\n" : "<none>") << c.name;
    if (c.theirs) {
      EXPECT_EQ(std::distance(stdfs::directory_iterator(spare), stdfs::directory_iterator{}), 1) << c.name;
    }
    if (c.built) {
      EXPECT_NE(ss_read(spare / ".git/quorrin-baseline").find("  .env\n"), std::string::npos) << c.name;
    }
  }
}

// A build that runs longer than the sweep's hour keeps its staging folder:
// its heartbeat touches it while it runs (here every moment, `sleep` made
// short), so the gc step of another run leaves it; the heartbeat ends with
// the build, and the spare is published.
TEST(SeedScripts, TheSpareBuildsHeartbeatKeepsItsStagingFromTheSweepAndEndsWithIt) {
  TempDir root{"seed-spare-beat"};
  const auto l = host_layout((root.path() / "r").string(), "p1", "spare");
  ss_spare_base(root.path(), l);
  const stdfs::path spare = l.spare, staging = l.spare + ".building";
  const stdfs::path bin = root.path() / "bin", held = root.path() / "held", go = root.path() / "go";
  ss_tool(bin, "sleep", "exec /usr/bin/sleep 0.05\n");
  ss_tool(bin, "cp", ": > " + ss_q(held) + "\nwhile [ ! -e " + ss_q(go) + " ]; do /usr/bin/sleep 0.01; done\nexec /usr/bin/cp \"$@\"\n");
  test_support::ProgramRun run;
  // Ends once every holder of the pipe has: the build and its heartbeat.
  std::thread build([&] { run = ss_bash_with("{\n" + remote_spare_build_script(l) + "\n} 9>&1 | cat\n", root.path(), bin); });
  for (int i = 0; i < 3000 && !stdfs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stdfs::exists(held));
  auto age_s = [&] {
    struct stat sb {};
    return ::stat(staging.c_str(), &sb) == 0 ? ::time(nullptr) - sb.st_mtime : -1;
  };
  struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, staging.c_str(), old, 0), 0);
  bool renewed = false;
  for (int i = 0; i < 3000 && !renewed; ++i) {
    renewed = age_s() >= 0 && age_s() < 3600;
    if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(renewed) << age_s();
  auto swept = ss_bash("set -u\nSPARE=" + ss_q(spare) + "\n" + staging_sweep_body(), root.path());
  EXPECT_EQ(swept.status, 0) << swept.err;
  EXPECT_TRUE(stdfs::is_directory(staging)) << "a live build's staging was swept";
  ss_write(go, "");
  build.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ss_read(spare / "main.txt"), "x\n");
  EXPECT_FALSE(stdfs::exists(staging));
}

// The heartbeat's look and its touch are two steps: a build that publishes
// its spare between them leaves no file in the staging folder's place (one
// there would make every later build there end at its mkdir). Here each
// touch of the staging folder waits until the folder is gone.
TEST(SeedScripts, TheHeartbeatsLastTouchMakesNothingWhereTheStagingWas) {
  TempDir root{"seed-spare-last-beat"};
  const auto l = host_layout((root.path() / "r").string(), "p1", "spare");
  ss_spare_base(root.path(), l);
  const stdfs::path spare = l.spare, staging = l.spare + ".building", bin = root.path() / "bin";
  ss_tool(bin, "touch", "for a; do last=$a; done\nif [ \"$last\" = " + ss_q(staging) +
                            " ]; then while [ -d \"$last\" ]; do /usr/bin/sleep 0.01; done; fi\nexec /usr/bin/touch \"$@\"\n");
  // Ends once every holder of the pipe has: the build and its heartbeat.
  auto run = ss_bash_with("{\n" + remote_spare_build_script(l) + "\n} 9>&1 | cat\n", root.path(), bin);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ss_read(spare / "main.txt"), "x\n");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staging)));
}

// A build killed outright (no EXIT trap runs) takes its heartbeat with it
// at the heartbeat's next beat, so its staging folder ages and is swept
// like any left behind.
TEST(SeedScripts, TheSpareBuildsHeartbeatEndsWithABuildKilledOutright) {
  TempDir root{"seed-spare-killed"};
  const auto l = host_layout((root.path() / "r").string(), "p1", "spare");
  ss_spare_base(root.path(), l);
  const stdfs::path bin = root.path() / "bin", held = root.path() / "held", go = root.path() / "go";
  ss_tool(bin, "sleep", "exec /usr/bin/sleep 0.05\n");
  // The copy says which shell runs the build, and itself, then holds.
  ss_tool(bin, "cp", "echo \"$PPID $$\" > " + ss_q(held) + ".tmp && mv " + ss_q(held) + ".tmp " + ss_q(held) +
                         "\nwhile [ ! -e " + ss_q(go) + " ]; do /usr/bin/sleep 0.01; done\nexec /usr/bin/cp \"$@\"\n");
  test_support::ProgramRun run;
  std::thread build([&] { run = ss_bash_with(remote_spare_build_script(l), root.path(), bin); });
  for (int i = 0; i < 3000 && !stdfs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stdfs::exists(held));
  pid_t shell = 0, copy = 0;
  {
    std::istringstream in(ss_read(held));
    in >> shell >> copy;
  }
  ASSERT_GT(shell, 0);
  std::vector<pid_t> beats;
  {
    std::istringstream in(ss_read(stdfs::path("/proc") / std::to_string(shell) / "task" / std::to_string(shell) / "children"));
    for (pid_t p; in >> p;)
      if (p != copy) beats.push_back(p);
  }
  ASSERT_EQ(beats.size(), 1u) << "the build's heartbeat";
  const pid_t beat = beats[0];
  ASSERT_EQ(::kill(shell, SIGKILL), 0);
  ss_write(go, "");
  build.join();
  // Gone, or a zombie nobody has reaped yet.
  auto ended = [&] {
    const std::string stat = ss_read(stdfs::path("/proc") / std::to_string(beat) / "stat");
    const auto close = stat.rfind(')');
    return stat == "<none>" || (close != std::string::npos && stat.compare(close + 1, 2, " Z") == 0);
  };
  bool gone = false;
  for (int i = 0; i < 3000 && !(gone = ended()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!gone) ::kill(beat, SIGKILL);
  EXPECT_TRUE(gone) << "the heartbeat outlived its build";
  EXPECT_TRUE(stdfs::is_directory(l.spare + ".building")) << "the killed build's staging stays for the sweep";
}

// A spare is built from what the base's remotes hold now: the build fetches
// first and stamps the base's last fetch, so a spare made long after the
// last freshen does not start on a stale ref.
TEST(SeedScripts, TheSpareBuildFetchesTheBaseAndStampsIt) {
  TempDir root{"seed-spare-fetch"};
  const auto l = host_layout((root.path() / "r").string(), "p1", "spare");
  const auto work = root.path() / "work";
  ss_origin(root.path() / "origin.git", work, "main.txt");
  ASSERT_EQ(ss_sh("mkdir -p " + ss_q(stdfs::path(l.base).parent_path()) + " && git clone -q " +
                  ss_q(root.path() / "origin.git") + " " + ss_q(l.base)),
            0);
  // Origin moves on after the base's last freshen.
  ASSERT_EQ(ss_sh("cd " + ss_q(work) + " && echo two > two.txt && git add -A && git" + kSsId +
                  "commit -qm two && git push -q origin HEAD:main 2>/dev/null"),
            0);
  const auto before = std::time(nullptr);
  stdfs::create_directories(stdfs::path(l.spare).parent_path());
  auto run = ss_bash(remote_spare_build_script(l), root.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const stdfs::path spare = l.spare;
  EXPECT_EQ(ss_read(spare / "two.txt"), "two\n") << "the spare is on origin's newest commit";
  const auto stamp = ss_read(stdfs::path(l.base) / ".git/quorrin-last-fetch");
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.back(), '\n');
  EXPECT_GE(std::strtoll(stamp.c_str(), nullptr, 10), static_cast<long long>(before)) << stamp;
  // The staging folder is gone once the spare is published.
  EXPECT_FALSE(stdfs::exists(l.spare + ".building"));
}

mode_t ss_mode(const stdfs::path& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

// A host's base holding links that lead out of it (a tracked absolute one,
// ignored ones planted there: absolute and up past the base) and files and
// folders with modes of their own: the spare built from it is its copy,
// the clone that claims the spare and a clone copied from the base carry
// none of those links; each keeps every mode; the clone step names what
// each clone lost.
TEST(SeedScripts, LinksLeadingOutOfTheBaseStayOutOfClonesAndModesStay) {
  TempDir root{"seed-links"};
  const auto home = root.path() / "home";
  stdfs::create_directories(home);
  const auto work = root.path() / "work", outside = root.path() / "outside";
  ss_write(outside / "theirs", "not the agent's\n");
  ss_origin(root.path() / "origin.git", work, "main.txt");
  stdfs::create_directory_symlink("/etc", work / "tracked-out");
  stdfs::create_symlink("main.txt", work / "inside");
  ss_write(work / "run.sh", "#!/bin/sh\n");
  stdfs::permissions(work / "run.sh", stdfs::perms(0755));
  ASSERT_EQ(ss_sh("cd " + ss_q(work) + " && git add -A && git" + kSsId + "commit -qm links && git push -q origin HEAD:main 2>/dev/null"), 0);
  const auto l = host_layout((root.path() / "r").string(), "p1", "a1");
  const stdfs::path base = l.base;
  ASSERT_EQ(ss_sh("mkdir -p " + ss_q(base.parent_path()) + " && git clone -q " + ss_q(root.path() / "origin.git") + " " + ss_q(base)), 0);
  ss_write(base / ".git/info/exclude", "planted\nup\n.env\nkeys/\n");
  stdfs::create_directory_symlink(outside, base / "planted");
  stdfs::create_directory_symlink("../../..", base / "up");
  ss_write(base / ".env", "A=1\n");
  ss_write(base / "keys/id", "key\n");
  stdfs::permissions(base / ".env", stdfs::perms(0600));
  stdfs::permissions(base / "keys/id", stdfs::perms(0600));
  stdfs::permissions(base / "keys", stdfs::perms(0700));
  // A time of its own: a copy (cp -R) takes the copy's time, not the base's.
  struct timespec then[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (base / ".env").c_str(), then, AT_SYMLINK_NOFOLLOW), 0);
  const std::vector<std::string> gone{"planted", "tracked-out", "up"};
  // `links`: the links leading out are there as in the base (a spare),
  // or gone (a clone).
  auto copied_as = [&](const stdfs::path& copy, const std::string& what, bool links = false) {
    for (const auto& n : gone) EXPECT_EQ(stdfs::is_symlink(copy / n), links) << what << " " << n;
    EXPECT_TRUE(stdfs::is_symlink(copy / "inside")) << what;
    struct {
      const char* rel;
      mode_t mode;
    } const modes[] = {{".env", 0600}, {"keys", 0700}, {"keys/id", 0600}, {"run.sh", 0755}};
    for (const auto& m : modes) EXPECT_EQ(ss_mode(copy / m.rel), m.mode) << what << " " << m.rel;
    struct stat sb {};
    EXPECT_EQ(::stat((copy / ".env").c_str(), &sb), 0) << what;
    EXPECT_GT(sb.st_mtime, then[1].tv_sec) << what;
  };
  auto lacks_links = [&](const stdfs::path& copy, const std::string& what) { copied_as(copy, what); };

  // The spare build (run here, not detached): a copy of the base, links
  // and all; the clone that claims it drops them.
  stdfs::create_directories(stdfs::path(l.spare).parent_path());
  auto built = ss_bash(remote_spare_build_script(l), root.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  copied_as(l.spare, "spare", true);

  // The agent that claims it, then one copied from the base.
  SetupExtras x;
  auto setup = [&](const HostLayout& at) {
    auto r = ss_bash(ss_setup_waited(at, {}, x), home);
    auto steps = remote_seed_step_parse(r.out);
    EXPECT_EQ(steps["clone"].rc, 0) << r.out << r.err;
    return steps;
  };
  auto claimed = setup(l);
  EXPECT_EQ(seed_claim_parse(claimed["claim"].output), SeedClaim::Spare);
  lacks_links(l.clone, "claimed");
  auto named = links_dropped_parse(claimed["clone"].output);
  EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), std::set<std::string>(gone.begin(), gone.end()))
      << claimed["clone"].output;
  // The spare that setup built again goes, so the next clone is a copy.
  copied_as(l.spare, "rebuilt spare", true);
  stdfs::remove_all(l.spare);
  const auto l2 = host_layout((root.path() / "r").string(), "p1", "a2");
  auto copied = setup(l2);
  EXPECT_EQ(seed_claim_parse(copied["claim"].output), SeedClaim::None);
  lacks_links(l2.clone, "copied");
  named = links_dropped_parse(copied["clone"].output);
  EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), std::set<std::string>(gone.begin(), gone.end()))
      << copied["clone"].output;
  // A clone that is there already names nothing again.
  EXPECT_TRUE(links_dropped_parse(setup(l2)["clone"].output).empty());
  EXPECT_EQ(ss_read(outside / "theirs"), "not the agent's\n");
  EXPECT_TRUE(stdfs::is_symlink(base / "planted")) << "the base itself is left as it is";
}

// Digests are the stored form (the same as the document's own fingerprint
// of the bytes) whatever the file's size; a folder, a repository and a file
// that cannot be read are left out; 2000 files at most.
// The readers of a setup run: parsing ends at the baseline progress line
// (a listing after it may hold anything, progress lines too); sha256sum's
// escaped names are decoded; the probe's status word reads as alive or not.
TEST(SeedScripts, TheBaselineTailSidecarLinesAndProbeAreReadAsTheHostPrintsThem) {
  using namespace std::string_literals;
  const std::string out = "x\n##QUORRIN step=probe rc=0\n0\n##QUORRIN step=sidecar rc=1\n##QUORRIN step=baseline rc=0\n"
                          "b.txt\0a\nb\0##QUORRIN step=clone rc=0\n\0dir/\0a\nb\0"s;
  std::string tail;
  auto steps = remote_seed_step_parse(out, &tail);
  EXPECT_EQ(steps.size(), 3u);
  EXPECT_FALSE(steps.contains("clone"));
  EXPECT_EQ(steps["probe"].output, "x\n");
  EXPECT_EQ(seed_alive_parse(steps["sidecar"].output), "1") << "a status 0 after the probe: the session is there";
  // Names are stored as relative paths of the clone: one with a line break
  // or one that climbs out is not kept.
  EXPECT_EQ(baseline_names_parse(tail + "../up\0/abs\0"s), (std::vector<std::string>{"b.txt"}));
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"0\n", "1"}, {"1\n", "0"}, {"+0", "1"}, {"x", "?"}, {"", "?"}, {"-", "?"}, {"+-1", "?"},
           {"000000000000", "1"}, {"-2147483648", "0"}, {"2147483647", "0"}, {"2147483648", "?"}, {"9999999999", "?"}})
    EXPECT_EQ(seed_alive_parse(text), want) << text;
  const std::string h(64, 'a'), H(64, 'B');
  auto lines = sha256sum_lines_parse(h + "  plain name\n\\" + H + "  a\\nb\\\\c\r\n" + h.substr(1) + "  short\nnot a line\n");
  EXPECT_EQ(lines, (std::map<std::string, std::string>{{"plain name", h}, {"a\nb\\c", std::string(64, 'b')}}));
  // The hash run over real files, names with a line break included.
  TempDir d("quorrin-hash");
  std::ofstream(d.path() / "a\nb") << "one";
  std::ofstream(d.path() / "c") << "";
  std::ofstream(d.path() / "names", std::ios::binary) << "a\nb\0c\0gone\0"s;
  auto r = test_support::run_program({"/bin/bash", "-c", "{ " + baseline_hash_command(d.path().string()) + "; } < " + (d.path() / "names").string()});
  auto got = sha256sum_lines_parse(r.out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(got.size(), 2u) << r.out;
  EXPECT_EQ(got["c"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(got["a\nb"], "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed");
}

TEST(Baseline, DigestsMatchTheStoredFormAndTheCapHolds) {
  TempDir root{"baseline"};
  const auto clone = root.path() / "c";
  ASSERT_EQ(ss_sh("git init -q " + ss_q(clone) + " && cd " + ss_q(clone) + " && printf 'ign/\\n*.env\\n' > .gitignore && git add -A && git" +
                  kSsId + "commit -q -m one"),
            0);
  std::string big(65536 * 2 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  for (const std::string& text : {std::string(), std::string("seven b"), std::string(65536, 'a'), big}) {
    ss_write(root.path() / "f", text);
    EXPECT_EQ(clone::baseline_fingerprint_file(root.path() / "f"), vuvudazid::vuvudazid_fingerprint(text).hash) << text.size();
  }
  EXPECT_FALSE(clone::baseline_fingerprint_file(root.path()));
  EXPECT_FALSE(clone::baseline_fingerprint_file(root.path() / "missing"));

  ss_write(clone / "a.env", "A=1\n");
  ss_write(clone / "ign/x.txt", "x");
  ss_write(clone / "new.txt", "n");
  ss_write(clone / "locked.env", "secret");
  stdfs::permissions(clone / "locked.env", stdfs::perms::none);
  ASSERT_EQ(ss_sh("git init -q " + ss_q(clone / "ign/repo")), 0);
  EXPECT_EQ(clone::clone_candidate_paths(clone),
            (std::vector<std::string>{"a.env", "ign/repo/", "ign/x.txt", "locked.env", "new.txt"}));
  auto b = clone::baseline_capture(clone);
  const bool root_user = ::geteuid() == 0;
  EXPECT_EQ(b.size(), root_user ? 4u : 3u);
  EXPECT_EQ(b.at("a.env"), vuvudazid::vuvudazid_fingerprint("A=1\n").hash);
  EXPECT_FALSE(b.contains("ign/repo/"));
  EXPECT_TRUE(clone::baseline_capture(root.path() / "f").empty()) << "not a repository";

  for (int i = 0; i < 2001; ++i) ss_write(clone / "many" / ("f" + std::to_string(10000 + i)), "");
  LogCapture logs;
  auto capped = clone::baseline_capture(clone);
  EXPECT_TRUE(logs.has("WARN baseline.capture_capped files=2006 kept=2000"));
  EXPECT_LE(capped.size(), 2000u);
  EXPECT_TRUE(capped.contains("a.env"));
  EXPECT_FALSE(capped.contains("new.txt")) << "past the first 2000 in byte order";
}

// A baseline lists what a clone's "out" folder holds, as it lists every
// untracked or ignored file outside dependency and cache folders; the
// candidate listing of the close review leaves "out" out. An ignored folder
// of that name, or one met while an ignored folder is walked, is not
// entered.
TEST(Baseline, FilesUnderOutAreInTheBaseline) {
  TempDir root{"baseline-out"};
  const auto clone = root.path() / "c";
  ASSERT_EQ(ss_sh("git init -q " + ss_q(clone) + " && cd " + ss_q(clone) + " && printf 'gen/\\ndist/\\nlib/out/\\n' > .gitignore && " +
                  "git add -A && git" + kSsId + "commit -q -m one"),
            0);
  for (const char* f : {"out/app.js", "src/out", "node_modules/x/index.js", ".DS_Store", "gen/a.txt", "gen/out/o.txt",
                        "dist/d.js", "lib/out/l.js"})
    ss_write(clone / f, f);
  const std::vector<std::string> listed{"gen/a.txt", "out/app.js", "src/out"};
  EXPECT_EQ(clone::clone_baseline_candidates(clone, {}), listed);
  auto b = clone::baseline_capture(clone);
  std::vector<std::string> keys;
  for (const auto& [k, v] : b) keys.push_back(k);
  EXPECT_EQ(keys, listed);
  EXPECT_EQ(b.at("out/app.js"), vuvudazid::vuvudazid_fingerprint("out/app.js").hash);
  EXPECT_EQ(clone::clone_candidate_paths(clone), std::vector<std::string>{"gen/a.txt"});
  EXPECT_EQ(clone::clone_baseline_candidates(clone, {"*.txt"}), (std::vector<std::string>{"out/app.js", "src/out"}));
  EXPECT_TRUE(clone::clone_baseline_candidates(root.path() / "missing", {}).empty());
}

// Every script that removes below a host's root stops when a folder between
// the root and the project's folders is a link: the victim's spare, base
// and staging folders stay, the script says why. The guard itself, on real
// trees under dash and bash, with names a shell or tmux would read.
TEST(SeedScripts, ALinkBelowTheRootStopsEveryRemovingScript) {
  TempDir root{"seed-links"};
  const auto r = root.path() / "r", victim = root.path() / "victim";
  const std::string odd = "p $(touch pwned);`x`\n\x01#{s}*";
  stdfs::create_directories(r / "clones/plain/a");
  stdfs::create_directories(r / "clones" / odd / "a");
  stdfs::create_directories(victim / "d");
  stdfs::create_directory_symlink(victim, r / "clones/linked");
  stdfs::create_directory_symlink(victim, r / "clones/plain/self");
  stdfs::create_directory_symlink(root.path() / "none", r / "clones/plain/dangling");
  struct Case {
    std::string target;
    bool below;
  } cases[] = {
      {(r / "clones/plain/a").string(), true},
      {(r / "clones" / odd / "a").string(), true},
      {(r / "clones/plain/self").string(), true},      // goes as a link
      {(r / "clones/plain/dangling").string(), true},  // goes as a link
      {(r / "clones/linked/d").string(), false},
      {(r / "clones/linked/d/x").string(), false},
      {(r / "clones/plain/self/x").string(), false},
      {(r / "clones/plain/../../x").string(), false},
      {(r / "clones/./plain").string(), false},
      {r.string(), false},
      {(root.path() / "rr/clones").string(), false},
  };
  std::string guard(transport::kShellBelowRoot);
  guard += "quorrin_below \"$1\" \"$2\"";
  for (const char* sh : {"/bin/sh", "/bin/bash"})
    for (const auto& c : cases) {
      std::vector<std::string> argv{sh, "-c", guard, "x"};
      argv.push_back(r.string());
      argv.push_back(c.target);
      auto run = test_support::run_program(argv, std::map<std::string, std::string>{});
      EXPECT_EQ(run.status == 0, c.below) << sh << " " << c.target;
    }

  // The project's folder of clones linked out, and its base tree: what the
  // scripts would remove there is the victim's.
  const auto v1 = root.path() / "v1", v2 = root.path() / "v2";
  ss_origin(root.path() / "origin.git", root.path() / "work", "main.txt");
  ss_write(v1 / ".spare/.git/quorrin-seed-stamp", "old");
  ss_write(v1 / ".spare/keep", "k");
  ss_write(v1 / ".building-x-b999999/keep", "k");
  ss_write(v2 / "p1/keep", "k");
  const auto h = root.path() / "h";
  stdfs::create_directories(h / "clones");
  stdfs::create_directory_symlink(v1, h / "clones/p1");
  stdfs::create_directory_symlink(v2, h / "base");
  const auto l = host_layout(h.string(), "p1", "a1");
  SetupExtras x;
  // The spare's build removes nothing but the staging folder it made.
  const std::tuple<const char*, std::string, bool> scripts[] = {
      {"freshen", remote_base_freshen_script(l, (root.path() / "origin.git").string()), true},
      {"probe", remote_spare_probe_script(l), true},
      {"build", remote_spare_build_script(l), false},
      {"build start", remote_spare_build_start_script(l, std::nullopt), true},
      {"setup", ss_setup_waited(l, {}, x), true},
  };
  for (const auto& [name, script, refused] : scripts) {
    auto run = ss_bash(script, root.path());
    EXPECT_EQ(run.out.find("QUORRIN_REFUSED=rootEscapes") != std::string::npos, refused) << name << "\n" << run.out << run.err;
    for (const auto& keep : {v1 / ".spare/keep", v1 / ".building-x-b999999/keep", v2 / "p1/keep"})
      EXPECT_TRUE(stdfs::exists(keep)) << name << " took " << keep;
  }
  EXPECT_FALSE(stdfs::exists(stdfs::current_path() / "pwned"));
}

// A staging folder goes when its maker is gone: by the record beside it
// (this boot, that start), or, without one, the number ended or waits to
// be reaped. A live maker's folder stays however old its time reads (as
// when the clock stepped forward during the build), and one whose record
// names another start of a live number goes. Run by the spare's sweep under
// dash and bash and by the base's fresh clone, on real folders and real
// processes this test starts.
TEST(SeedScripts, AStagingFolderGoesWhenItsMakerIsGoneNotWhenItsNumberLives) {
  TempDir root{"seed-maker"};
  std::vector<pid_t> kids;
  auto start = [&](bool linger) {
    pid_t p = ::fork();
    if (p == 0) {
      if (linger) ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(0);
    }
    kids.push_back(p);
    return p;
  };
  auto state = [](pid_t p) {
    auto s = fs::read_file("/proc/" + std::to_string(p) + "/stat").value_or("");
    auto c = s.rfind(") ");
    return c == std::string::npos ? ' ' : s[c + 2];
  };
  // The record a maker leaves beside its folder, naming `pid` at `tick`
  // (its start, or `shift` ticks off it).
  auto record = [&](const stdfs::path& folder, pid_t pid, uint64_t shift) {
    for (int i = 0; i < 500 && state(pid) != 'S'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::istringstream rest(stat.substr(stat.rfind(") ") + 2));
    std::string field;
    for (int k = 0; k < 20 && rest >> field; ++k) {
    }
    const std::string boot = fs::read_file("/proc/sys/kernel/random/boot_id").value_or("");
    ss_write(stdfs::path(folder.string() + ".maker"), std::to_string(pid) + " " +
                                                         std::to_string(std::stoull(field) + shift) + " " +
                                                         boot.substr(0, boot.find('\n')) + "\n");
  };
  // Folders named "<prefix><pid>" beside the spare; the names that stay.
  auto fixture = [&](const stdfs::path& dir, const std::string& prefix) {
    stdfs::create_directories(dir);
    // A live maker's, without a record.
    const pid_t live = start(true);
    ss_write(dir / (prefix + std::to_string(live)) / "keep", "k");
    // A live maker's, an hour old by its time, its record naming it.
    const pid_t building = start(true);
    const auto old = dir / (prefix + std::to_string(building));
    ss_write(old / "keep", "k");
    struct timespec t[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, old.c_str(), t, 0), 0);
    record(old, building, 0);
    // A number a later process took: the record names another start.
    const pid_t reused = start(true);
    const auto taken = dir / (prefix + std::to_string(reused));
    ss_write(taken / "keep", "k");
    record(taken, reused, 1);
    // A zombie's.
    const pid_t zombie = start(false);
    for (int i = 0; i < 500 && state(zombie) != 'Z'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state(zombie), 'Z');
    ss_write(dir / (prefix + std::to_string(zombie)) / "keep", "k");
    // An ended maker's.
    const pid_t ended = start(false);
    ::waitpid(ended, nullptr, 0);
    kids.pop_back();
    ss_write(dir / (prefix + std::to_string(ended)) / "keep", "k");
    std::set<std::string> kept{prefix + std::to_string(live), prefix + std::to_string(building),
                               prefix + std::to_string(building) + ".maker"};
    // A live maker's beside a text that is not the three fields: no
    // record, here as in the app's reader, so the live number keeps it.
    const std::string boot = fs::read_file("/proc/sys/kernel/random/boot_id").value_or("");
    for (const std::string& tail : std::vector<std::string>{"", " 5", " 5 " + boot.substr(0, boot.find('\n')) + " more"}) {
      const pid_t p = start(true);
      const std::string text = std::to_string(p) + tail + "\n";
      EXPECT_FALSE(clone::staging_maker_parse(text)) << text;
      const std::string name = prefix + std::to_string(p);
      ss_write(dir / name / "keep", "k");
      ss_write(dir / (name + ".maker"), text);
      kept.insert({name, name + ".maker"});
    }
    return kept;
  };
  auto left = [](const stdfs::path& dir, const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(prefix)) out.insert(e.path().filename().string());
    return out;
  };

  for (const char* sh : {"/usr/bin/dash", "/bin/bash"}) {
    const auto dir = root.path() / stdfs::path(sh).filename() / "clones/p1";
    const auto keep = fixture(dir, ".building-a1-b");
    auto run = test_support::run_program(
        {sh, "-c", "set -u\nSPARE=" + ss_q(dir / ".spare") + "\n" + staging_sweep_body()}, {});
    EXPECT_EQ(run.status, 0) << sh << run.err;
    EXPECT_EQ(left(dir, ".building-"), keep) << sh << "\n" << run.err;
  }

  ss_origin(root.path() / "origin.git", root.path() / "work", "main.txt");
  const auto h = root.path() / "h";
  const auto l = host_layout(h.string(), "p1", "a1");
  const auto keep = fixture(stdfs::path(l.base).parent_path(), ".cloning-p1-");
  auto run = ss_bash(remote_base_freshen_script(l, (root.path() / "origin.git").string()), root.path());
  EXPECT_NE(run.out.find("QUORRIN_RC=0"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(left(stdfs::path(l.base).parent_path(), ".cloning-"), keep) << run.err;

  for (pid_t p : kids) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

// A maker's record is read no further than a record's size, and what took
// its place after the sweep looked (a FIFO nobody writes) is never waited
// on: each is no record, so the live number in the folder's name keeps it.
// The same record within its size still speaks for the folder.
TEST(SeedScripts, AMakerRecordIsReadNoFurtherThanARecordAndNeverWaitedOn) {
  TempDir root{"seed-maker-cap"};
  const pid_t live = ::fork();
  if (live == 0) {
    ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The record of another start of that number: its maker is gone.
  std::string stat;
  for (int i = 0; i < 500; ++i) {
    stat = fs::read_file("/proc/" + std::to_string(live) + "/stat").value_or("");
    if (stat.find("(sleep)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream rest(stat.substr(stat.rfind(") ") + 2));
  std::string field;
  for (int k = 0; k < 20 && rest >> field; ++k) {
  }
  const std::string boot = fs::read_file("/proc/sys/kernel/random/boot_id").value_or("");
  const std::string record =
      std::to_string(live) + " " + std::to_string(std::stoull(field) + 1) + " " + boot.substr(0, boot.find('\n')) + "\n";
  // After the sweep's look at the record, a FIFO in its place.
  const std::string swap = R"SH(function [ {
  if builtin [ "$#" = 3 ] && builtin [ "$1" = -f ] && [[ "$2" == *.maker ]]; then rm -f -- "$2"; mkfifo -- "$2"; return 0; fi
  builtin [ "$@"
}
)SH";
  struct Case {
    const char* name;
    std::string text;
    bool swapped;
    bool kept;
  } const cases[] = {
      {"a record", record, false, false},
      {"a record past its size", record + std::string(300, 'x') + "\n", false, true},
      {"a record with a second line", record + "more\n", false, true},
      {"a FIFO once looked at", record, true, true},
  };
  for (const char* sh : {"/usr/bin/dash", "/bin/bash"})
    for (const auto& c : cases) {
      if (c.swapped && std::string_view(sh) != "/bin/bash") continue;
      const auto dir = root.path() / stdfs::path(sh).filename() / "clones/p1";
      stdfs::remove_all(dir);
      const auto folder = dir / (".building-a1-b" + std::to_string(live));
      ss_write(folder / "keep", "k");
      ss_write(stdfs::path(folder.string() + ".maker"), c.text);
      auto run = test_support::run_program(
          {"/usr/bin/timeout", "60", sh, "-c",
           (c.swapped ? swap : std::string()) + "set -u\nSPARE=" + ss_q(dir / ".spare") + "\n" + staging_sweep_body()},
          {});
      EXPECT_EQ(run.status, 0) << sh << " " << c.name << " " << run.err;
      EXPECT_EQ(stdfs::exists(folder / "keep"), c.kept) << sh << " " << c.name;
    }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

}  // namespace
}  // namespace quorrin::remote_seed
