// The SSH import's rules as tables: path mapping, Match criteria, the
// flattening read, key candidates, translation, the managed block, the
// known_hosts merge, the report, and the run against a source and target
// of the test's own; the distribution's writer as the shell runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agents/outside_texts.h"
#include "plugin/hosts/ssh_import.h"
#include "plugin/remote_seed/tree_copy.h"

namespace quorrin::agents::ssh_import {
namespace {

using namespace std::chrono_literals;

// A Windows SSH folder in memory: files by relative path; folders listed
// from them.
struct MemSource final : SshImportSource {
  // Keyed by relative path with forward slashes, for example "conf.d/a.conf". A folder exists only
  // as the prefix of some key, so an empty folder cannot be told from a missing one. The map's
  // order is the byte order that `list` has to give.
  std::map<std::string, std::string> files;
  // Looked up by the joined and normalized path, before `files`, so an entry here fails the read
  // whether or not the file exists.
  std::set<std::string> broken;  // reading these fails
  // Looked up by the path exactly as the caller passed it, and only in `read_config`; plain `read`
  // and `list` ignore it. The stored refusal may name something other than its key, such as "."
  // for a request of "config" when the folder itself is refused.
  std::map<std::string, Refusal> refusals;  // configuration ssh would refuse
  std::expected<ConfigFile, IoError> read_config(std::string_view rel) override {
    if (auto it = refusals.find(std::string(rel)); it != refusals.end()) return ConfigFile{it->second, std::nullopt};
    // Going through `read` gives configuration the same failures and size limit as other files. A
    // missing file comes out with neither a refusal nor bytes, as `ConfigFile` describes it.
    auto r = read(rel);
    if (!r) return std::unexpected(r.error());
    return ConfigFile{std::nullopt, std::move(*r)};
  }
  std::expected<std::optional<std::string>, IoError> read(std::string_view rel) override {
    // "/w" is a made-up root that is never opened. Joining and then stripping it applies the
    // shared path rule and yields the key for `files`.
    auto ok = remote_seed::relative_name_join("/w", rel);
    if (!ok) return std::unexpected(IoError{"InvalidInput", "bad path"});
    std::string key = ok->lexically_relative("/w").generic_string();
    if (broken.contains(key)) return std::unexpected(IoError{"PermissionDenied", "denied"});
    auto it = files.find(key);
    if (it == files.end()) return std::optional<std::string>();
    // Strictly greater, so a file of exactly kFileCap bytes is still returned and one byte more is
    // an error.
    if (it->second.size() > kFileCap) return std::unexpected(IoError{"InvalidData", "too large"});
    return std::optional<std::string>(it->second);
  }
  std::expected<std::vector<std::string>, IoError> list(std::string_view rel) override {
    // The search for a further slash starts behind the prefix, so only direct children are listed:
    // for "conf.d", the key "conf.d/a.conf" gives "a.conf" while "conf.d/x/y" is passed over. An
    // empty `rel` lists the names without any slash.
    std::string prefix = rel.empty() ? "" : std::string(rel) + "/";
    std::vector<std::string> out;
    for (const auto& [k, v] : files)
      if (k.starts_with(prefix) && k.find('/', prefix.size()) == std::string::npos) out.push_back(k.substr(prefix.size()));
    return out;
  }
};

struct MemTarget final : SshImportTarget {
  // What `inspect` answers. `put` does not update it, so a test whose next run should see the last
  // write has to copy the files over itself.
  DistroState state;
  // One entry per call of `put`, not per file, so its size shows that a run wrote once or not at
  // all.
  std::vector<std::vector<SshImportFile>> puts;
  // Lets a test prove that a run with nothing to copy never even read the distribution.
  int inspects = 0;
  // The requested names are ignored and the whole state is returned, so a test may hold hashes for
  // names the run did not ask about.
  std::expected<DistroState, std::string> inspect(const std::vector<std::string>&) override {
    ++inspects;
    return state;
  }
  std::expected<void, std::string> put(const std::vector<SshImportFile>& files) override {
    puts.push_back(files);
    return {};
  }
};

TEST(SshImport, PathMapping) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"~/.ssh/a/b", "a/b"},       {"%d/.ssh/k", "k"},        {"C:/x/.Ssh/k", "k"},
      {"C:\\Users\\me\\.SSH\\conf.d\\*.conf", "conf.d/*.conf"}, {"k", "k"},
      {"/home/u/.ssh/id_rsa", "id_rsa"}, {"~/.ssh/", std::nullopt}, {"~/k", std::nullopt},
      {"a//b", std::nullopt},      {"../k", std::nullopt},    {"/", std::nullopt},
      {"D:\\other\\config", std::nullopt}, {".", std::nullopt}, {"x", "x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(include_relpath(in), want) << in;
  // The folder source refuses what the join refuses, before it looks.
  FolderSource src("/nonexistent-folder");
  // The folder does not exist, so an error here instead of "absent" shows that the path was judged
  // before the disk was touched.
  for (const char* bad : {"../x", "./x", "a/../b", "C:x", "a\\b"}) {
    EXPECT_EQ(src.read(bad).error().message, "bad path") << bad;
    EXPECT_EQ(src.read(bad).error().kind, "InvalidInput") << bad;
    EXPECT_EQ(src.list(bad).error().message, "bad path") << bad;
  }
  // The join accepts the doubled slash that `include_relpath` refuses, so this is an ordinary
  // missing file: a success holding none, not an error.
  EXPECT_EQ(*src.read("a//b"), std::nullopt);
  EXPECT_TRUE(src.list("")->empty());
}

// The Windows folder as the source reads it: plain files only, in byte
// order; the cap exactly, and one byte past it.
TEST(SshImport, TheFolderSourceReadsPlainFilesUpToTheCap) {
  test_support::TempDir dir("quorrin-winssh");
  const auto& w = dir.path();
  std::filesystem::create_directories(w / "sub");
  std::ofstream(w / "b") << "b";
  std::ofstream(w / "A") << "a";
  std::ofstream(w / "exact", std::ios::binary) << std::string(kFileCap, 'x');
  std::ofstream(w / "over", std::ios::binary) << std::string(kFileCap + 1, 'x');
  std::filesystem::create_symlink(w / "b", w / "link");
  FolderSource src(w);
  // The subfolder and the link are missing from the list, but "over" is there: the cap applies
  // when a file is read, not when it is listed. "A" comes before "b" because upper-case letters
  // have the lower byte values.
  EXPECT_EQ(*src.list(""), (std::vector<std::string>{"A", "b", "exact", "over"}));
  EXPECT_TRUE(src.list("missing")->empty());
  EXPECT_EQ(src.read("exact")->value().size(), kFileCap);
  EXPECT_EQ(src.read("over").error().kind, "InvalidData");
  EXPECT_EQ(src.read("over").error().message, "too large");
  // The link leads to the readable file "b", yet none is returned instead of that file's bytes.
  EXPECT_EQ(*src.read("link"), std::nullopt);
  EXPECT_EQ(*src.read("sub"), std::nullopt);
  EXPECT_EQ(*src.read("gone"), std::nullopt);
}

// What ssh would refuse to read configuration from, on real files: the
// folder, a folder on the way, the file; written by group or others, or
// owned by another user.
TEST(SshImport, TheFolderSourceRefusesConfigurationSshWouldRefuse) {
  namespace stdfs = std::filesystem;
  // The owner cases are built around the uid running the test, and the foreign owner below
  // switches from 4242 to 4243 should that uid happen to be 4242.
  const auto me = static_cast<unsigned>(::getuid());
  // The modes carry the file type bits as a stat gives them, and those must not matter. Only the
  // write bits of group and others do, mask 0022: 0664 leaves 0020 and is refused, 0646 leaves
  // 0002 and is refused, 0644 and 0755 leave 0.
  EXPECT_EQ(ownership_refusal(me, 0100644), std::nullopt);
  EXPECT_EQ(ownership_refusal(0, 0100644), std::nullopt) << "root's own";
  EXPECT_EQ(ownership_refusal(me == 4242 ? 4243 : 4242, 0100600), "notYours");
  EXPECT_EQ(ownership_refusal(me, 0100664), "othersCanWrite");
  EXPECT_EQ(ownership_refusal(me, 0100646), "othersCanWrite");
  EXPECT_EQ(ownership_refusal(me, 0040755), std::nullopt);
  // `folder` is the mode of the SSH folder, `sub` that of conf.d, and `file` is given to both
  // configuration files. `rel` is what gets read, and the name inside `want` tells which step of
  // the walk refused.
  struct Case {
    const char* what;
    unsigned folder, sub, file;
    std::string rel;
    std::optional<Refusal> want;
  };
  // The walk goes from the SSH folder over the folders on the way to the file and stops at the
  // first refusal. With folder 0770 and file 0666 both are writable by others, and the answer
  // names ".", not "config". A missing file is no refusal, whatever mode its neighbours have.
  const Case cases[] = {
      {"sound", 0700, 0700, 0644, "config", std::nullopt},
      {"sound, read-only", 0755, 0755, 0400, "conf.d/a.conf", std::nullopt},
      {"others write the file", 0700, 0700, 0666, "config", Refusal{"config", "othersCanWrite"}},
      {"the group writes the file", 0700, 0700, 0620, "config", Refusal{"config", "othersCanWrite"}},
      {"others write an included file", 0700, 0700, 0646, "conf.d/a.conf", Refusal{"conf.d/a.conf", "othersCanWrite"}},
      {"others write the folder", 0777, 0700, 0600, "config", Refusal{".", "othersCanWrite"}},
      {"others write the folder on the way", 0700, 0777, 0600, "conf.d/a.conf", Refusal{"conf.d", "othersCanWrite"}},
      {"the folder is checked before the file", 0770, 0700, 0666, "config", Refusal{".", "othersCanWrite"}},
      {"no such file", 0700, 0700, 0666, "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("quorrin-winssh");
    const auto w = dir.path() / "ssh";
    stdfs::create_directories(w / "conf.d");
    for (const char* f : {"config", "conf.d/a.conf"}) {
      std::ofstream(w / f) << "Host x\n";
      // Set explicitly because the umask would strip the group and other write bits from a newly
      // created file, and the refusal cases depend on exactly those bits.
      stdfs::permissions(w / f, stdfs::perms(c.file));
    }
    stdfs::permissions(w / "conf.d", stdfs::perms(c.sub));
    stdfs::permissions(w, stdfs::perms(c.folder));
    FolderSource src(w);
    auto read = src.read_config(c.rel);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->refused, c.want);
    EXPECT_EQ(read->bytes.has_value(), !c.want && c.rel != "missing") << "judged and read from one open";
    stdfs::permissions(w, stdfs::perms(0700));
    stdfs::permissions(w / "conf.d", stdfs::perms(0700));
  }
  // A link is no file to refuse: the read takes it as absent.
  test_support::TempDir dir("quorrin-winssh");
  std::ofstream(dir.path() / "elsewhere") << "Host x\n";
  // The file behind the link is writable by everyone, so following the link would show up as a
  // refusal or as bytes; the expected answer has neither.
  stdfs::permissions(dir.path() / "elsewhere", stdfs::perms(0666));
  stdfs::create_symlink(dir.path() / "elsewhere", dir.path() / "config");
  // The folder must pass its own check, or the answer would be a refusal of "." and say nothing
  // about the link.
  stdfs::permissions(dir.path(), stdfs::perms(0700));
  FolderSource src(dir.path());
  auto read = src.read_config("config");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->refused, std::nullopt);
  EXPECT_EQ(read->bytes, std::nullopt);
  EXPECT_EQ(*src.read("config"), std::nullopt);
}

// A config ssh would refuse is left out whole; an included one where its
// Include stood, the rest read on; each is named once in the report.
TEST(SshImport, RefusedConfigurationIsLeftOutAndReported) {
  test_support::LogCapture logs;
  MemSource src;
  // "bad.conf" is named twice in one Include to show that a refusal is recorded and commented
  // once. The comment stands where the file's lines would have gone, before those of good.conf.
  src.files = {{"config", "Host a\nInclude bad.conf good.conf bad.conf\n"},
               {"bad.conf", "Host evil\n  ProxyCommand touch x\n"},
               {"good.conf", "User g\n"},
               {"known_hosts", "h ssh-ed25519 K\n"}};
  src.refusals["bad.conf"] = Refusal{"bad.conf", "othersCanWrite"};
  LeftOut left_out;
  auto lines = read_config(src, &left_out);
  const std::vector<Refusal>& refused = left_out.refused;
  ASSERT_TRUE(lines && lines->has_value());
  // good.conf opens no Host block, so "Host a" is still the current one after the Include and no
  // line returning to it is needed.
  EXPECT_EQ(**lines, (std::vector<std::string>{
                         "Host a", "# Include bad.conf good.conf bad.conf (quorrin: inlined)",
                         "# quorrin: left out, as ssh would refuse to read it: bad.conf (others can write it)",
                         "User g"}));
  EXPECT_EQ(refused, (std::vector<Refusal>{{"bad.conf", "othersCanWrite"}}));
  MemTarget t;
  auto r = apply(true, src, t, {}, "d");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->left_out.refused, refused);
  EXPECT_EQ(r->summary,
            "Copied config and known_hosts. No keys found.\nSkipped what ssh would refuse to read: bad.conf (others "
            "can write it).");
  ASSERT_EQ(t.puts.size(), 1u);
  EXPECT_EQ(t.puts[0][0].bytes.find("evil"), std::string::npos) << t.puts[0][0].bytes;
  // The config itself refused: nothing of it is read or written, and a
  // folder refused before the file says so.
  src.refusals["config"] = Refusal{".", "notYours"};
  MemTarget t2;
  auto r2 = apply(true, src, t2, {}, "d");
  ASSERT_TRUE(r2) << r2.error();
  // For the report a refused config counts as an absent one. The put then holds known_hosts alone,
  // so the distribution's config is not rewritten.
  EXPECT_TRUE(r2->config_absent);
  EXPECT_EQ(r2->left_out.refused, (std::vector<Refusal>{{".", "notYours"}}));
  EXPECT_EQ(r2->summary,
            "Copied known_hosts. No keys found.\nSkipped what ssh would refuse to read: the SSH folder (another user "
            "owns it).");
  ASSERT_EQ(t2.puts.size(), 1u);
  ASSERT_EQ(t2.puts[0].size(), 1u);
  EXPECT_EQ(t2.puts[0][0].name, "known_hosts");
  src.files.erase("known_hosts");
  MemTarget t3;
  // With known_hosts gone too, the first sentence is "Nothing was copied." and not the wording for
  // an empty folder, because something was there and was left out.
  EXPECT_EQ(apply(true, src, t3, {}, "d")->summary,
            "Nothing was copied.\nSkipped what ssh would refuse to read: the SSH folder (another user owns it).");
  EXPECT_EQ(t3.inspects, 0);
}

// Names of the folder that hold line breaks, other controls or direction
// overrides are shown escaped wherever they are named: the summary, the
// answer's list and the managed block's comment; none adds a line there.
TEST(SshImport, LeftOutNamesAreShownEscaped) {
  MemSource src;
  // The literal is split before "fnoc" because a hex escape takes every hex digit that follows,
  // and the "f" would otherwise become part of the last byte. The three bytes are U+202E, the
  // right-to-left override.
  const std::string refused = "r\x1b]0;t\x07\r\xE2\x80\xAE" "fnoc.conf";
  // The "z" sorts this name behind the "c1000" to "c1126" files, so it is the one the limit cuts
  // off. Its line breaks would put a Host block of their own into the config if the name were
  // written raw.
  const std::string past = "conf.d/z0x\nHost *\n  ProxyCommand touch pwned-nl\n#.conf";
  src.files = {{"config", "Include r*\nInclude conf.d/*\n"}, {refused, "Host evil\n"}, {past, "Host past\n"}};
  // config plus these 127 files makes exactly 128, the limit. The refused file does not count as
  // read, which is why just one file is expected past the limit.
  for (int i = 0; i < 127; ++i) src.files["conf.d/c" + std::to_string(1000 + i) + ".conf"] = "User u\n";
  src.refusals[refused] = Refusal{refused, "othersCanWrite"};
  MemTarget t;
  auto r = apply(true, src, t, {}, "d");
  ASSERT_TRUE(r) << r.error();
  const std::string refused_shown = "r\\x1b]0;t\\x07\\x0d\\u202efnoc.conf";
  const std::string past_shown = "conf.d/z0x\\x0aHost *\\x0a  ProxyCommand touch pwned-nl\\x0a#.conf";
  EXPECT_EQ(r->summary, "Copied config. No keys found.\nSkipped what ssh would refuse to read: " + refused_shown +
                            " (others can write it).\nStopped at 128 configuration files: 1 file that Include lines name "
                            "were not read (the first: " + past_shown + ").");
  EXPECT_EQ(left_out_names(r->left_out), (std::vector<std::string>{refused_shown, past_shown}));
  ASSERT_EQ(t.puts.size(), 1u);
  const std::string& cfg = t.puts[0][0].bytes;
  // The line breaks at both ends of the expected text prove that the comment with the escaped name
  // fills one whole line.
  EXPECT_NE(cfg.find("\n# quorrin: left out, as ssh would refuse to read it: " + refused_shown + " (others can write it)\n"),
            std::string::npos)
      << cfg;
  // Besides the raw bytes, this looks for the contents of the two unread files. "ProxyCommand"
  // also occurs in the name of the file past the limit: the comment for a limit gives the
  // Include's pattern and a count, not the file names.
  for (std::string_view raw : {"\x1b", "\r", "\xE2\x80\xAE", "Host evil", "Host past", "ProxyCommand"})
    EXPECT_EQ(cfg.find(raw), std::string::npos) << raw << "\n" << cfg;
}

TEST(SshImport, MatchCriteria) {
  // Host patterns are separated by spaces, those of a Match criterion by commas, so "a b" turns
  // into "a,b". An empty list becomes a quoted empty pattern, since the criterion needs an
  // argument. Patterns that are all "*" restrict nothing and give no criteria.
  EXPECT_EQ(match_criteria("host", "a b"), (std::vector<std::string>{"originalhost", "a,b"}));
  EXPECT_EQ(match_criteria("host", ""), (std::vector<std::string>{"originalhost", "\"\""}));
  EXPECT_TRUE(match_criteria("host", "* *").empty());
  EXPECT_EQ(match_criteria("match", "!all host x exec \"a b\" final user=me"),
            (std::vector<std::string>{"host", "x", "exec", "\"a b\"", "final", "user=me"}));
}

TEST(SshImport, FlatteningReadInlinesIncludesInTheirBlock) {
  struct Case {
    std::map<std::string, std::string> files;
    std::vector<std::string> lines;
  };
  // A Host inside an Include applies only where the enclosing block does, so "Host c" within "Host
  // a b" becomes a Match that requires both. Under "Host *" there is nothing to add and it stays
  // as it is. If the included file opened a block, the enclosing header is repeated afterwards, or
  // "Host *" when there was none, so the lines that follow do not land in the included block. A
  // config that includes itself counts as already read: it adds no lines and no "matched no file"
  // comment.
  const std::vector<Case> cases = {
      {{{"config", "Host a\n  User x\n\n# c\n"}}, {"Host a", "  User x", "", "# c"}},
      {{{"config", "Include work.conf\n"}, {"work.conf", "Host w\n  User u\n"}},
       {"# Include work.conf (quorrin: inlined)", "Host w", "  User u", "# quorrin: back to the block the Include sat in",
        "Host *"}},
      {{{"config", "Host a b\nInclude x\n"}, {"x", "Host c\n"}},
       {"Host a b", "# Include x (quorrin: inlined)", "# Host c (quorrin: scoped to the enclosing block)",
        "Match originalhost a,b originalhost c", "# quorrin: back to the block the Include sat in", "Host a b"}},
      {{{"config", "Host *\nInclude x\nInclude y\n"}, {"x", "Host c\n"}, {"y", "User z\n"}},
       {"Host *", "# Include x (quorrin: inlined)", "Host c", "# quorrin: back to the block the Include sat in",
        "Host *", "# Include y (quorrin: inlined)", "User z"}},
      {{{"config", "Include C:\\Users\\me\\.SSH\\conf.d\\*.conf ~/.ssh/*/config D:\\other\\config\n"},
        {"conf.d/b.conf", "User b\n"}, {"conf.d/a.conf", "User a\n"}, {"conf.d/a.txt", "User t\n"}},
       {"# Include C:\\Users\\me\\.SSH\\conf.d\\*.conf ~/.ssh/*/config D:\\other\\config (quorrin: inlined)", "User a",
        "User b", "# quorrin: Include ~/.ssh/*/config matched no file", "# quorrin: Include D:\\other\\config matched no file"}},
      {{{"config", "Include id_*\n"}, {"id_rsa", "PRIVATE\n"}, {"id_rsa.pub", "ssh-rsa x\n"}},
       {"# Include id_* (quorrin: inlined)", "ssh-rsa x"}},
      {{{"config", "Include id_*\n"}, {"id_rsa", "PRIVATE\n"}},
       {"# Include id_* (quorrin: inlined)", "# quorrin: Include id_* matched no file"}},
      {{{"config", "Include config\nUser me\n"}}, {"# Include config (quorrin: inlined)", "User me"}},
  };
  for (const auto& c : cases) {
    MemSource src;
    src.files = c.files;
    auto lines = read_config(src);
    ASSERT_TRUE(lines) << lines.error();
    ASSERT_TRUE(lines->has_value());
    EXPECT_EQ(**lines, c.lines) << c.files.at("config");
  }
  // A chain of 18 files: the 18th is not read.
  MemSource chain;
  // The config is at depth 0 and f16 at depth 16, the last one allowed. f17 would be the 18th
  // file, so its User line must be missing, and the comment about it comes from the Include line
  // in f16.
  chain.files["config"] = "Include f1\n";
  for (int i = 1; i <= 17; ++i)
    chain.files["f" + std::to_string(i)] = "User u" + std::to_string(i) + "\nInclude f" + std::to_string(i + 1) + "\n";
  auto lines = read_config(chain);
  ASSERT_TRUE(lines && lines->has_value());
  auto has = [&](const std::string& l) { return std::ranges::find(**lines, l) != (*lines)->end(); };
  EXPECT_TRUE(has("User u16"));
  EXPECT_FALSE(has("User u17"));
  // Where it stopped is said in place.
  EXPECT_TRUE(has("# quorrin: Include f17: 1 file left out, nested more than 16 Includes deep"));
  // Past 128 files read: the rest of the Include's files are left out,
  // said where the Include stood, and the lines after it are read on.
  MemSource many;
  // The config itself is the first of the 128 files, which leaves 127 for the Include: h0 to h126.
  // Of the 130 files the last three, 1127 to 1129, are left out.
  many.files["config"] = "Include conf.d/*.conf\nHost after\n";
  // Starting at 1000 gives every name four digits, so byte order equals number order; with plain
  // numbers "10" would be read before "2".
  for (int i = 0; i < 130; ++i) many.files["conf.d/" + std::to_string(1000 + i) + ".conf"] = "Host h" + std::to_string(i) + "\n";
  LeftOut left_out;
  auto read = read_config(many, &left_out);
  ASSERT_TRUE(read && read->has_value());
  auto in_many = [&](const std::string& l) { return std::ranges::find(**read, l) != (*read)->end(); };
  EXPECT_TRUE(in_many("Host h126"));
  EXPECT_FALSE(in_many("Host h127"));
  EXPECT_TRUE(in_many("# quorrin: Include conf.d/*.conf: 3 files left out, past the import's limit of 128 configuration files"));
  EXPECT_EQ((*read)->back(), "Host after");
  EXPECT_EQ(left_out.past_files, (std::vector<std::string>{"conf.d/1127.conf", "conf.d/1128.conf", "conf.d/1129.conf"}));
  // No config; one that cannot be read.
  MemSource none;
  // An absent config is a success holding none. Callers must keep it apart from the error below,
  // which ends the whole run.
  EXPECT_FALSE(read_config(none)->has_value());
  test_support::LogCapture logs;
  MemSource big;
  big.files["config"] = "Include huge\n";
  // A file over the size cap is an I/O error even when only an Include names it, and it fails the
  // entire read. A refused file or one past the depth or count limit is merely left out.
  big.files["huge"] = std::string(kFileCap + 1, 'x');
  EXPECT_EQ(read_config(big).error(), "sshConfigUnreadable");
  EXPECT_TRUE(logs.has("WARN ssh_import.unreadable kind=InvalidData"));
}

TEST(SshImport, KeyCandidatesAndTranslation) {
  // The folder's listing. The last three names break the safe-name rule: 129 characters where 128
  // is the most, a leading dot, and a space.
  const std::set<std::string> names{"id_rsa", "id_rsa.pub", "id_ed25519", "work", "id_", "me@box",
                                    std::string(129, 'k'), ".hidden", "a b"};
  // Keys named by IdentityFile lines come first, in line order, then the remaining id_ names of
  // the folder in byte order without the .pub files: work, id_rsa, me@box, then id_, id_ed25519.
  // The second set holds what the lines refer to even when it is no candidate, as id_rsa.pub
  // shows.
  auto [cands, refs] = key_candidates({"Host x", "  IdentityFile ~/.ssh/work", "IdentityFile C:\\Users\\me\\.ssh\\id_rsa",
                                       "IdentityFile id_rsa.pub", "IdentityFile ~/.ssh/" + std::string(129, 'k'),
                                       "IdentityFile \"~/.ssh/a b\"", "IdentityFile ~/.ssh/.hidden",
                                       "IdentityFile ~/.ssh/me@box"},
                                      names);
  EXPECT_EQ(cands, (std::vector<std::string>{"work", "id_rsa", "me@box", "id_", "id_ed25519"}));
  EXPECT_TRUE(refs.contains("id_rsa.pub"));
  EXPECT_TRUE(refs.contains("work"));
  // Maps the Windows name to the name in the distribution. id_rsa is in the folder but has no
  // entry, which marks it as not copied, so its line is commented out. "other" is not in the
  // folder at all and its line passes unchanged.
  const std::map<std::string, std::string> targets{{"id_ed25519", "id_ed25519-windows"}, {"work", "work"}};
  auto [out, programs] = translate_config(
      {"IdentityFile C:\\Users\\me\\.ssh\\id_ed25519", "  IdentityFile ~/.ssh/work extra", "  IdentityFile C:\\keys\\work.pem",
       "IdentityFile ~/.ssh/id_rsa", "IdentityFile ~/.ssh/other", "ProxyCommand C:\\Windows\\System32\\OpenSSH\\ssh.EXE -W %h:%p jump",
       "ProxyCommand ssh -W %h:%p jump", "# IdentityFile C:\\x"},
      names, targets);
  // The rewritten IdentityFile line keeps its indentation but drops the words after the path. The
  // ProxyCommand line is only counted, not changed: the .EXE path makes the count 1, plain "ssh"
  // adds nothing.
  EXPECT_EQ(out, (std::vector<std::string>{"IdentityFile ~/.ssh/id_ed25519-windows", "  IdentityFile ~/.ssh/work",
                                           "  # IdentityFile C:\\keys\\work.pem (quorrin: Windows path)",
                                           "# IdentityFile ~/.ssh/id_rsa (quorrin: key not copied)",
                                           "IdentityFile ~/.ssh/other",
                                           "ProxyCommand C:\\Windows\\System32\\OpenSSH\\ssh.EXE -W %h:%p jump",
                                           "ProxyCommand ssh -W %h:%p jump", "# IdentityFile C:\\x"}));
  EXPECT_EQ(programs, 1u);
}

TEST(SshImport, ManagedBlockAndKnownHosts) {
  // The "Host *" behind the opening marker ends whatever block the user's own text left open.
  // Without it, leading Windows lines such as ServerAliveInterval would apply only to that last
  // host.
  const std::string block = "# quorrin: imported from Windows 2024-06-02\nHost *\nServerAliveInterval 30\n# quorrin: end of import from Windows\n";
  EXPECT_EQ(config_block(std::nullopt, "ServerAliveInterval 30", "2024-06-02"), block);
  // The old block is cut out from marker to marker before the new one is appended, and the blank
  // line between is reused, so repeated imports do not grow the file. A body with or without its
  // final line break gives the same block.
  EXPECT_EQ(config_block("Host a\n  User x\n\n# quorrin: imported from Windows 2024-05-01\nHost *\nIdentityFile ~/.ssh/id_rsa\n"
                         "# quorrin: end of import from Windows\n",
                         "ServerAliveInterval 30\n", "2024-06-02"),
            "Host a\n  User x\n\n" + block);
  // The opening marker is recognized when indented, and a second one inside an open block is part
  // of that block; the cut ends at the closing marker. "mine" stood behind the block and is kept,
  // but ends up before the new one.
  EXPECT_EQ(config_block("  # quorrin: imported from Windows 1\nold\n# quorrin: imported from Windows 2\nstill\n"
                         "# quorrin: end of import from Windows\nmine\n",
                         "\n\n", "d"),
            "mine\n\n# quorrin: imported from Windows d\nHost *\n# quorrin: end of import from Windows\n");
  // Without a closing marker the block runs to the end of the text, so "unclosed" is dropped with
  // it.
  EXPECT_EQ(config_block("Host a\n# quorrin: imported from Windows x\nunclosed\n", "b", "d"),
            "Host a\n\n# quorrin: imported from Windows d\nHost *\nb\n# quorrin: end of import from Windows\n");
  // Windows lines are compared without their carriage return, so the first is recognized as
  // present already; blank lines are dropped.
  EXPECT_EQ(merge_known_hosts("a ssh-ed25519 AAA\n", "a ssh-ed25519 AAA\r\nb ssh-rsa BBB\r\n\r\n"),
            "a ssh-ed25519 AAA\nb ssh-rsa BBB\n");
  // Duplicates the distribution already has stay as they are, while a line repeated on the Windows
  // side is added once.
  EXPECT_EQ(merge_known_hosts("x\nx\n", "y\ny\n"), "x\nx\ny\n");
  EXPECT_EQ(merge_known_hosts(std::nullopt, ""), "\n");
}

TEST(SshImport, ReportSummaries) {
  using C = std::vector<std::pair<std::string, std::string>>;
  // `ca` and `ka` say that config and known_hosts were absent. The pairs in `copied` are Windows
  // name and written name, and the summary adds "as" only where the two differ. "No keys found."
  // needs both no copied and no skipped key: with 2 skipped the same config row says "Skipped 2
  // keys." instead.
  struct Case {
    bool ca, ka;
    C copied;
    uint32_t skipped, programs;
    std::string summary;
  } cases[] = {
      {false, false, {{"id_ed25519", "id_ed25519"}, {"id_rsa", "id_rsa-windows"}}, 1, 2,
       "Copied config, known_hosts and 2 keys (id_ed25519, id_rsa as id_rsa-windows). Skipped 1 key.\n2 entries use a "
       "Windows program (ProxyCommand) and may not work from Linux"},
      {false, true, {}, 0, 0, "Copied config. No keys found."},
      {false, true, {}, 2, 0, "Copied config. Skipped 2 keys."},
      {true, true, {{"id_ed25519", "id_ed25519"}}, 0, 0, "Copied 1 key (id_ed25519)."},
      {true, true, {}, 3, 0, "Nothing was copied. Skipped 3 keys."},
      {true, true, {}, 0, 0, "No config, known_hosts or keys to copy."},
      {false, true, {}, 0, 1,
       "Copied config. No keys found.\n1 entry uses a Windows program (ProxyCommand) and may not work from Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.ca, c.ka, c.copied, c.skipped, c.programs).summary, c.summary);
}

// Lower-case hex, the form in which `DistroState::keys` holds a hash, so tests can state which key
// the distribution already has.
std::string sha(std::string_view s) { return crypto::hex_lower(crypto::sha256(s)); }

TEST(SshImport, TheRunDecidesEveryFileAndWritesOnce) {
  // Nothing there: the distribution is neither read nor written.
  {
    MemSource src;
    MemTarget t;
    auto r = apply(true, src, t, {}, "2024-06-02");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summary, "No config, known_hosts or keys to copy.");
    EXPECT_EQ(t.inspects, 0);
    EXPECT_TRUE(t.puts.empty());
    EXPECT_EQ(apply(false, src, t, {}, "d").error(), "notWindows");
  }
  // A colliding default key without an IdentityFile line: "-windows" and
  // the extra identities; an unchosen key skipped; a name that is no
  // candidate ignored.
  MemSource src;
  src.files = {{"id_rsa", "RSA\r\n"}, {"id_ed25519", "ED\n"}, {"known_hosts", "h ssh-ed25519 K\n"}, {"id_rsa.pub", "p"}};
  MemTarget t;
  // The distribution's id_rsa is a different key, so the Windows one must move to
  // "id_rsa-windows". Its id_ed25519 has the same hash as the Windows file and keeps its name.
  t.state.keys = {{"id_rsa", sha("other")}, {"id_ed25519", sha("ED\n")}};
  // id_rsa.pub is chosen but is no candidate. It is neither written nor counted, so the summary
  // below speaks of no skipped key.
  auto r = apply(true, src, t, {{"id_rsa", true}, {"id_ed25519", true}, {"id_rsa.pub", true}}, "2024-06-02");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(t.puts.size(), 1u);
  const auto& files = t.puts[0];
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].name, "config");
  // A config is written although Windows has none, because ssh does not try a key called
  // id_rsa-windows unless told to. The first "Host *" is the block's fixed start, the second
  // belongs to the added identities, which name id_rsa as well so that both keys are offered.
  EXPECT_EQ(files[0].bytes,
            "# quorrin: imported from Windows 2024-06-02\nHost *\nHost *\n    IdentityFile ~/.ssh/id_rsa\n    IdentityFile "
            "~/.ssh/id_rsa-windows\n# quorrin: end of import from Windows\n");
  EXPECT_EQ(files[1].name, "known_hosts");
  // Keys follow config and known_hosts in the order of the candidates, not of the choices, which
  // named id_rsa first.
  EXPECT_EQ(files[2].name, "id_ed25519");
  EXPECT_EQ(files[3].name, "id_rsa-windows");
  // The carriage return of the Windows file is gone from the written key.
  EXPECT_EQ(files[3].bytes, "RSA\n");
  EXPECT_TRUE(r->config_absent) << "the report follows the Windows config, not the write";
  EXPECT_EQ(r->summary, "Copied known_hosts and 2 keys (id_ed25519, id_rsa as id_rsa-windows).");
  // A key whose "-windows" name is taken by another copied key, and one
  // whose "-windows" name is no safe name: skipped, never said copied.
  MemSource clash;
  // 3 + 123 = 126 characters is a safe name by itself, but "-windows" makes it 134, over the limit
  // of 128. The differing hash below forces that suffix.
  const std::string long_name = "id_" + std::string(123, 'a');
  clash.files = {{"id_rsa", "A"}, {"id_rsa-windows", "B"}, {long_name, "C"}};
  MemTarget t2;
  t2.state.keys = {{"id_rsa", sha("X")}, {long_name, sha("Y")}};
  auto r2 = apply(true, clash, t2, {{"id_rsa", true}, {"id_rsa-windows", true}, {long_name, true}}, "d");
  ASSERT_TRUE(r2) << r2.error();
  // The list holds the Windows name, although the key was written as id_rsa-windows. That target
  // is then taken, so the Windows file of the same name is one of the two skipped keys.
  EXPECT_EQ(r2->keys_copied_names, (std::vector<std::string>{"id_rsa"}));
  EXPECT_EQ(r2->keys_skipped, 2u);
  for (const auto& f : t2.puts.at(0)) EXPECT_NE(f.bytes, "B") << f.name;
  // A chosen key that cannot be read fails the run before anything is written.
  MemSource broken;
  broken.files = {{"id_rsa", "A"}};
  broken.broken = {"id_rsa"};
  MemTarget t3;
  EXPECT_EQ(apply(true, broken, t3, {{"id_rsa", true}}, "d").error(), "sshConfigUnreadable");
  EXPECT_TRUE(t3.puts.empty());
}

// IdentityFile lines that name the import's own files or ssh's policy
// files, and a Windows config holding the block's end marker, through the
// scan and three runs whose target keeps what was written.
TEST(SshImport, HostileIdentityFilesAndMarkerLinesStayInsideTheirBlock) {
  MemSource src;
  // The closing marker stands in the middle, with real hosts behind it: were it copied as it is,
  // the next import would end the old block there and leave w2 and w3 outside as if they were the
  // user's own. The lines end in CRLF, so the marker must be recognized with its carriage return.
  const std::string cfg =
      "Host w1\r\n  IdentityFile ~/.ssh/config\r\n  IdentityFile ~/.ssh/known_hosts\r\n"
      "  IdentityFile ~/.ssh/authorized_keys\r\n  IdentityFile ~/.ssh/authorized_keys2\r\n  IdentityFile rc\r\n"
      "  IdentityFile ~/.ssh/environment\r\n  IdentityFile ~/.ssh/known_hosts2\r\n  IdentityFile ~/.ssh/work\r\n"
      "# quorrin: end of import from Windows\r\nHost w2\r\n  HostName two\r\n"
      "  # quorrin: imported from Windows 1999-01-01\r\nHost w3\r\n";
  src.files = {{"config", cfg},          {"known_hosts", "h ssh-ed25519 K\n"}, {"authorized_keys", "ssh-ed25519 WIN"},
               {"authorized_keys2", "A2"}, {"rc", "touch /tmp/pwned"},        {"environment", "LD_PRELOAD=x"},
               {"known_hosts2", "K2"},    {"work", "WORK KEY\n"}};
  auto scan = scan_files(true, src);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->keys, (std::vector<std::string>{"work"}));

  MemTarget t;
  t.state.config = "Host mine\n  User me\n";
  t.state.known_hosts = "mine ssh-ed25519 M\n";
  // Every name is chosen for copying, including those the scan does not offer, so the run itself
  // has to turn them down and cannot rely on what the page sent.
  std::vector<KeyChoice> all;
  for (const auto& n : {"config", "known_hosts", "authorized_keys", "authorized_keys2", "rc", "environment",
                        "known_hosts2", "work"})
    all.push_back({n, true});
  // The first round adds a block and the later two replace it. Only the last date may remain at
  // the end, and neither the user's lines nor the known hosts may multiply.
  for (int round = 0; round < 3; ++round) {
    auto r = apply(true, src, t, all, "2024-06-0" + std::to_string(round + 1));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->keys_copied_names, (std::vector<std::string>{"work"}));
    EXPECT_EQ(r->keys_skipped, 7u) << "every policy file an IdentityFile line named counts as not copied";
    EXPECT_EQ(r->summary, "Copied config, known_hosts and 1 key (work). Skipped 7 keys.");
    const auto& files = t.puts.back();
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"config", "known_hosts", "work"}));
    // The next run reads what this one wrote.
    t.state.config = files[0].bytes;
    t.state.known_hosts = files[1].bytes;
    // The matching hash tells the next round that this key is already there, so it stays "work"
    // and does not become "work-windows".
    t.state.keys = {{"work", sha("WORK KEY\n")}};
  }
  const std::string& out = *t.state.config;
  // The closing marker gets a comment sign in front and no longer reads as a marker. The opening
  // one from 1999 is left alone, since a second opening marker inside a block does not end it.
  EXPECT_EQ(out,
            "Host mine\n  User me\n\n# quorrin: imported from Windows 2024-06-03\nHost *\nHost w1\n"
            "  # IdentityFile ~/.ssh/config (quorrin: key not copied)\n"
            "  # IdentityFile ~/.ssh/known_hosts (quorrin: key not copied)\n"
            "  # IdentityFile ~/.ssh/authorized_keys (quorrin: key not copied)\n"
            "  # IdentityFile ~/.ssh/authorized_keys2 (quorrin: key not copied)\n"
            "  # IdentityFile rc (quorrin: key not copied)\n"
            "  # IdentityFile ~/.ssh/environment (quorrin: key not copied)\n"
            "  # IdentityFile ~/.ssh/known_hosts2 (quorrin: key not copied)\n"
            "  IdentityFile ~/.ssh/work\n"
            "# # quorrin: end of import from Windows (quorrin: marker line from Windows)\nHost w2\n  HostName two\n"
            "  # quorrin: imported from Windows 1999-01-01\nHost w3\n"
            "# quorrin: end of import from Windows\n");
  EXPECT_EQ(*t.state.known_hosts, "mine ssh-ed25519 M\nh ssh-ed25519 K\n");
}

TEST(SshImport, TheDistributionsScriptsAsTheShellRunsThem) {
  test_support::TempDir home("quorrin-sshimp");
  // Runs the script under a real bash with HOME pointing at the temporary folder, so the tester's
  // own ~/.ssh is not touched. Only standard output is returned and the exit status is ignored:
  // success has to be read from the text, which is what `put_confirmed` and `inspect_parse` do.
  auto run = [&](const std::string& script) {
    std::string path = (home.path() / "s.sh").string();
    std::ofstream(path) << script;
    std::string out;
    std::string cmd = "HOME='" + home.path().string() + "' bash '" + path + "'";
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  };
  // Nothing there yet: no config, no known_hosts, no keys, and no "for" line
  // when no name is safe.
  EXPECT_EQ(inspect_script({".hidden", "a b", std::string(129, 'x')}).find("for n in"), std::string::npos);
  auto st = inspect_parse(run(inspect_script({"id_rsa"})));
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(st->config);
  EXPECT_TRUE(st->keys.empty());
  // An empty put still makes the folder, 700.
  EXPECT_TRUE(put_confirmed(run(put_script({})), 0));
  EXPECT_EQ(std::filesystem::status(home.path() / ".ssh").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // A file whose base64 is 76 characters is one line; bytes of every value.
  std::string all;
  // Covers NUL, line breaks and quotes, which a shell script could not carry as plain text; the
  // hash check below shows that they survive the base64 round trip.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 57 bytes are 19 groups of three, hence 76 base64 characters without padding: exactly one full
  // line, the spot where wrapping could add an empty second one.
  const std::string s57(57, 'q');
  // Four files go in but 3 is the expected count, because "bad name" is no safe name and is left
  // out of the script.
  ASSERT_TRUE(put_confirmed(run(put_script({{"config", "Host *\n"}, {"id_x", all}, {"k57", s57}, {"bad name", "z"}})), 3));
  const std::string b57 = base64_standard(s57);
  ASSERT_EQ(b57.size(), 76u);
  EXPECT_NE(put_script({{"k57", s57}}).find("<<'QUORRIN_SSH_IMPORT_EOF'\n" + b57 + "\nQUORRIN_SSH_IMPORT_EOF\n"), std::string::npos);
  st = inspect_parse(run(inspect_script({"id_x", "k57", "absent"})));
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->config, "Host *\n");
  EXPECT_EQ(st->keys.at("id_x"), sha(all));
  // "absent" was asked for as well; a missing key has no entry in the map, not an empty hash.
  EXPECT_EQ(st->keys.size(), 2u);
  EXPECT_EQ(std::filesystem::status(home.path() / ".ssh/id_x").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".ssh/bad name"));
  // Too big a config; replies that cannot be read.
  std::ofstream(home.path() / ".ssh/config") << std::string(kFileCap + 1, 'x');
  EXPECT_EQ(inspect_parse(run(inspect_script({}))).error(), "sshImportTooLarge");
  // The first reply carries text that does not decode, the second lacks the END line. Both fail as
  // a whole, so a reply cut short is not mistaken for a distribution without keys.
  EXPECT_EQ(inspect_parse("CONFIG 4g\nEND\n").error(), "distroBroken");
  EXPECT_EQ(inspect_parse("CONFIG 41\n").error(), "distroBroken");
  // An empty KNOWN value means a file that exists and is empty, which differs from no file. The
  // KEY line without a hash does not spoil the reply.
  EXPECT_EQ(inspect_parse("KNOWN \nKEY lonely\nEND\n")->known_hosts, "");
}

// A put stopped while it writes a big key leaves the old key whole and no
// temporary file behind.
TEST(SshImport, APutStoppedMidwayLeavesNoHalfKey) {
  test_support::TempDir home("quorrin-sshput");
  std::filesystem::create_directories(home.path() / ".ssh");
  std::ofstream(home.path() / ".ssh/id_big") << "old key\n";
  // A key of the full 4 MiB is about 5.6 million characters of base64, which gives the signal a
  // chance to arrive while the script is still writing.
  const std::string script = put_script({{"id_big", std::string(kFileCap, 'k')}});
  std::ofstream(home.path() / "s.sh") << script;
  // Different delays aim at different moments of the run. Timing varies by machine, so the check
  // accepts either the old key or the complete new one, and once a round has finished its write
  // the later rounds start from the new key.
  for (auto after : {5ms, 40ms, 120ms}) {
    // Fork and exec instead of the `popen` used above, so that `pid` is the bash running the
    // script and the signal reaches it and not a shell in between.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.path().c_str(), 1);
      ::execl("/bin/bash", "bash", (home.path() / "s.sh").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(after);
    ::kill(pid, SIGTERM);
    // Waiting for bash to end comes before any look at the folder, because the script may still be
    // removing its temporary file after the signal.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(home.path() / ".ssh/id_big", std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(now == "old key\n" || now == std::string(kFileCap, 'k')) << "after " << after.count() << " ms: "
                                                                            << now.size() << " bytes";
    for (const auto& e : std::filesystem::directory_iterator(home.path() / ".ssh"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".quorrin-import.")) << e.path();
  }
}

}  // namespace
}  // namespace quorrin::agents::ssh_import
