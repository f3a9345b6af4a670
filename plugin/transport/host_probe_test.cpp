// The host probe's readers and record update, the sign-in marker tests and
// the distribution key's reader, over tables of outputs as hosts print them.
#include "plugin/transport/host_probe.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "plugin/transport/host_wsl.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::transport {
namespace {

using O = std::optional<std::string>;

// Three stages share this test: a full output as a host prints it, one where the markers shown are
// empty, then a table of repeated and malformed lines.
TEST(HostProbeParse, MarkerLinesFillTheProbe) {
  // Carries noise on purpose: a line without "=", a carriage return after the home, blanks around
  // the 1 of CODEX_AUTHED and a third UNAME word. None of it may reach the fields checked below.
  const std::string full =
      "motd line without equals\n"
      "QUORRIN_PROBE_HOME=/home/dev\r\n"
      "QUORRIN_PROBE_COWFS=btrfs\n"
      "QUORRIN_PROBE_UNAME=Linux x86_64 extra\n"
      "QUORRIN_PROBE_GIT=/usr/bin/git\n"
      "QUORRIN_PROBE_NODE=/home/dev/.nvm/node\n"
      "QUORRIN_PROBE_TMUX=/usr/bin/tmux\n"
      "QUORRIN_PROBE_MOSH=\n"
      "QUORRIN_PROBE_TMUX_VERSION=tmux 3.3a\n"
      "QUORRIN_PROBE_CLAUDE=/home/dev/.local/bin/claude\n"
      "QUORRIN_PROBE_MUSE=muse\n"
      "QUORRIN_PROBE_CODEX=/usr/local/bin/codex\n"
      "QUORRIN_PROBE_CODEX_AUTHED= 1 \n"
      "QUORRIN_PROBE_GITHUB_REACHABLE=255\n";
  HostProbe p = host_probe_parse(full);
  EXPECT_TRUE(p.reachable);
  EXPECT_EQ(p.home, O("/home/dev"));
  // The UNAME value splits at blanks into system and architecture; "extra" is dropped.
  EXPECT_EQ(p.os, O("Linux"));
  EXPECT_EQ(p.arch, O("x86_64"));
  EXPECT_EQ(p.git_path, O("/usr/bin/git"));
  EXPECT_EQ(p.node_path, O("/home/dev/.nvm/node"));
  EXPECT_EQ(p.tmux_path, O("/usr/bin/tmux"));
  // An empty value reads as absent, not as an empty string, so callers can test the optional
  // alone.
  EXPECT_EQ(p.mosh_path, std::nullopt);
  EXPECT_EQ(p.tmux_version, O("tmux 3.3a"));
  EXPECT_EQ(p.claude_path, O("/home/dev/.local/bin/claude"));
  // `command -v` names an alias by its definition, which no engine can
  // launch: only a path counts.
  EXPECT_EQ(host_probe_parse("QUORRIN_PROBE_CLAUDE=alias claude='~/.claude/local/claude'\n").claude_path, std::nullopt);
  EXPECT_EQ(p.muse_path, std::nullopt) << "not a path";
  EXPECT_EQ(p.codex_path, O("/usr/local/bin/codex"));
  EXPECT_TRUE(p.codex_authed);
  // The value is the exit status of the script's forge check. 1 counts as reachable, since GitHub
  // ends a signed-in session without a shell that way; 255 is ssh's own failure, and the table
  // below shows 0 refused too.
  EXPECT_FALSE(p.github_reachable);
  EXPECT_FALSE(p.tmux_below_floor);
  EXPECT_EQ(p.cowfs, "unknown") << "the parser leaves the cowfs word to the run";
  EXPECT_EQ(host_probe_cowfs(full), "btrfs");

  // A host without any tool: every marker present and empty.
  HostProbe none = host_probe_parse(
      "QUORRIN_PROBE_HOME=\nQUORRIN_PROBE_UNAME=\nQUORRIN_PROBE_GIT=\nQUORRIN_PROBE_CODEX_AUTHED=\n"
      "QUORRIN_PROBE_GITHUB_REACHABLE=\n");
  // Reachable tells that the script answered, not that it found anything.
  EXPECT_TRUE(none.reachable);
  EXPECT_FALSE(none.home || none.os || none.arch || none.git_path || none.codex_path);
  EXPECT_FALSE(none.codex_authed || none.github_reachable || none.tmux_below_floor);

  // One output and the five fields it must give; an empty optional means the field stays unset.
  struct Case {
    std::string text;
    O os, arch, git;
    bool authed, github;
  };
  // Rules for repeats differ by marker: an empty second UNAME leaves "Linux aarch64" standing,
  // while an empty second GIT clears "/a" and a later CODEX_AUTHED=0 undoes the 1. Marker names
  // match by case and from the very start of the line, so the lower-case and the indented GIT
  // lines leave "/a". A value is cut at the first "=", which keeps "/x=y" whole, and "11" or "yes"
  // is no 1.
  const std::vector<Case> cases = {
      {"QUORRIN_PROBE_UNAME=Darwin arm64\n", "Darwin", "arm64", {}, false, false},
      {"QUORRIN_PROBE_UNAME=Linux\n", "Linux", {}, {}, false, false},
      {"QUORRIN_PROBE_UNAME=Linux aarch64\nQUORRIN_PROBE_UNAME=\n", "Linux", "aarch64", {}, false, false},
      {"QUORRIN_PROBE_GIT=/a\nQUORRIN_PROBE_GIT=\n", {}, {}, {}, false, false},
      {"QUORRIN_PROBE_GIT=/a\nquorrin_probe_git=/b\n QUORRIN_PROBE_GIT=/c\n", {}, {}, "/a", false, false},
      {"QUORRIN_PROBE_CODEX_AUTHED=11\nQUORRIN_PROBE_GITHUB_REACHABLE=1\n", {}, {}, {}, false, true},
      {"QUORRIN_PROBE_CODEX_AUTHED=yes\nQUORRIN_PROBE_GITHUB_REACHABLE=0\n", {}, {}, {}, false, false},
      {"QUORRIN_PROBE_CODEX_AUTHED=1\nQUORRIN_PROBE_CODEX_AUTHED=0\n", {}, {}, {}, false, false},
      {"QUORRIN_PROBE_GIT=/x=y\n", {}, {}, "/x=y", false, false},
  };
  for (const auto& c : cases) {
    HostProbe q = host_probe_parse(c.text);
    EXPECT_EQ(q.os, c.os) << c.text;
    EXPECT_EQ(q.arch, c.arch) << c.text;
    EXPECT_EQ(q.git_path, c.git) << c.text;
    EXPECT_EQ(q.codex_authed, c.authed) << c.text;
    EXPECT_EQ(q.github_reachable, c.github) << c.text;
  }
}

TEST(HostProbeParse, TmuxFloorAndCowfsWords) {
  // The minor number compares as a whole number, not as a decimal: 3.10 is ten, above the floor,
  // though 3.1 is below it. A version without a minor ("tmux 3", "tmux 3."), a named build or a
  // number too long to take counts as not below, so an unreadable version doesn't condemn the
  // host's tmux.
  const std::vector<std::pair<std::string, bool>> floors = {
      {"tmux 3.2a", true},   {"tmux 3.0", true},     {"tmux 2.9", true},    {"1.8", true},
      {"tmux 3.3a", false},  {"tmux 3.10", false},   {"tmux 4.0", false},   {"tmux next-3.4", false},
      {"tmux master", false}, {"tmux 3", false},     {"", false},           {"tmux99999999999.1", false},
      {"  tmux   3.1  ", true}, {"tmux 3.", false},
  };
  for (const auto& [v, below] : floors) EXPECT_EQ(tmux_version_below_floor(v), below) << v;
  // The parser sets the flag itself from the version line.
  EXPECT_TRUE(host_probe_parse("QUORRIN_PROBE_TMUX_VERSION=tmux 3.2a\n").tmux_below_floor);

  // A word of 32 characters passes and one of 33 does not; a slash is allowed, a blank or shell
  // characters are not. An empty value doesn't end the search, so the later " xfs " is found and
  // trimmed, and COWFSX must not match as a longer name.
  const std::vector<std::pair<std::string, std::string>> cowfs = {
      {"QUORRIN_PROBE_COWFS=ext2/ext3\n", "ext2/ext3"},
      {"QUORRIN_PROBE_COWFS=has blank\n", "unknown"},
      {"QUORRIN_PROBE_COWFS=" + std::string(33, 'a') + "\n", "unknown"},
      {"QUORRIN_PROBE_COWFS=" + std::string(32, 'a') + "\n", std::string(32, 'a')},
      {"QUORRIN_PROBE_COWFS=\nQUORRIN_PROBE_COWFS= xfs \n", "xfs"},
      {"QUORRIN_PROBE_COWFSX=zfs\nQUORRIN_PROBE_COWFS=$(x)\n", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [text, want] : cowfs) EXPECT_EQ(host_probe_cowfs(text), want) << text;
}

TEST(HostProbeApply, RecordTakesTheFindingsAndKeepsCodexSignedIn) {
  vuvudazid::Host h;
  h.id = "h1";
  h.remote_base_root = "/old/.quorrin";
  h.os = "Old";
  // The same path the first probe finds, so Muse must not be reported as changed, while Codex,
  // going from no path to one, must.
  h.remote_muse_path = "/home/dev/.local/bin/muse";
  h.codex_authed = false;

  HostProbe p;
  p.reachable = true;
  p.home = "/home/dev";
  p.os = "Linux";
  p.muse_path = "/home/dev/.local/bin/muse";
  p.codex_path = "/usr/bin/codex";
  p.codex_authed = true;
  p.claude_path = "/home/dev/.npm-global/bin/claude";
  EXPECT_EQ(host_record_apply_probe(h, p), (ProbeChanges{false, true}));
  EXPECT_EQ(h.remote_claude_path, std::nullopt) << "the provisioning records where Claude Code is";
  // Derived from the probe's home: "/home/dev" plus ".quorrin" replaces the old root.
  EXPECT_EQ(h.remote_base_root, std::filesystem::path("/home/dev/.quorrin"));
  EXPECT_EQ(h.os, O("Linux"));
  EXPECT_EQ(h.arch, std::nullopt);
  EXPECT_TRUE(h.codex_authed);

  // A later look without a home, Codex signed out and Muse gone.
  HostProbe later;
  later.reachable = true;
  later.codex_path = "/usr/bin/codex";
  later.claude_path = "/home/dev/.npm-global/bin/claude";
  // Losing a path is a change too: Muse goes from a path to none, while Codex keeps its path and
  // reports false.
  EXPECT_EQ(host_record_apply_probe(h, later), (ProbeChanges{true, false}));
  // Without a home there is nothing to derive a root from, so the recorded one stays.
  EXPECT_EQ(h.remote_base_root, std::filesystem::path("/home/dev/.quorrin"));
  EXPECT_EQ(h.remote_muse_path, std::nullopt);
  EXPECT_TRUE(h.codex_authed) << "a probe never signs Codex out";

  EXPECT_EQ(host_path_display(O("/home/dev/.local/bin/muse"), O("/home/dev")), "~/.local/bin/muse");
  EXPECT_EQ(host_path_display(O("/opt/muse"), O("/home/dev")), "/opt/muse");
  EXPECT_EQ(host_path_display(O("/home/dev/m"), std::nullopt), "/home/dev/m");
  // An empty home is a prefix of every path; shortened by it, this one would wrongly show under
  // "~".
  EXPECT_EQ(host_path_display(O("/home/dev/m"), O("")), "/home/dev/m");
  EXPECT_EQ(host_path_display(std::nullopt, O("/home/dev")), "none");
}

TEST(HostProbeMarkers, WholeTrimmedLinesOnly) {
  EXPECT_TRUE(host_marker_claude_ready("x\n  QUORRIN_CLAUDE_READY=1 \r\n"));
  // A prefix test would take "=10" for "=1".
  EXPECT_FALSE(host_marker_claude_ready("QUORRIN_CLAUDE_READY=10\n"));
  // A terminal that echoes the command shows the marker inside a longer line, which must not count
  // as its answer.
  EXPECT_FALSE(host_marker_claude_ready("echo QUORRIN_CLAUDE_READY=1\n"));
  EXPECT_TRUE(host_marker_claude_authed("QUORRIN_CLAUDE_AUTHED=1"));
  EXPECT_TRUE(host_marker_muse_authed("QUORRIN_PROBE_MUSE_AUTHED=1\n"));
  EXPECT_FALSE(host_marker_codex_authed("QUORRIN_PROBE_CODEX_AUTHED=0\n"));
}

TEST(HostProbeScript, FourteenLinesAndTheForgeQuoted) {
  // The forge name can come from the environment, so it is tried with a ";" and blanks: inside
  // single quotes the shell takes it as one word and runs no second command.
  std::string s = host_probe_script("forge.example; rm -rf /");
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 14);
  EXPECT_NE(s.find("'git@forge.example; rm -rf /'"), std::string::npos) << s;
  EXPECT_TRUE(s.starts_with("echo \"QUORRIN_PROBE_HOME=$HOME\"\n"));
  // "$?" must be read right after the forge check, before another command replaces it. The status
  // travels as text and the script ends with 0, so a forge failure of 255 is not taken for the
  // host's own ssh failing.
  EXPECT_TRUE(s.ends_with("echo \"QUORRIN_PROBE_GITHUB_REACHABLE=$?\"; true\n"));
}

TEST(HostWslKey, FirstKeyLineDecides) {
  struct Case {
    std::string out;
    O key;
  };
  const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB quorrin";
  // "KEYssh-rsa" lacks the blank and is passed over, but a "KEY " line with an unaccepted type
  // ends the search: the good key after the ecdsa one is not used. Outer blanks and the carriage
  // return are trimmed.
  const std::vector<Case> cases = {
      {"KEY " + ed + "\n", ed},
      {"NOKEY\n", {}},
      {"KEYssh-rsa x\nKEY " + ed + "\n", ed},
      {"KEY ecdsa-sha2-nistp256 AAAA c\nKEY " + ed + "\n", {}},
      {"noise\r\nKEY   ssh-rsa AAAAB3 me@pc  \r\n", "ssh-rsa AAAAB3 me@pc"},
      {"KEY \n", {}},
      {"KEY ssh\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    DistroKey k = host_wsl_key_read(c.out);
    EXPECT_EQ(k.public_key, c.key) << c.out;
    // Presence and key must agree, so a refused key reads as no key.
    EXPECT_EQ(k.present, c.key.has_value()) << c.out;
  }
  // Builds the message as UTF-16LE, the way wsl.exe prints its own errors: a zero byte follows
  // each letter, so a plain search for the words would miss it.
  std::string utf16;
  for (char c : std::string("There is no distribution with the supplied name")) {
    utf16 += c;
    utf16 += '\0';
  }
  EXPECT_EQ(host_wsl_failure_word(utf16), "distroMissing");
  EXPECT_EQ(host_wsl_failure_word("wslMissing"), "distroMissing");
  // A timeout says nothing about a missing distribution, so it gets the other word.
  EXPECT_EQ(host_wsl_failure_word("remote shell timed out after 600s"), "distroBroken");
  // Without the flag the script may look for a key but not create one; with it, creation stands
  // behind a test that no such file exists, which keeps a key already there.
  EXPECT_EQ(host_wsl_key_script(false).find("ssh-keygen"), std::string::npos);
  EXPECT_NE(host_wsl_key_script(true).find("if [ ! -e \"$HOME/.ssh/id_ed25519\" ]"), std::string::npos);
}

}  // namespace
}  // namespace quorrin::transport
