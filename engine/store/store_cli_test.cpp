/*
 * Runs the store command through run_cli on temporary directories and checks the exit status, the
 * printed text and the files left behind. Dirs lays out an engine directory beside a copy of the
 * fixture, and cut_over turns that into a store; FakeEngine plays an engine on a loopback port, so
 * that rollback has something to probe. Within a test the steps often build on each other and
 * start from the state the previous ones left, so their order matters.
 */
#include "engine/store/store_cli.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "engine/store/cutover.h"
#include "engine/store/process_support.h"

namespace quorrin::store {
namespace {

namespace stdfs = std::filesystem;
using testing::J;
using testing::messages;
using testing::run_cli;
using testing::slurp;

// The fixture has 2 projects and 3 threads, 2 of them local and 1 remote; tests further down count
// on these numbers.
std::string fixture_path() { return (stdfs::path(STORE_TESTDATA) / "agents-full.json").string(); }

// The directory is called dev-engine because reset accepts only names that begin with dev-. There
// is no store in it until cut_over runs.
struct Dirs {
  testing::TempDir root;
  stdfs::path dir = root / "dev-engine";
  stdfs::path vuvudazid = root / "agents.json";
  Dirs() {
    // The command reads its engine id from here, and cut_over opens its handle with the same id,
    // so both work on one engine.
    testing::write_file(dir / "engine.json", R"({"engineId":")" + std::string(testing::kEngineA) + R"("})");
    testing::write_file(dir / "tillerd-token", "  secret-token\n");
    // A copy, since the cutover stamps this file and some tests overwrite it.
    testing::write_file(vuvudazid, slurp(fixture_path()));
  }
  // Returns void because ASSERT_TRUE needs that; a failure leaves this helper only, and the
  // calling test goes on.
  void cut_over() {
    StoreHandle h(dir, std::string(testing::kEngineA));
    ASSERT_TRUE(store_cutover(h, vuvudazid, {}, 1700000009000));
  }
};

// A loopback server that answers one request with `body` and then stops.
class FakeEngine {
 public:
  // `head` is separate from the body so that a test can send an odd status line or leave out the
  // blank line that the probe looks for.
  explicit FakeEngine(std::string body,
                      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
      : body_(std::move(body)), head_(std::move(head)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so the system picks a free port, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket already listens when the thread starts, so a client may connect as soon as the
    // constructor is done. Started in the body, the thread also finds request_ built, though that
    // is declared after thread_.
    thread_ = std::thread([this] {
      // Waits at most 10 seconds for a client, so the destructor's join comes to an end even when
      // a test never connects.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      std::string req;
      // The request can arrive in pieces, so it is read up to the blank line that ends its
      // headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      request_ = req;
      std::string resp = head_ + body_;
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~FakeEngine() {
    // The join comes before the close, as the thread may still be using fd_.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string request() {
    // The join makes request_ readable without a lock. The empty thread put in its place keeps the
    // destructor's join valid, since joining a thread that is no longer joinable throws.
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string body_, head_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(StoreCommand, UsageAndOptions) {
  // Each list lacks something or holds a bad value; port 65536 is one above the largest allowed.
  // /x need not exist, because these errors are found before the directory is touched.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"dump"}, {"dump", "--engine-dir"}, {"dump", "--engine-dir", ""}, {"nope", "--engine-dir", "/x"},
           {"migrate", "--source", "/x"}, {"cutover", "--engine-dir", "/x"},
           {"remove-projects", "--engine-dir", "/x", "--ids", " , ,"},
           {"rollback", "--engine-dir", "/x", "--vuvudazid", "/v", "--engine-port", "0"},
           {"rollback", "--engine-dir", "/x", "--vuvudazid", "/v", "--engine-port=abc"},
           {"rollback", "--engine-dir", "/x", "--vuvudazid", "/v", "--engine-port", "65536"}}) {
    auto r = run_cli(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("usage: store dump --engine-dir <dir> [--token-file <path>]\n       store reset"));
    EXPECT_TRUE(r.err.ends_with("<dev-\xE2\x80\xA6 dir>\n"));
  }
  // The first --a wins over the later one, --c= counts as absent, and a bare x is not --x.
  std::vector<std::string> a{"x", "--a", "1", "--b=2", "--c=", "--a", "9"};
  EXPECT_EQ(store_opt_value(a, "--a"), "1");
  EXPECT_EQ(store_opt_value(a, "--b"), "2");
  EXPECT_FALSE(store_opt_value(a, "--c"));
  EXPECT_FALSE(store_opt_value(a, "--x"));
}

TEST(StoreCommand, DumpResetAndCutover) {
  Dirs d;
  auto empty = run_cli({"dump", "--engine-dir", d.dir.string()});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(J(empty.out).at("engineId"), testing::kEngineA.data());
  EXPECT_TRUE(empty.out.starts_with("{\n  \"schemaVersion\": 1,\n"));
  EXPECT_FALSE(stdfs::exists(d.dir / "store"));  // nothing created
  d.cut_over();
  auto full = run_cli({"dump", "--engine-dir", d.dir.string()});
  EXPECT_EQ(J(full.out).at("revision"), 1);
  auto cut = run_cli({"cutover", "--engine-dir", d.dir.string(), "--source", "/x"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(messages(cut.err), "refused: cutover from the CLI is debug-build-only\n");
  // This directory was never created: the refusal rests on the name alone.
  auto prod = run_cli({"reset", "--engine-dir", (d.root / "prod").string()});
  EXPECT_EQ(prod.status, 1);
  EXPECT_EQ(messages(prod.err), "refused: reset is dev-only\n");
  // The added slash checks that reset trims it before it takes the last part of the path.
  auto reset = run_cli({"reset", "--engine-dir", d.dir.string() + "/"});
  EXPECT_EQ(reset.status, 0);
  EXPECT_TRUE(reset.out.starts_with("reset: moved the store aside to store.reset-"));
  EXPECT_FALSE(stdfs::exists(d.dir / "store"));
  EXPECT_EQ(run_cli({"reset", "--engine-dir", d.dir.string()}).out, "reset: no store\n");
  // Only store.json is put back, with no lock file beside it; dump still gets as far as the parse.
  testing::write_file(d.dir / "store/store.json", "garbage");
  auto bad = run_cli({"dump", "--engine-dir", d.dir.string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(messages(bad.err), "store dump: the store cannot be read (unparsable)\n");
}

// A --token-file must give a token, read as serve reads its own; the
// engine's token need not lie in the engine directory (an SSH host keeps it
// in its runtime folder), and the token is not compared.
TEST(StoreCommand, TokenFileMustGiveAToken) {
  Dirs d;
  // With the engine directory's own token file gone, the passing cases show that only the named
  // file counts.
  stdfs::remove(d.dir / "tillerd-token");
  testing::write_file(d.root / "runtime-token", "  secret-token\n");
  testing::write_file(d.root / "other", "another-token");
  testing::write_file(d.root / "blank", " \n");
  // The literal is split because a hex escape takes in all the hex digits that follow, and c is
  // one. Byte E9 followed by c is not valid UTF-8, so the file gives no token.
  testing::write_file(d.root / "latin1", "s\xe9" "cret");
  struct Case {
    std::string file;
    int status;
    std::string err;
  } cases[] = {
      {"runtime-token", 0, ""},
      {"other", 0, ""},
      {"blank", 1, "refused: token file unreadable\n"},
      {"latin1", 1, "refused: token file unreadable\n"},
      {"missing", 1, "refused: token file unreadable\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cli({"dump", "--engine-dir", d.dir.string(), "--token-file", (d.root / c.file).string()});
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(messages(r.err), c.err) << c.file;
  }
}

TEST(StoreCommand, MigrateDryRun) {
  testing::TempDir t;
  auto ok = run_cli({"migrate", "--dry-run", "--source", fixture_path()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "dry-run ok projects=2 threads=3 local=2 remote=1 tasks=4 hosts=2 profiles=1 roundtrip=equal\n");
  // The project has no path: it migrates, but the way back does not give an equal document.
  testing::write_file(t / "nopath.json", R"({"projects":[{"id":"p","agents":[]}]})");
  // Two projects share the id p, which the migration itself refuses.
  testing::write_file(t / "dup.json", R"({"projects":[{"id":"p","agents":[]},{"id":"p","agents":[]}]})");
  testing::write_file(t / "bad.json", R"({"projects":)");
  struct Case {
    std::string source, out;
  } cases[] = {
      {(t / "missing.json").string(), "dry-run refused reason=unreadable\n"},
      {(t / "nopath.json").string(), "dry-run refused reason=roundtripMismatch\n"},
      {(t / "dup.json").string(), "dry-run refused reason=duplicateId\n"},
      {(t / "bad.json").string(), "dry-run refused reason=unparseable\n"},
  };
  for (const auto& c : cases) {
    // Here the source comes before the flag and in the name=value form, so neither order nor form
    // may matter.
    auto r = run_cli({"migrate", "--source=" + c.source, "--dry-run"});
    EXPECT_EQ(r.status, 1) << c.source;
    EXPECT_EQ(r.out, c.out) << c.source;
  }
}

TEST(StoreCommand, ImportMergeAndRemoveProjects) {
  Dirs d;
  std::string dir = d.dir.string();
  // engine.json exists but store.json does not, which is enough for "no store".
  EXPECT_EQ(run_cli({"import", "--merge", "--source", fixture_path(), "--engine-dir", dir}).out, "no store\n");
  StoreHandle h(d.dir, std::string(testing::kEngineA));
  // This makes a store that did not come from a migration, so import leaves it alone.
  ASSERT_TRUE(store_snapshot_task(h));
  EXPECT_EQ(run_cli({"import", "--merge", "--source", fixture_path(), "--engine-dir", dir}).out, "not imported\n");
  // Cleared away so that the cutover starts without a store; the imports below need a migrated
  // one.
  stdfs::remove_all(d.dir / "store");
  d.cut_over();
  testing::TempDir t;
  // p-web is in the store already and p-new is not, so one project counts as imported. The theme
  // differs from the stored one to show which side wins.
  testing::write_file(t / "more.json", R"({"projects":[{"id":"p-web","path":"/x","agents":[]},
    {"id":"p-new","path":"/home/u/src/new","agents":[{"id":"a-new"}],"tasks":[{"id":"t-new"}]}],
    "settings":{"theme":"light","extra":1}})");
  auto merged = run_cli({"import", "--merge", "--source", (t / "more.json").string(), "--engine-dir", dir});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out, "imported 1 project(s)\n");
  auto doc = J(run_cli({"dump", "--engine-dir", dir}).out);
  EXPECT_EQ(doc.at("revision"), 2);
  EXPECT_EQ(doc.at("catalog").at("settings").at("fields").at("theme").at("value"), "dark");  // never overwritten
  EXPECT_TRUE(doc.at("threads").as_object().contains("a-new"));
  auto again = run_cli({"import", "--merge", "--source", (t / "more.json").string(), "--engine-dir", dir});
  EXPECT_EQ(again.out, "imported 0 project(s)\n");
  EXPECT_EQ(J(run_cli({"dump", "--engine-dir", dir}).out).at("revision"), 2);  // no ops, no write
  auto refused = run_cli({"import", "--merge", "--source", fixture_path() + ".nope", "--engine-dir", dir});
  EXPECT_EQ(refused.out, "import refused reason=unreadable\n");

  // --ids gives p-api alone once trimmed, and --under adds p-new by its path, which makes 2.
  auto removed = run_cli({"remove-projects", "--engine-dir", dir, "--ids", " p-api , ,", "--under", "/home/u/src/new"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed 2 project(s)\n");
  doc = J(run_cli({"dump", "--engine-dir", dir}).out);
  // A removed project stays in the catalog with `deleted` set, while its threads are gone from the
  // document.
  EXPECT_FALSE(doc.at("catalog").at("projects").at("p-api").at("deleted").is_null());
  EXPECT_FALSE(doc.at("threads").as_object().contains("a-new"));
  EXPECT_TRUE(doc.at("catalog").at("projects").at("p-web").at("deleted").is_null());
  // /home/u/sr is the start of /home/u/src as text but not as a path part, so nothing matches.
  EXPECT_EQ(run_cli({"remove-projects", "--engine-dir", dir, "--under", "/home/u/sr"}).out, "removed 0 project(s)\n");
  // Of the 3 projects, 2 from the fixture and 1 imported, p-web is the last one not yet removed.
  EXPECT_EQ(run_cli({"remove-projects", "--engine-dir", dir, "--id-prefix", "p-w"}).out, "removed 1 project(s)\n");
}

TEST(StoreCommand, RollbackProbesEnginesAndReleasesTheHold) {
  Dirs d;
  d.cut_over();
  std::string dir = d.dir.string(), v = d.vuvudazid.string();
  {
    // An app window is one client run id, however many connections it holds.
    FakeEngine busy(R"({"status":"ready","connections":4,"clients":[{"runId":"aaaa1111"},{"runId":"aaaa1111"},{"runId":"bbbb2222"},{"runId":null}]})");
    // Four connections, but the run ids are aaaa1111 twice, bbbb2222 once and a null, which leaves
    // 2 windows.
    auto r = run_cli({"rollback", "--engine-dir", dir, "--vuvudazid", v, "--engine-port", std::to_string(busy.port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(messages(r.err), "refused: 2 app window(s) connected \xE2\x80\x94 quit them first\n");
    // request() waits for the server thread to finish, so the text is complete here.
    EXPECT_EQ(busy.request(), "GET /ready HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  {
    // A port may carry a "+" and leading zeros.
    FakeEngine odd(R"({"connections":-1})");
    auto r = run_cli({"rollback", "--engine-dir", dir, "--vuvudazid", v, "--engine-port=+00" + std::to_string(odd.port())});
    // The port was accepted, as the message names it; what is refused is the count of -1.
    EXPECT_EQ(messages(r.err),
              "refused: the engine on port " + std::to_string(odd.port()) + " did not say who is connected\n");
  }
  {
    // Only what follows the first blank line is read: the status line and
    // the headers are not looked at.
    struct Row {
      std::string head, body, err;
    };
    // A row's port is known only once its FakeEngine exists, so {} marks the place until then.
    const std::string unsaid = "refused: the engine on port {} did not say who is connected\n";
    // The first head is not HTTP but has its blank line. The second has a header of 20000 bytes,
    // more than the probe's buffer of 16384, so it takes several reads. The third has no blank
    // line, so its body is never found.
    for (const Row& row : std::vector<Row>{
             {"not http at all\r\n\r\n", R"({"connections":2,"clients":[{"runId":"a"},{"runId":"b"}]})",
              "refused: 2 app window(s) connected \xE2\x80\x94 quit them first\n"},
             {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", R"({"connections":1})",
              "refused: 1 app window(s) connected \xE2\x80\x94 quit them first\n"},
             {"HTTP/1.1 200 OK\r\n", R"({"connections":1})", unsaid},
         }) {
      FakeEngine odd(row.body, row.head);
      auto r = run_cli({"rollback", "--engine-dir", dir, "--vuvudazid", v, "--engine-port", std::to_string(odd.port())});
      std::string want = row.err;
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, std::to_string(odd.port()));
      EXPECT_EQ(messages(r.err), want) << row.head.substr(0, 40);
    }
  }
  FakeEngine idle(R"({"connections":0})");
  // With 0 connections the probe lets the rollback go ahead.
  auto r = run_cli({"rollback", "--engine-dir", dir, "--vuvudazid", v, "--engine-port", std::to_string(idle.port())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rolled back threads=3 projects=2 hold=on\n");
  // The file holds the fixture's content again, compared as documents and not byte by byte.
  EXPECT_TRUE(vuvudazid_docs_equivalent(J(slurp(d.vuvudazid)), J(slurp(fixture_path()))));
  // The rollback above left a hold on; the first release removes it and the second finds none.
  auto rel = run_cli({"rollback", "--release", "--engine-dir", dir});
  EXPECT_EQ(rel.out, "hold released\n");
  EXPECT_EQ(run_cli({"rollback", "--release", "--engine-dir", dir}).out, "no hold\n");
  // No port is given, so nothing is probed and the refusal comes from the rollback itself.
  EXPECT_EQ(messages(run_cli({"rollback", "--engine-dir", dir, "--vuvudazid", v}).err),
            "refused: no store to roll back\n");
}

TEST(StoreCommand, ProbeOfAPortWhereNothingListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The system chose the port at bind; it is read back here for the probe.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Bound but not listening: a connect is refused, and no one else can take
  // the port meanwhile.
  EXPECT_EQ(store_probe_engine(ntohs(a.sin_port)), 0u);
  ::close(fd);
}

TEST(StoreCommand, RecoverRebuildsTheStoreFromTheBackup) {
  Dirs d;
  d.cut_over();
  std::string dir = d.dir.string(), v = d.vuvudazid.string();
  // The store is still in place, so the cutover finds itself already done.
  auto held = run_cli({"recover", "--engine-dir", dir, "--vuvudazid", v});
  EXPECT_EQ(messages(held.err), "refused: the store already holds the cutover\n");
  // Reset moves the store directory alone, so engine.json and store-backups stay where the
  // recovery looks for them.
  ASSERT_EQ(run_cli({"reset", "--engine-dir", dir}).status, 0);
  auto r = run_cli({"recover", "--engine-dir", dir, "--vuvudazid", v, "--token-file", (d.dir / "tillerd-token").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "recovered from backup threads=3 lost-after-cutover=unknown\n");
  auto doc = J(run_cli({"dump", "--engine-dir", dir}).out);
  EXPECT_EQ(doc.at("threads").as_object().size(), 3u);
  // The plain fixture replaces the stamped file, so the stamp cannot be read.
  testing::write_file(d.vuvudazid, slurp(fixture_path()));
  EXPECT_EQ(messages(run_cli({"recover", "--engine-dir", dir, "--vuvudazid", v}).err),
            "refused: the vuvudazid file is not stamped\n");
  // The engine id matches here; the slash in ../x is what gets the backup refused.
  testing::write_file(d.vuvudazid, *vuvudazid_stamp_text(slurp(fixture_path()), testing::kEngineA, 1, "../x"));
  EXPECT_EQ(messages(run_cli({"recover", "--engine-dir", dir, "--vuvudazid", v}).err), "refused: backup missing\n");
  // This stamp is checked for its engine before its backup, so the message names the engine,
  // whatever the state of backup x.
  testing::write_file(d.vuvudazid, *vuvudazid_stamp_text(slurp(fixture_path()), testing::kEngineB, 1, "x"));
  EXPECT_EQ(messages(run_cli({"recover", "--engine-dir", dir, "--vuvudazid", v}).err),
            "refused: the stamp names another engine\n");
  // The id is read before the file, so the missing engine.json is reported although the stamp is
  // still the wrong one.
  stdfs::remove(d.dir / "engine.json");
  EXPECT_EQ(messages(run_cli({"recover", "--engine-dir", dir, "--vuvudazid", v}).err),
            "refused: no engine identity in the engine dir\n");
}

}  // namespace
}  // namespace quorrin::store
