#include "plugin/ssh_config/ssh_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/transport/host_wsl.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::ssh_config {
namespace {

using V = std::vector<std::string>;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Home {
  test_support::TempDir dir{"quorrin-sshcfg"};
  fs::path ssh() const { return dir.path() / ".ssh"; }
  void config(const std::string& text) const { put(ssh() / "config", text); }
  V read() const { return ssh_config_read_windows(dir.path()); }
};

TEST(transport_ssh_config, LineParse) {
  auto h = ssh_config_classify_line("  Host=web \"my box\"  db\t");
  EXPECT_EQ(h.kind, SshConfigLine::Kind::host);
  EXPECT_EQ(h.args, (V{"web", "my box", "db"}));
  EXPECT_EQ(ssh_config_classify_line("INCLUDE conf.d/*").kind, SshConfigLine::Kind::include);
  EXPECT_EQ(ssh_config_classify_line("# Host x").kind, SshConfigLine::Kind::none);
  EXPECT_EQ(ssh_config_classify_line("HostName x").kind, SshConfigLine::Kind::none);
  EXPECT_EQ(ssh_config_classify_line("").kind, SshConfigLine::Kind::none);
}

TEST(SshConfigSyntax, LinesWordsGlobsAndQuotes) {
  // Which lines add which aliases, through the one classifier.
  const std::vector<std::pair<std::string, V>> hosts = {
      {"Host a b a\nHost b c\n", {"a", "b", "c"}},
      {"Host *\nHost !bad\nHost web-?\nHost *.example\nHost !bad good\n", {"good"}},
      {"host=alpha\nHOST  beta\nHostname x\n", {"alpha", "beta"}},
      {"Host \"my host\" other\nHost a # note\nHost a#b\nHost \"\"\n", {"my host", "other", "a", "a#b"}},
      {"Host\n\n# Host c\n  \t\n= Host d\n", {}},
      // ssh splits at spaces and tabs alone: other white space stays inside
      // the word (which host_add then refuses).
      {"Host = eq\nHost=\xe3\x80\x80wide\xe3\x80\x80" "spaced\n", {"eq", "wide\xe3\x80\x80" "spaced"}},
      {"Host my\\ box\tdb  'single one'\n", {"my box", "db", "single one"}},
      {"Host 'never closed b\nHost ok\n", {"ok"}},
      {"Host !neg -opt *wild ?one plain\n", {"-opt", "plain"}},
  };
  for (const auto& [text, want] : hosts) {
    Home h;
    h.config(text);
    EXPECT_EQ(h.read(), want) << text;
  }
  // ssh's own splitting: quotes of both kinds, its four escapes, spaces and
  // tabs only.
  const std::vector<std::pair<std::string, V>> words = {
      {"a\"b c\"d", {"ab cd"}},
      {"a \"\" b", {"a", "b"}},
      {"a #rest", {"a"}},
      {"a#b c", {"a#b", "c"}},
      {"\"#in\" quotes", {"#in", "quotes"}},
      {"\"\"#x", {"#x"}},
      {"x\xc2\xa0y", {"x\xc2\xa0y"}},
      {"a\tb\t\t c", {"a", "b", "c"}},
      {"my\\ box other", {"my box", "other"}},
      {"\"in\\ quotes\"", {"in\\ quotes"}},
      {"'single quoted' b", {"single quoted", "b"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"a\\\"b a\\'b a\\\\b", {"a\"b", "a'b", "a\\b"}},
      {"a\\qb end\\", {"a\\qb", "end\\"}},
      {"\"open end", {}},
      {"ok 'open", {}},
  };
  for (const auto& [in, want] : words) EXPECT_EQ(ssh_config_split_args(in), want) << in;
  struct Glob {
    std::string pat, name;
    bool match;
  };
  for (const auto& g : std::vector<Glob>{{"a*b?", "axxbz", true}, {"a*b?", "ab", false}, {"", "", true},
                                        {"**", "", true}, {"A", "a", false}, {"?", "\xc3\xa9", true},
                                        {"*.d", "a.b.d", true}, {"*x", "*", false}, {"h?st", "host", true}})
    EXPECT_EQ(ssh_config_glob_match(g.pat, g.name), g.match) << g.pat << " " << g.name;
  using KV = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(ssh_config_parse_line("HostName=example"), (KV{{"hostname", "example"}}));
  EXPECT_EQ(ssh_config_parse_line("IdentityFile = x"), (KV{{"identityfile", "x"}}));
  EXPECT_EQ(ssh_config_parse_line("  Port"), (KV{{"port", ""}}));
  EXPECT_EQ(ssh_config_parse_line("   # only a comment"), KV{});
  EXPECT_EQ(ssh_config_parse_line(" \t "), KV{});
  EXPECT_EQ(ssh_config_quote_value("My Keys"), "\"My Keys\"");
  EXPECT_EQ(ssh_config_quote_value("a#b"), "\"a#b\"");
  EXPECT_EQ(ssh_config_quote_value(""), "\"\"");
  EXPECT_EQ(ssh_config_quote_value("id_rsa"), "id_rsa");
  EXPECT_EQ(ssh_import_normalize_newlines("a\r\nb\rc"), "a\nb\nc\n");
  EXPECT_EQ(ssh_import_normalize_newlines(""), "");
  EXPECT_EQ(ssh_import_normalize_newlines("\r\r\n"), "\n\n");
  EXPECT_EQ(ssh_import_text_from_bytes("k\xff\r\n"), "k\xef\xbf\xbd\n");
}

TEST(transport_ssh_config, AliasesInOrderWithoutPatterns) {
  Home h;
  h.config("Host web db\n  HostName x\nHost web\nHost * !bad a*b c\nhost \"sp ace\" $x;y 'q'\r\nHost ?\n");
  EXPECT_EQ(h.read(), (V{"web", "db", "c", "sp ace", "$x;y", "q"}));
}

TEST(transport_ssh_config, IncludesNestedGlobbedAndLooping) {
  Home h;
  h.config("Host main\nInclude conf.d/*.conf ~/.ssh/extra \"/nonexistent/x\"\nInclude config\n");
  put(h.ssh() / "conf.d" / "b.conf", "Host bee\nInclude ../config\n");
  put(h.ssh() / "conf.d" / "a.conf", "Host ay\n");
  put(h.ssh() / "conf.d" / "skip.txt", "Host never\n");
  put(h.ssh() / "extra", "Host extra\nInclude extra\n");
  test_support::LogCapture logs;
  EXPECT_EQ(h.read(), (V{"main", "ay", "bee", "extra"}));
  // Loops and self-includes are read once and are no truncation.
  EXPECT_FALSE(logs.has("discovery.truncated"));
}

TEST(transport_ssh_config, DepthCap) {
  Home h;
  h.config("Host d0\nInclude f1\n");
  for (int i = 1; i <= 18; ++i)
    put(h.ssh() / ("f" + std::to_string(i)), "Host d" + std::to_string(i) + "\nInclude f" + std::to_string(i + 1) + "\n");
  SshConfigWalk w;
  w.home = h.dir.path();
  ssh_config_include_walk(w, h.ssh() / "config", 0);
  EXPECT_EQ(w.files_read, 17u);
  EXPECT_EQ(w.aliases.size(), 17u);
  EXPECT_EQ(w.aliases.back(), "d16");
  EXPECT_TRUE(w.truncated);
}

TEST(transport_ssh_config, FileCap) {
  Home h;
  std::string main = "Host m\n";
  for (int i = 0; i < 140; ++i) {
    main += "Include x" + std::to_string(i) + "\n";
    put(h.ssh() / ("x" + std::to_string(i)), "Host h" + std::to_string(i) + "\n");
  }
  h.config(main);
  SshConfigWalk w;
  w.home = h.dir.path();
  ssh_config_include_walk(w, h.ssh() / "config", 0);
  EXPECT_EQ(w.files_read, 128u);
  EXPECT_EQ(w.aliases.size(), 128u);
  EXPECT_TRUE(w.truncated);
}

TEST(transport_ssh_config, ByteCap) {
  Home h;
  std::string big;
  int n = 0;
  while (big.size() < 2u << 20) big += "Host h" + std::to_string(n++) + "\n";
  h.config(big);
  test_support::LogCapture logs;
  V got = h.read();
  // Every alias whose whole line lies in the first MiB, none after.
  size_t kept = big.rfind('\n', kMaxBytes - 1) + 1;
  size_t lines = static_cast<size_t>(std::count(big.begin(), big.begin() + static_cast<long>(kept), '\n'));
  EXPECT_EQ(got.size(), lines);
  EXPECT_TRUE(logs.has("WARN discovery.truncated kind=ssh_config files=1 bytes=1048576 aliases=" + std::to_string(lines)));
}

TEST(transport_ssh_config, UnreadableAndForeignFilesAddNothing) {
  Home h;
  h.config("Host ok\nInclude bin dir\n");
  put(h.ssh() / "bin", "Host \xff\xfe\n");
  fs::create_directories(h.ssh() / "dir");
  EXPECT_EQ(h.read(), V{"ok"});
  Home none;
  EXPECT_TRUE(none.read().empty());
}

TEST(transport_ssh_config, IncludeFolderOverItsCap) {
  Home h;
  h.config("Host a\nInclude many/*\n");
  for (size_t i = 0; i <= kIncludeDirMaxEntries; ++i) put(h.ssh() / "many" / std::to_string(i), "Host z\n");
  SshConfigWalk w;
  w.home = h.dir.path();
  ssh_config_include_walk(w, h.ssh() / "config", 0);
  EXPECT_EQ(w.aliases, V{"a"});
  EXPECT_TRUE(w.truncated);
}

TEST(transport_ssh_config, BoundedDirList) {
  test_support::TempDir d;
  for (const char* n : {"e", "c", "a", "d", "b"}) put(d / n, "");
  DirBudget b{.remaining = 2};
  auto l = bounded_dir_list(d.path(), b);
  EXPECT_EQ(l.size(), 2u);
  EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(b.visited, 2u);
  DirBudget big{.remaining = 100};
  EXPECT_EQ(bounded_dir_list(d.path(), big).front(), d / "a");
  EXPECT_TRUE(bounded_dir_list(d / "missing", big).empty());
}

TEST(transport_ssh_config, InsideTheDistributionOnlyItsOwnFile) {
  test_support::WslSandbox wsl;
  transport::host_wsl_forget_all();
  put(wsl.home() / ".ssh" / "config", "Host one \"t w o\"\nInclude other\nHost *\n");
  put(wsl.home() / ".ssh" / "other", "Host never\n");
  EXPECT_EQ(ssh_config_read(), (V{"one", "t w o"}));
  test_support::LogCapture logs;
  EXPECT_TRUE(ssh_config_read_wsl("NoSuchDistro").empty());
  EXPECT_TRUE(logs.has("WARN ssh_config.read_failed outcome=distroMissing via=wsl"));
}

}  // namespace
}  // namespace quorrin::ssh_config
