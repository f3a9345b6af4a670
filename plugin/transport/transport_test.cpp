/*
 * Checks the command builders mostly by comparing whole word lists, so a changed order, a lost
 * quote or an extra word fails. A few tests go further and run real things: the socket folder
 * script in bash, a folder made under a temporary home, and children that must stop by themselves
 * or be ended. The spawn gate is tested both as the process-wide gate and as a local one with its
 * own probe. Tests that change shared state, such as the environment or the process-wide gate, put
 * it back before they end.
 */
#include "plugin/transport/transport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>
#include <string>

#include "base/testing/log_capture.h"
#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"
#include "kit/spawn_gate.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/terminal.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/wsl_path/wsl_path.h"

namespace quorrin::transport {

namespace {

using V = std::vector<std::string>;

// Every text gets the quotes, even one that needs none, and only a single quote changes the text
// inside them. The loop covers characters a shell would act on if the quoting let them through.
TEST(transport_builders, ShellQuoteWrapsEveryText) {
  EXPECT_EQ(transport_shell_quote(""), "''");
  EXPECT_EQ(transport_shell_quote("a'b"), "'a'\\''b'");
  for (std::string s : {"$HOME", "a;b", "line\nbreak", "a b", "`x`", "\"q\""})
    EXPECT_EQ(transport_shell_quote(s), "'" + s + "'") << s;
}

// The words "a b" and "$x;y" come out unquoted on purpose: "-e" starts the program without a
// shell, so added quotes would reach it as part of its arguments.
TEST(transport_builders, WslArgsAndCommand) {
  EXPECT_EQ(transport_wsl_args("Quorrin", std::nullopt, {"tmux", "ls"}), (V{"-d", "Quorrin", "--cd", "~", "-e", "tmux", "ls"}));
  EXPECT_EQ(transport_wsl_args("Quorrin", "root", {"id"}), (V{"-d", "Quorrin", "-u", "root", "--cd", "~", "-e", "id"}));
  auto c = transport_wsl_command("Quorrin", {"a b", "$x;y"});
  EXPECT_EQ(c.program, "wsl.exe");
  EXPECT_EQ(c.args, (V{"-d", "Quorrin", "--cd", "~", "-e", "a b", "$x;y"}));
  ASSERT_EQ(c.env.size(), 1u);
  EXPECT_EQ(c.env[0].first, "WSL_UTF8");
  EXPECT_EQ(c.env[0].second, "1");
  // The terminal form must carry the same UTF-8 setting as the plain command, since both start
  // wsl.exe.
  auto p = transport_wsl_pty_command("Quorrin", {"bash"});
  EXPECT_EQ(p.program, "wsl.exe");
  EXPECT_EQ(p.env_set, (std::vector<std::pair<std::string, std::string>>{{"WSL_UTF8", "1"}}));
}

// The second list is the first with two options added at the end, so the test also holds
// transport_ssh_options to building on the master options.
TEST(transport_builders, SshOptionWords) {
  V master{"-o", "ControlMaster=auto", "-o", "ControlPath=/h/.quorrin/ssh/box.sock", "-o", "ControlPersist=600",
           "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"};
  EXPECT_EQ(transport_ssh_master_options("/h/.quorrin/ssh/box.sock"), master);
  V all = master;
  for (const char* w : {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5"}) all.emplace_back(w);
  EXPECT_EQ(transport_ssh_options("/h/.quorrin/ssh/box.sock"), all);
}

TEST(transport_builders, ControlPathInSshOwnSyntax) {
  // ssh splits option values at white space and expands "%": such paths
  // are quoted and their "%" doubled; the final %C token stays a token.
  EXPECT_EQ(ssh_option_path("/h/.quorrin/ssh/%C"), "/h/.quorrin/ssh/%C");
  EXPECT_EQ(ssh_option_path("/home/John Smith/.quorrin/ssh/b.sock"), "\"/home/John Smith/.quorrin/ssh/b.sock\"");
  EXPECT_EQ(ssh_option_path("/h/50%/x.sock"), "/h/50%%/x.sock");
  // Two rules in one path: the double quote and the backslash each gain a backslash, the whole is
  // wrapped in double quotes, and the final token stays as it was.
  EXPECT_EQ(ssh_option_path("/h/a\"b\\c/%C"), "\"/h/a\\\"b\\\\c/%C\"");
  EXPECT_EQ(ssh_option_path("/h/r/ssh/git-%C"), "/h/r/ssh/git-%C");
  EXPECT_EQ(ssh_option_path("/h/J S/ssh/git-%C"), "\"/h/J S/ssh/git-%C\"");
  // git's ssh on both sides: one shell word for the path, whatever it holds.
  EXPECT_EQ(transport_git_ssh_options("/h/it's 5%/git-%C"),
            "-o ControlMaster=auto -o 'ControlPath=\"/h/it'\\''s 5%%/git-%C\"' -o ControlPersist=600");
}

TEST(transport_builders, RsyncRemoteShellText) {
  std::string plain = transport_rsync_rsh("/home/me/.quorrin/ssh/box.sock");
  // A path without blanks or quotes must give a text with no quotes at all, neither ssh's nor
  // rsync's.
  EXPECT_EQ(plain.find_first_of("'\""), std::string::npos);
  EXPECT_EQ(plain,
            "ssh -o ControlMaster=auto -o ControlPath=/home/me/.quorrin/ssh/box.sock -o ControlPersist=600 -o "
            "ServerAliveInterval=15 -o ServerAliveCountMax=3 -o BatchMode=yes -o ConnectTimeout=5");
  std::string spaced = transport_rsync_rsh("/home/J S/.quorrin/ssh/it's.sock");
  // The word is cut at the single quote in "it's": the part before it and the part after it stand
  // in single quotes, the quote itself in double quotes. The double quotes around the path are
  // ssh's own and are carried inside.
  EXPECT_NE(spaced.find("'ControlPath=\"/home/J S/.quorrin/ssh/it'\"'\"'s.sock\"'"), std::string::npos) << spaced;
}

TEST(transport_builders, WslOutcomeWord) {
  // Success wins over the text, so the error name in the output of a good run changes nothing.
  EXPECT_EQ(transport_wsl_outcome(0, "DISTRO_NOT_FOUND"), "ok");
  EXPECT_EQ(transport_wsl_outcome(1, "Error code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND"), "distroMissing");
  EXPECT_EQ(transport_wsl_outcome(1, "DISTRO_NOT_FOUND"), "distroMissing");
  EXPECT_EQ(transport_wsl_outcome(3, "nope"), "exit:3");
  // Codes are signed here, so a wrapped 32-bit exit code shows as a negative number.
  EXPECT_EQ(transport_wsl_outcome(-1, ""), "exit:-1");
}

// The longest path a unix socket can be bound at: what ssh needs room for
// is the control path plus its 17-byte temporary suffix.
bool bindable(const std::string& path) {
  sockaddr_un a{};
  // Strictly less, which leaves room for the closing NUL: with Linux's 108-byte field, 107 bytes
  // pass and 108 do not.
  return path.size() < sizeof(a.sun_path);
}

TEST(transport_builders, ControlPathNearTheSunPathLimit) {
  // folder + "/" + alias + ".sock": 90 bytes keep the alias form, 91 do not.
  std::string folder = "/home/me/.quorrin/ssh";
  // The folder is 21 bytes, so this makes 90 - 21 - 1 - 5 = 63 letters, the longest alias that
  // keeps its own name there.
  std::string alias90(90 - folder.size() - 1 - 5, 'a');
  std::string p90 = transport_control_path_in(folder, alias90);
  EXPECT_EQ(p90, folder + "/" + alias90 + ".sock");
  EXPECT_EQ(p90.size(), 90u);
  // 90 bytes and the 17 of the suffix make 107, exactly the most that can be bound.
  EXPECT_TRUE(bindable(p90 + ".0123456789abcdef"));
  // One letter more makes 91, so the alias form is dropped; the token fits, since 22 + 40 is 62.
  std::string p91 = transport_control_path_in(folder, alias90 + "b");
  EXPECT_EQ(p91, folder + "/%C");
  // A folder so deep that even ssh's 40-character hash does not fit: our
  // own 16-character hash of the alias.
  std::string deep = "/" + std::string(60, 'd');
  std::string alias30(30, 'b');
  std::string h = transport_control_path_in(deep, alias30);
  EXPECT_EQ(h.size(), deep.size() + 1 + 16 + 5);
  // Two aliases that differ in one letter must not share a socket, or commands for one host would
  // go over the other's connection.
  EXPECT_NE(h, transport_control_path_in(deep, alias30 + "c"));
  EXPECT_LE(h.size(), kControlPathMax);
  // Aliases that are no plain file name never reach the file system as one.
  for (std::string bad : {"../x", "a/b", "a b", "a%h", "x\ny", "$(id)", "a;b", "'q'"})
    EXPECT_EQ(transport_control_path_in(folder, bad), folder + "/%C") << bad;
}

// The folder of the app's ssh sockets, as the distribution's shell picks
// and checks it: short whatever the home, made 0700, and never used when
// it is a link, another user's, or open to others.
TEST(transport_socket_dir, ShortPrivateAndChecked) {
  namespace stdfs = std::filesystem;
  const std::string uid = std::to_string(::getuid());
  // Short enough that each base below keeps its "quorrin-<uid>/<tag>"
  // within the limit, whatever the temporary folder.
  test_support::TempDir t{"q-sd", kSocketDirMax - (std::string_view("/foreign/quorrin-/").size() + uid.size() + 12)};
  const std::string home = "/home/someone/.local/share/quorrin/sandbox/quorrin/wsl-standin/Quorrin/home/quorrin";
  // Under such a home, ".quorrin/ssh/%C" expands to ssh's 40-character hash
  // past what ssh can bind with its temporary suffix ("ControlPath too long").
  EXPECT_FALSE(bindable(home + "/.quorrin/ssh/" + std::string(40, 'c') + ".0123456789abcdef"));
  const std::string tag = host_wsl_socket_tag(home);
  ASSERT_EQ(tag.size(), 12u);
  // The tag depends on the home, which keeps two homes of one user apart inside the same runtime
  // folder.
  EXPECT_NE(tag, host_wsl_socket_tag("/home/other"));
  // Runs the real script with the two folders given and hands its output to the real reader. The
  // exit status must be 0 for refusals too: they are told in the output, not by the status.
  auto pick = [&](const std::string& runtime, const std::string& tmpdir) {
    auto r = test_support::run_program({"/bin/bash", "-c", host_wsl_socket_dir_script(tag)},
                                       {{"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", tmpdir}});
    EXPECT_EQ(r.status, 0) << r.err;
    return host_wsl_socket_dir_read(r.out);
  };
  auto mode_of = [](const stdfs::path& p) { return stdfs::status(p).permissions() & stdfs::perms::all; };
  const stdfs::path rt = t / "rt", tmp = t / "tmp";
  stdfs::create_directories(rt);
  stdfs::create_directories(tmp);
  // A folder name of 60 letters pushes the result past the length limit while the folder itself is
  // perfectly usable, so only the length can rule it out.
  const stdfs::path deep = t / std::string(60, 'd');
  stdfs::create_directories(deep);

  // Under the runtime folder, then again the same; each level 0700.
  auto a = pick(rt.string(), tmp.string());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (rt / ("quorrin-" + uid) / tag).string());
  // Both levels are looked at, because a private inner folder under an open outer one could still
  // be replaced by others.
  EXPECT_EQ(mode_of(rt / ("quorrin-" + uid)), stdfs::perms::owner_all);
  EXPECT_EQ(mode_of(*a), stdfs::perms::owner_all);
  // The second call finds the folders of the first and must accept them, and the extra slash at
  // the end must not show up in the answer.
  EXPECT_EQ(pick(rt.string() + "/", tmp.string()).value_or(""), *a);
  EXPECT_LE(a->size(), kSocketDirMax);
  // A runtime folder too deep, unset or relative: the temporary folder.
  EXPECT_EQ(pick(deep.string(), tmp.string()).value_or(""), (tmp / ("quorrin-" + uid) / tag).string());
  // An empty variable stands for an unset one here.
  EXPECT_EQ(pick("", tmp.string()).value_or(""), (tmp / ("quorrin-" + uid) / tag).string());
  EXPECT_EQ(pick("relative/run", tmp.string()).value_or(""), (tmp / ("quorrin-" + uid) / tag).string());

  // What is there and not private is refused, named, and left as it is.
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> make;
    const char* says;
  };
  // Each entry puts something unsuitable where the user's folder should be and names the words the
  // refusal must contain. The link leads to a folder that exists, so it is refused for being a
  // link and not for a missing target.
  const std::vector<Case> cases{
      {"open", [](const stdfs::path& d) { stdfs::create_directory(d); stdfs::permissions(d, stdfs::perms(0755)); }, "mode 755"},
      {"group", [](const stdfs::path& d) { stdfs::create_directory(d); stdfs::permissions(d, stdfs::perms(0770)); }, "mode 770"},
      {"link", [&](const stdfs::path& d) { stdfs::create_directory_symlink(tmp, d); }, "it is a link"},
      {"file", [](const stdfs::path& d) { std::ofstream(d) << "x"; }, "it is not a folder"},
      {"foreign", [](const stdfs::path& d) { stdfs::create_directory(d); stdfs::permissions(d, stdfs::perms(0700)); (void)::chown(d.c_str(), 4242, 4242); }, "owner 4242"},
  };
  for (const auto& c : cases) {
    // Giving a folder to another user needs root. Without it the chown would fail unnoticed and
    // the folder would be accepted, so the case is skipped.
    if (std::string_view(c.name) == "foreign" && ::getuid() != 0) continue;
    const stdfs::path base = t / c.name;
    stdfs::create_directories(base);
    const stdfs::path d = base / ("quorrin-" + uid);
    c.make(d);
    // A usable temporary folder is offered as well, and the answer must still be a refusal:
    // falling back is for a runtime folder that cannot serve, not for one where something
    // suspicious lies.
    auto r = pick(base.string(), tmp.string());
    ASSERT_FALSE(r) << c.name << ": " << *r;
    EXPECT_NE(r.error().find("the folder " + d.string() + " for the app's ssh sockets is not this user's private folder"),
              std::string::npos) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.name << ": " << r.error();
    // The script must stop before it makes anything inside the folder it refuses.
    EXPECT_FALSE(stdfs::exists(d / tag)) << c.name;
  }
  // The home's own folder inside is checked as well.
  const stdfs::path inner = t / "inner";
  stdfs::create_directories(inner / ("quorrin-" + uid) / tag);
  // The outer folder has to be private first, or the check would stop there and never reach the
  // inner one, whose mode 0711 is the point of this case.
  stdfs::permissions(inner / ("quorrin-" + uid), stdfs::perms(0700));
  stdfs::permissions(inner / ("quorrin-" + uid) / tag, stdfs::perms(0711));
  auto in = pick(inner.string(), tmp.string());
  ASSERT_FALSE(in);
  EXPECT_NE(in.error().find((inner / ("quorrin-" + uid) / tag).string() + " for the app's"), std::string::npos) << in.error();
  // An answer the reader cannot use is never taken for a folder.
  EXPECT_FALSE(host_wsl_socket_dir_read(""));
  EXPECT_FALSE(host_wsl_socket_dir_read("QUORRIN_SOCKDIR=relative\n"));
  EXPECT_FALSE(host_wsl_socket_dir_read("QUORRIN_SOCKDIR=/" + std::string(kSocketDirMax, 'x') + "\n"));
}

TEST(transport_builders, WindowsControlDirCreatesTheFolder) {
  test_support::TempDir home;
  auto p = transport_control_dir_windows(home.path(), "box");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(*p, home.path() / ".quorrin" / "ssh" / "box.sock");
  // The call creates the folder as well as naming the path, since ssh needs it there when it binds
  // the socket.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".quorrin" / "ssh"));
  // The path is short enough to pass the length check, and /proc takes no new folders even from
  // root, so the error must come from the creating step.
  auto bad = transport_control_dir_windows("/proc/self/nope", "box");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("create ControlMaster socket dir /proc/self/nope/.quorrin/ssh")) << bad.error();
}

TEST(transport_builders, RemoveStaleSocket) {
  test_support::TempDir d;
  // A missing file is a success: the aim is that nothing is left at the path.
  EXPECT_TRUE(transport_remove_stale_socket(d / "missing.sock").has_value());
  // A folder with something inside cannot be removed by a plain remove, whoever runs the test,
  // which makes it a dependable failure.
  std::filesystem::create_directories(d / "full" / "x");
  auto r = transport_remove_stale_socket(d / "full");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("remove stale tillerd socket ")) << r.error();
}

TEST(transport_builders, SshCommandsQuoteEveryRemoteWord) {
  HostTransport ssh = Ssh{"box", "/h/.quorrin/ssh/box.sock"};
  auto c = transport_ssh_command(ssh, {"printf", "%s", "a b'c"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->program, "wsl.exe");
  // Only the end of the list is compared, so the ssh options before it can change without touching
  // this test. Every remote word is quoted, even "printf", because the remote shell splits the
  // line again.
  V tail(c->args.end() - 5, c->args.end());
  EXPECT_EQ(tail, (V{"box", "--", "'printf'", "'%s'", "'a b'\\''c'"}));
  // The first five words are those of wsl.exe ("-d", the name, "--cd", "~", "-e"), so the program
  // it runs stands at index 5.
  EXPECT_EQ(c->args[5], "ssh");
  auto e = transport_ssh_exec_command(ssh);
  V etail(e->args.end() - 4, e->args.end());
  // With "-s" bash reads its script from standard input, so nothing of the script stands on the
  // command line or needs quoting.
  EXPECT_EQ(etail, (V{"box", "--", "bash", "-s"}));
  EXPECT_EQ(transport_ssh_exec_command(Wsl{"Quorrin"})->args, (V{"-d", "Quorrin", "--cd", "~", "-e", "bash", "-s"}));
  // The local side has no ssh command, and both builders answer with a failure instead of an
  // unwrapped command.
  EXPECT_FALSE(transport_ssh_command(Local{}, {"x"}));
  EXPECT_FALSE(transport_ssh_exec_command(Local{}));
}

TEST(transport_builders, TmuxCommands) {
  // This machine's socket folder in a folder of the test's own, not the
  // runtime folder's fallback in the machine's /tmp.
  test_support::TempDir tmux_tmp{"q-tmux"};
  const char* was = std::getenv("TMUX_TMPDIR");
  // The value is copied before setenv runs, because the pointer from getenv may not survive the
  // change.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TMUX_TMPDIR", tmux_tmp.path().c_str(), 1);
  // Restoring in a destructor also covers an ASSERT that leaves the test early. An unset variable
  // is unset again, not set to empty text. It refers to the saved copy, which is declared earlier
  // and so outlives it.
  struct Restore {
    const std::optional<std::string>& saved;
    ~Restore() { saved ? (void)::setenv("TMUX_TMPDIR", saved->c_str(), 1) : (void)::unsetenv("TMUX_TMPDIR"); }
  } restore{saved};
  // The words hold a blank, ";", "$" and a tmux format, so quoting added or lost on any transport
  // shows at once.
  V words{"-L", "quorrin", "new-session", "-s", "a b;$x", "#{pane_id}"};
  auto l = transport_tmux_command(Local{}, words);
  EXPECT_EQ(l.program, "tmux");
  // This machine's server is addressed by its socket in this user's own
  // folder, not by a name tmux resolves in the shared temporary folder.
  auto dir = transport_tmux_local_socket_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmux_tmp / ("tmux-" + std::to_string(::geteuid())));
  EXPECT_EQ(l.args, (V{"-S", (*dir / "quorrin").string(), "new-session", "-s", "a b;$x", "#{pane_id}"}));
  EXPECT_EQ(l.cwd, "/");
  auto w = transport_tmux_command(Wsl{"Quorrin"}, words);
  // Skips the five words of wsl.exe. Inside the distribution the server keeps its "-L" name; only
  // this machine's own is turned into a socket path.
  V wt(w.args.begin() + 5, w.args.end());
  EXPECT_EQ(wt, (V{"tmux", "-L", "quorrin", "new-session", "-s", "a b;$x", "#{pane_id}"}));
  auto s = transport_tmux_command(Ssh{"box", "/c/box.sock"}, words);
  // Nine words: the alias, "--", "tmux" and the six given ones, each of those six in quotes.
  V st(s.args.end() - 9, s.args.end());
  EXPECT_EQ(st, (V{"box", "--", "tmux", "'-L'", "'quorrin'", "'new-session'", "'-s'", "'a b;$x'", "'#{pane_id}'"}));
}

TEST(transport_builders, TerminalCommandLines) {
  HostTransport ssh = Ssh{"box", "/tmp/s/box.sock"};
  auto a = transport_ssh_tmux_command(ssh, {"-L", "q", "-u", "attach-session", "-t", "my session"}).value();
  EXPECT_EQ(a.program, "wsl.exe");
  // The last eleven words: the end of the options, "-t" for a terminal, the alias, "--", a bare
  // "tmux" and six quoted words.
  V at(a.args.end() - 11, a.args.end());
  EXPECT_EQ(at, (V{"LogLevel=ERROR", "-t", "box", "--", "tmux", "'-L'", "'q'", "'-u'", "'attach-session'", "'-t'",
                   "'my session'"}));
  auto i = transport_interactive_command(ssh, {"bash", "-lc", "claude auth login"});
  // The first word stays bare and the rest are quoted, so "claude auth login" arrives as the
  // single script argument of "-lc".
  V it(i.args.end() - 6, i.args.end());
  EXPECT_EQ(it, (V{"-t", "box", "--", "bash", "'-lc'", "'claude auth login'"}));
  // An empty command has no program to start; it is treated as a caller's mistake and throws
  // instead of returning an error value.
  EXPECT_THROW(transport_interactive_command(ssh, {}), std::invalid_argument);
  // Without ssh in between there is no second splitting, so the words stay unquoted.
  auto wi = transport_interactive_command(Wsl{"Quorrin"}, {"bash", "-lc", "x y"});
  EXPECT_EQ(wi.args, (V{"-d", "Quorrin", "--cd", "~", "-e", "bash", "-lc", "x y"}));

  MoshServerSpec spec{"/usr/bin/mosh-server", "C.UTF-8"};
  auto m = transport_mosh_command(ssh, "Quorrin", {"tmux", "attach"}, spec);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->program, "wsl.exe");
  V mt(m->args.begin() + 5, m->args.end());
  // Inside the distribution the locale is set through "env", in front of mosh. The ssh command is
  // a single argument with its own inner quoting, and the server's path is quoted for the remote
  // shell.
  EXPECT_EQ(mt, (V{"env", "-u", "LC_ALL", "LANG=C.UTF-8", "LC_CTYPE=C.UTF-8", "mosh",
                   "--ssh=ssh -o ControlMaster=auto -o ControlPath='/tmp/s/box.sock' -o ControlPersist=600 -o "
                   "ServerAliveInterval=15 -o ServerAliveCountMax=3 -o LogLevel=ERROR",
                   "--server=env LC_ALL=C.UTF-8 '/usr/bin/mosh-server'", "box", "--", "tmux", "attach"}));
  auto mw = transport_mosh_command(ssh, std::nullopt, {"tmux", "attach"}, spec);
  EXPECT_EQ(mw->program, "mosh");
  // Without a distribution mosh is started directly: the six words from "env" to "mosh" fall away,
  // and all that follows must be the same.
  EXPECT_EQ(V(mw->args.begin(), mw->args.end()), V(mt.begin() + 6, mt.end()));
  // What "env -u LC_ALL" does inside the distribution is asked of the starter here.
  EXPECT_EQ(mw->env_remove, V{"LC_ALL"});
  EXPECT_FALSE(transport_mosh_command(Wsl{"Quorrin"}, "Quorrin", {"x"}, spec));
  auto spaced = transport_mosh_command(Ssh{"box", "/h/J S/b.sock"}, "Quorrin", {"x"}, spec);
  // Index 11 is the ssh argument: five words of wsl.exe, then six up to "mosh". The path with a
  // blank has ssh's double quotes inside the shell's single ones.
  EXPECT_NE(spaced->args[11].find("ControlPath='\"/h/J S/b.sock\"'"), std::string::npos) << spaced->args[11];
}

TEST(transport_builders, WriteFileRefusesPathsWithoutParent) {
  // The root, a bare name and a path ending in a slash lack either a folder or a file name to
  // write to. They share their error text with the bad UTF-8 below.
  for (const char* p : {"/", "name", "dir/"}) {
    auto r = transport_write_file(Wsl{"Quorrin"}, p, "x", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "remote path is not valid UTF-8") << p;
  }
  auto bad = transport_write_file(Wsl{"Quorrin"}, std::string("/tmp/\xff"), "x", false);
  EXPECT_EQ(bad.error(), "remote path is not valid UTF-8");
  // The local side is refused for its transport although the path is fine, so the text differs.
  EXPECT_EQ(transport_write_file(Local{}, "/tmp/x", "x", false).error(), "cannot probe a non-SSH transport");
}

TEST(transport_builders, DistroHelpers) {
  test_support::TempDir d;
  auto st = distro_mark_broken(d.path(), "Quorrin", "diskFull");
  EXPECT_EQ(st.state, "broken");
  EXPECT_EQ(st.reason, "diskFull");
  // The folder for the mark does not exist yet, so nothing is written, yet the returned state
  // still says "broken" and why.
  EXPECT_FALSE(std::filesystem::exists(distro_path(d.path(), "Quorrin")));
  std::filesystem::create_directories(d / "quorrin" / "wsl");
  { std::ofstream(distro_path(d.path(), "Quorrin")) << "old content that is longer"; }
  distro_mark_broken(d.path(), "Quorrin", "x");
  std::ifstream f(distro_path(d.path(), "Quorrin"));
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // The earlier text is longer than the new one, so a write that did not cut the file first would
  // leave its tail behind.
  EXPECT_EQ(all, "x\n");
}

TEST(transport_builders, WslPathMapping) {
  struct Case {
    std::string in, out;
  };
  // Drive paths get a lower-case letter and keep doubled and final slashes. Paths through the WSL
  // share lose both, and the share's server name is matched without regard to case. Linux paths
  // pass unchanged, whatever characters they hold.
  for (const Case& c : std::vector<Case>{{"C:\\Users\\me\\proj", "/mnt/c/Users/me/proj"},
                                         {"D:/data/x", "/mnt/d/data/x"},
                                         {"c:\\", "/mnt/c/"},
                                         {"C:\\a\\\\b\\", "/mnt/c/a//b/"},
                                         {"\\\\wsl$\\Quorrin\\home\\me\\", "/home/me"},
                                         {"//wsl.localhost/Quorrin/home//me", "/home/me"},
                                         {"\\\\WSL.LOCALHOST\\Quorrin", "/"},
                                         {"C:\\Users\\Zoë\\projéct", "/mnt/c/Users/Zoë/projéct"},
                                         {"C:\\a b\\$x;y\\'q'", "/mnt/c/a b/$x;y/'q'"},
                                         {"/home/me/a b/$x'q\"", "/home/me/a b/$x'q\""},
                                         {"/", "/"}}) {
    auto r = wsl_path::wsl_path_from_windows("Quorrin", c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Refused are a drive without a slash after it, relative and empty text, other servers and
  // device paths, mixed slashes at the start, and a share path without this distribution's exact
  // name: "quorrin" in lower case does not match.
  for (std::string bad : {"C:", "C:x", "x", "", "\\\\wsl$\\quorrin\\home", "\\\\server\\share\\x", "\\\\?\\C:\\x",
                          "\\/wsl$\\Quorrin", "proj\\src", "\\\\wsl$\\", "\\\\wsl$\\Other\\x"}) {
    auto r = wsl_path::wsl_path_from_windows("Quorrin", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "unmappablePath");
  }
}

}  // namespace
}  // namespace quorrin::transport

namespace quorrin::transport {
namespace {

TEST(transport_builders, SpawnGateRefusesWhileHeld) {
  test_support::LogCapture logs;
  // This is the process-wide gate, so nothing between hold and release may leave the test early; a
  // gate left held would refuse the commands of later tests.
  kit::spawn_gate_hold("sessionEnding");
  auto c = spawn_gate_check("wsl.exe");
  auto r = transport_exec_bounded(Wsl{"Quorrin"}, {"true"}, 5);
  kit::spawn_gate_release("sessionEnding");
  EXPECT_TRUE(c.program.string().starts_with("spawn-refused-session-ending"));
  EXPECT_TRUE(logs.has("INFO spawn_gate.refused program=wsl.exe reason=sessionEnding refused=1"));
  // The refused start looks like a missing program to the caller.
  EXPECT_EQ(r.error(), "wslMissing");
  // After the release the same call must give a normal command again, which shows that the refusal
  // did not stick.
  EXPECT_EQ(spawn_gate_check("wsl.exe").program, "wsl.exe");
}

// A gate with a probe of the test's own: the refusal in each state, the
// log lines at 1, 20 and 40, the count again from 1 after a release, and
// a refused command that starts nothing even with a program of the refused
// name first on PATH.
TEST(transport_builders, SpawnGateRefusesAsAValueTheStartPathChecks) {
  test_support::LogCapture logs;
  bool shutting_down = false;
  // The probe reads the variable by reference, so setting it later changes what the gate sees on
  // its next check.
  kit::SpawnGate gate([&] { return shutting_down; });
  auto allowed = spawn_gate_check(gate, "git");
  EXPECT_EQ(allowed.program, "git");
  EXPECT_EQ(allowed.refused, std::nullopt);
  EXPECT_EQ(allowed.creation_flags, platform::kCreateNoWindow);

  // The middle row has both reasons at once, and the hold must win over the system's shutdown.
  struct Row {
    bool held, shutting;
    std::string reason;
  } rows[] = {{true, false, "sessionEnding"}, {true, true, "sessionEnding"}, {false, true, "osShuttingDown"}};
  for (const auto& r : rows) {
    if (r.held) gate.hold("queryEndSession");
    shutting_down = r.shutting;
    auto c = spawn_gate_check(gate, "/usr/bin/wsl.exe");
    EXPECT_EQ(c.refused, r.reason);
    EXPECT_EQ(c.creation_flags, platform::kCreateNoWindow);
    // The length is given because the text holds a NUL, where a plain literal would end: 28
    // characters, the NUL and 7 for "wsl.exe" make 36.
    EXPECT_EQ(c.program.string(), std::string("spawn-refused-session-ending\0wsl.exe", 36));
    gate.release("endSessionCancelled");
    shutting_down = false;
  }
  // Counted since the release; osShuttingDown counts on the same count.
  EXPECT_EQ(logs.matching("spawn_gate.refused program=wsl.exe reason=sessionEnding refused=1").size(), 2u);
  EXPECT_EQ(logs.matching("spawn_gate.refused program=wsl.exe reason=osShuttingDown refused=1").size(), 1u);

  gate.hold("logoff");
  // The last row was never held, so its release leaves the count at 1. These 40 calls therefore
  // run from 2 to 41 and pass 20 and 40, which gives two lines for git and no line at 1.
  for (int i = 2; i <= 41; ++i) (void)spawn_gate_check(gate, "git");
  EXPECT_EQ(logs.matching("spawn_gate.refused program=git").size(), 2u);
  EXPECT_EQ(logs.matching("program=git reason=sessionEnding refused=20").size(), 1u);
  EXPECT_EQ(logs.matching("program=git reason=sessionEnding refused=40").size(), 1u);

  test_support::TempDir d;
  const auto marker = d.path() / "ran";
  // Scripts that would leave the marker stand under the refused text, under that text with the
  // name added, and under the real name, so a start by any of them would show.
  for (std::string name : {"spawn-refused-session-ending", "spawn-refused-session-ending-true", "true"}) {
    std::ofstream(d.path() / name) << "#!/bin/sh\ntouch " << marker.string() << "\n";
    std::filesystem::permissions(d.path() / name, std::filesystem::perms::owner_all);
  }
  // The gate is still held from the loop above, so this command comes back refused.
  platform::Command refused = spawn_gate_check(gate, "true");
  refused.env.emplace_back("PATH", d.path().string());
  auto started = platform::Child::spawn(refused, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  ASSERT_FALSE(started);
  // The refusal is reported as an invalid argument, not as a missing file, so it came from the
  // check and not from a search of PATH.
  EXPECT_EQ(started.error(), std::make_error_code(std::errc::invalid_argument));
  // The runner is tried as well as the bare start, since callers mostly go through it.
  auto run = kit::subprocess_run(refused, std::nullopt, {std::chrono::seconds(5), std::chrono::seconds(1), 4096, 4096, false, false});
  EXPECT_FALSE(run && run->exit_code == 0);
  // Even with the refusal dropped, the program text cannot start.
  refused.refused.reset();
  EXPECT_FALSE(platform::Child::spawn(refused, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null()));
  EXPECT_FALSE(std::filesystem::exists(marker));
  gate.release("sessionContinues");
}

using Clock = std::chrono::steady_clock;

// Starts a child whose standard input is a pipe and hands its write end to the returned value, so
// closing that end is what tells the child to finish.
std::pair<OwnedChild, Clock::time_point> started(std::vector<std::string> argv) {
  int p[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, its own input
  // would never end and cat would wait for ever.
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto c = platform::Child::spawn({.program = argv[0], .args = {argv.begin() + 1, argv.end()}},
                                  platform::Stdio::from_fd(p[0]), platform::Stdio::null(), platform::Stdio::null());
  ::close(p[0]);
  return {OwnedChild{std::move(*c), p[1]}, Clock::now()};
}

TEST(transport_builders, ChildStopsGracefullyOrIsEnded) {
  // cat ends when its stdin closes (the shell after it marks that it ran
  // on, which a child ended at the grace never does); sleep must be ended
  // after the grace.
  test_support::TempDir dir{"q-wait"};
  const auto marker = dir.path() / "ended";
  // The marker is written only after cat has ended, so its presence proves that the shell lived on
  // past the closed input.
  auto [cat, t0] = started({"/bin/sh", "-c", "cat; : >'" + marker.string() + "'"});
  transport_child_wait_deadline(std::move(cat));
  EXPECT_TRUE(std::filesystem::exists(marker)) << "a child that ends by itself was ended";
  auto [sleeper, t1] = started({"/bin/sleep", "60"});
  // Read before the move, since the child object is given away in the next call.
  pid_t pid = sleeper.child.pid();
  transport_child_wait_deadline(std::move(sleeper));
  auto took = Clock::now() - t1;
  // The lower bound shows that the child was given time first, the upper one that it was ended
  // long before its own 60 seconds were up.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  // Signal 0 only asks whether the process exists. A child that was ended but not waited for would
  // still answer, so a failure here shows both.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

}  // namespace
}  // namespace quorrin::transport
