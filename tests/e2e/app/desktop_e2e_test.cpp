// Showing an agent's files outside the app, through the real quorrin's
// IPC: what its opener was asked is read from the file the shell stand-in
// appends to (QUORRIN_TEST_SHELL_OPEN_LOG); nothing is ever run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cctype>
#include <fstream>
#include <map>

#include "base/fs/fs.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/raw_socket.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::app {
namespace {

struct DesktopSandbox {
  test_support::TempDir root{"quorrin-desktop"};
  stdfs::path project() const { return root / "src/alpha"; }
  stdfs::path clone() const { return root / "clones/a2"; }
  stdfs::path open_log() const { return root / "open.log"; }
  DesktopSandbox() {
    stdfs::create_directories(project() / "docs");
    stdfs::create_directories(clone());
    std::ofstream(project() / "report.html") << "<h1>r</h1>";
    std::ofstream(project() / "notes.txt") << "n";
    std::ofstream(project() / "docs/Index.HTM") << "i";
    stdfs::create_directories(project() / "folder.html");
    std::ofstream(root / "outside.html") << "o";
    // A program under an HTML name, and an HTML name that links to one.
    std::ofstream(project() / "tool.sh") << "#!/bin/sh\ntouch \"$0.ran\"\n";
    ::chmod((project() / "tool.sh").c_str(), 0755);
    stdfs::create_symlink(project() / "tool.sh", project() / "run.html");
    std::ofstream(clone() / "page.html") << "p";
    // A path outside the clone that leads into it.
    stdfs::create_directory_symlink(clone(), root / "into-clone");
  }
  std::string document() const {
    auto agent = [](const char* id) {
      return bj::object{{"id", id}, {"kind", "claude"}, {"label", id}, {"createdAt", 1}, {"uiMode", "gui"}};
    };
    bj::object in_place = agent("a1");
    in_place["inPlace"] = true;
    bj::object cloned = agent("a2");
    cloned["clonePath"] = clone().string();
    bj::object unmade = agent("a3");
    bj::object remote = agent("a4");
    remote["hostId"] = "h1";
    // A clone its record names that is not there (any more).
    bj::object gone = agent("a5");
    gone["clonePath"] = (root / "clones/a5").string();
    bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", project().string()},
                           {"agents", bj::array{in_place, cloned, unmade, remote, gone}}, {"createdAt", 1}};
    bj::array hosts{bj::object{{"id", "h1"}, {"alias", "h1"}, {"label", "Host one"}, {"createdAt", 1}}};
    return bj::serialize(bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}, {"hosts", hosts}});
  }
  std::vector<bj::object> opened() const {
    std::vector<bj::object> out;
    std::istringstream in(fs::read_file(open_log()).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(bj::parse(line).as_object());
    return out;
  }
};

TEST(DesktopOpen, AnHtmlFileIsHandedToTheHtmlHandlerOnlyWhenItReallyIsOneInsideTheAgentsFolder) {
  DesktopSandbox s;
  test_support::AppSandbox app("quorrin-desktop-app");
  test_support::write_file(app.doc(), s.document());
  app.start(QUORRIN_BIN, {{"QUORRIN_TEST_SHELL_OPEN_LOG", s.open_log().string()}});
  auto open = [&](const char* agent, const std::string& path) {
    return app.call("plugin:agents|gui_open_html", bj::object{{"projectId", "p1"}, {"agentId", agent}, {"path", path}});
  };
  struct Case {
    const char* agent;
    std::string path;
    std::string refusal;  // empty: opened
    std::string opened_file{};
  } cases[] = {
      {"a1", " \treport.html \n", "", (s.project() / "report.html").string()},
      {"a1", "docs/Index.HTM", "", (s.project() / "docs/Index.HTM").string()},
      {"a2", (s.clone() / "page.html").string(), "", (s.clone() / "page.html").string()},
      // Named through a link from outside: judged where it leads.
      {"a2", (s.root / "into-clone/page.html").string(), "", (s.clone() / "page.html").string()},
      {"a1", "../../outside.html", "outsideAgentFolder"},
      {"a1", (s.root / "outside.html").string(), "outsideAgentFolder"},
      {"a1", "notes.txt", "notAnHtmlFile"},
      {"a1", ".html", "notAnHtmlFile"},
      {"a1", "", "fileNotFound"},
      {"a1", "   ", "fileNotFound"},
      {"a1", "folder.html", "fileNotFound"},
      {"a1", "missing.html", "fileNotFound"},
      // The name on the path is an HTML name; the file it leads to is a program.
      {"a1", "run.html", "notAnHtmlFile"},
      {"a4", "report.html", "remoteAgent"},
      {"a3", "report.html", "cloneNotReady"},
      // The folder its record names is used as it is: nothing is found there.
      {"a5", "report.html", "fileNotFound"},
      {"a9", "report.html", "agent not found"},
  };
  size_t opened = 0;
  for (const auto& c : cases) {
    auto [ok, v] = open(c.agent, c.path);
    std::string what = std::string(c.agent) + " [" + c.path + "]";
    if (c.refusal.empty()) {
      ASSERT_TRUE(ok) << what << ": " << v;
      EXPECT_TRUE(v.is_null()) << what;
      auto log = s.opened();
      ASSERT_EQ(log.size(), ++opened) << what;
      EXPECT_EQ(log.back().at("op"), "execute");
      EXPECT_EQ(log.back().at("file"), bj::value(c.opened_file)) << what;
      EXPECT_EQ(log.back().at("class"), ".html") << what;
    } else {
      EXPECT_FALSE(ok) << what;
      EXPECT_EQ(v, bj::value(c.refusal)) << what;
      EXPECT_EQ(s.opened().size(), opened) << what;
    }
  }
  EXPECT_FALSE(stdfs::exists(s.project() / "tool.sh.ran"));
  auto log = app.log_text();
  EXPECT_NE(log.find("INFO gui.open_html agent=a1 outcome=opened"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO gui.open_html agent=a1 outcome=refused reason=outsideAgentFolder"), std::string::npos);
  EXPECT_NE(log.find("INFO gui.open_html agent=a4 outcome=refused reason=remoteAgent"), std::string::npos);
  // A clone not made yet is answered without a line.
  EXPECT_EQ(log.find("gui.open_html agent=a3"), std::string::npos);
}

TEST(DesktopOpen, ARevealOpensAFolderOrSelectsAnythingElseInItsFolder) {
  DesktopSandbox s;
  test_support::AppSandbox app("quorrin-reveal-app");
  test_support::write_file(app.doc(), s.document());
  app.start(QUORRIN_BIN, {{"QUORRIN_TEST_SHELL_OPEN_LOG", s.open_log().string()}});
  auto reveal = [&](const char* agent, const std::string& path) {
    return app.call("plugin:agents|gui_reveal_path", bj::object{{"projectId", "p1"}, {"agentId", agent}, {"path", path}});
  };
  auto [ok, v] = reveal("a1", "docs");
  ASSERT_TRUE(ok) << v << app.log_text();
  auto [ok2, v2] = reveal("a1", "notes.txt");
  ASSERT_TRUE(ok2) << v2 << app.log_text();
  // A folder whose name reads as a file's is selected, not opened.
  auto [ok3, v3] = reveal("a1", "folder.html");
  ASSERT_TRUE(ok3) << v3 << app.log_text();
  auto [ok4, v4] = reveal("a1", "missing.txt");
  EXPECT_FALSE(ok4);
  EXPECT_EQ(v4, bj::value("fileNotFound"));
  // A name holding a backslash has no Windows path: nothing to show or find.
  test_support::write_file(s.project() / "a\\b.txt", "x");
  auto [ok5, v5] = reveal("a1", "a\\b.txt");
  EXPECT_FALSE(ok5);
  EXPECT_EQ(v5, bj::value("fileNotFound"));
  auto [ok6, v6] = app.call("plugin:agents|gui_paths_exist",
                            bj::object{{"projectId", "p1"}, {"agentId", "a1"}, {"paths", bj::array{"a\\b.txt", "notes.txt"}}});
  ASSERT_TRUE(ok6) << v6 << app.log_text();
  EXPECT_EQ(v6, (bj::array{false, true}));
  auto log = s.opened();
  ASSERT_EQ(log.size(), 3u) << app.log_text();
  // The folder itself is shown as a folder view; never its default action.
  EXPECT_EQ(log[0].at("op"), "folderView") << bj::serialize(log[0]);
  EXPECT_EQ(log[0].at("folder"), bj::value((s.project() / "docs").string())) << bj::serialize(log[0]);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(log[i].at("op"), "folderView") << bj::serialize(log[i]);
    EXPECT_EQ(log[i].at("folder"), bj::value(s.project().string())) << bj::serialize(log[i]);
  }
  EXPECT_EQ(log[1].at("items"), (bj::array{bj::value((s.project() / "notes.txt").string())}));
  EXPECT_EQ(log[2].at("items"), (bj::array{bj::value((s.project() / "folder.html").string())}));
  auto text = app.log_text();
  EXPECT_NE(text.find("INFO gui.reveal_path agent=a1 outcome=opened_folder"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO gui.reveal_path agent=a1 outcome=revealed"), std::string::npos) << text;
}

// What curl got: the status, the headers and the body.
struct Fetched {
  int status = 0;
  std::string headers, body;
};
Fetched fetch(const stdfs::path& dir, const std::string& url, const std::string& extra = "") {
  auto h = dir / "curl.h", b = dir / "curl.b", code = dir / "curl.code";
  std::string cmd = "curl -s -g --max-time 20 " + extra + " -D '" + h.string() + "' -o '" + b.string() + "' -w '%{http_code}' '" +
                    url + "' > '" + code.string() + "'";
  (void)std::system(cmd.c_str());
  Fetched f;
  f.status = std::atoi(fs::read_file(code).value_or("0").c_str());
  f.headers = fs::read_file(h).value_or("");
  f.body = fs::read_file(b).value_or("");
  return f;
}

TEST(DesktopOpen, AnAgentsHtmlPageIsServedOnLoopbackWithItsWebFilesOnly) {
  DesktopSandbox s;
  // A bare agent reads its files in the project folder, on this machine.
  auto doc = bj::parse(s.document()).as_object();
  auto& agents = doc["projects"].as_array()[0].as_object()["agents"].as_array();
  for (auto& a : agents)
    if (a.at("id") == "a3") a.as_object()["bare"] = true;
  bj::object other{{"id", "a5"}, {"kind", "claude"}, {"label", "a5"}, {"createdAt", 1}, {"uiMode", "gui"}, {"bare", true}};
  agents.push_back(other);
  stdfs::create_directories(s.project() / "assets");
  std::ofstream(s.project() / "assets/logo.PNG") << "png";
  std::ofstream(s.project() / "notes.docx") << "d";
  std::ofstream(s.project() / "Report.HTML") << "<p>upper</p>";
  stdfs::create_directories(s.project() / ".git");
  std::ofstream(s.project() / ".git/x.html") << "g";
  stdfs::create_symlink(s.root / "outside.html", s.project() / "leak.html");
  std::ofstream(s.project() / "big.html") << std::string(33554432, 'b');
  std::ofstream(s.project() / "bigger.html") << std::string(33554433, 'b');
  test_support::AppSandbox app("quorrin-serve-app");
  test_support::write_file(app.doc(), bj::serialize(doc));
  app.start(QUORRIN_BIN);
  auto grant = [&](const char* agent, const std::string& path) {
    return app.call("plugin:agents|gui_serve_html", bj::object{{"projectId", "p1"}, {"agentId", agent}, {"path", path}});
  };

  auto [ok, url] = grant("a3", " ./report.html ");
  ASSERT_TRUE(ok) << url << app.log_text();
  std::string u(url.as_string());
  ASSERT_TRUE(u.starts_with("http://127.0.0.1:")) << u;
  ASSERT_TRUE(u.ends_with("/report.html")) << u;
  std::string base = u.substr(0, u.size() - std::string("report.html").size());
  std::string key = base.substr(0, base.size() - 1);
  key = key.substr(key.rfind('/') + 1);
  EXPECT_EQ(key.size(), 32u);
  auto got = fetch(s.root.path(), u);
  EXPECT_EQ(got.status, 200) << got.headers;
  EXPECT_EQ(got.body, "<h1>r</h1>");
  EXPECT_NE(got.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << got.headers;
  EXPECT_NE(got.headers.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(got.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  auto head = fetch(s.root.path(), u, "-I");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("Content-Length: 10"), std::string::npos) << head.headers;
  // curl -I writes the head where the body would go: no body follows it.
  EXPECT_EQ(head.body.find("<h1>"), std::string::npos) << head.body;
  auto logo = fetch(s.root.path(), base + "assets/logo.PNG");
  EXPECT_EQ(logo.status, 200);
  EXPECT_NE(logo.headers.find("Content-Type: image/png"), std::string::npos) << logo.headers;

  // The same agent keeps its key; another gets its own.
  auto again = grant("a3", "Report.HTML");
  ASSERT_TRUE(again.first) << again.second;
  EXPECT_EQ(std::string(again.second.as_string()), base + "Report.HTML");
  auto other_grant = grant("a5", "report.html");
  ASSERT_TRUE(other_grant.first) << other_grant.second;
  EXPECT_EQ(std::string(other_grant.second.as_string()).find(key), std::string::npos);

  struct Refused {
    std::string path, word;
  } refused[] = {
      {"report.txt", "notAnHtmlFile"},          {".html", "notAnHtmlFile"},
      {(s.root / "outside.html").string(), "outsideAgentFolder"},
      {"docs/../report.html", "outsideAgentFolder"}, {"a//report.html", "outsideAgentFolder"},
      {".git/x.html", "outsideAgentFolder"},    {"docs\\x.html", "outsideAgentFolder"},
      {"leak.html", "fileNotFound"},            {"missing.html", "fileNotFound"},
      {"folder.html", "fileNotFound"},          {"bigger.html", "fileTooLarge"},
  };
  for (const auto& r : refused) {
    auto [good, v] = grant("a3", r.path);
    EXPECT_FALSE(good) << r.path;
    EXPECT_EQ(v, bj::value(r.word)) << r.path;
  }
  EXPECT_NE(app.log_text().find("html_serve.grant agent=a3 remote=false outcome=refused reason=fileNotFound"), std::string::npos);

  struct Request {
    std::string url, extra;
    int status;
    std::string body;
  } requests[] = {
      {base + "leak.html", "", 404, "This file is not available."},
      {base + "notes.docx", "", 404, "Not available"},
      {base + ".git/x.html", "", 404, "Not available"},
      {base + "docs/%2e%2e/report.html", "", 404, "Not available"},
      {base.substr(0, base.size() - 1), "", 404, "Not available"},
      {"http://127.0.0.1:" + u.substr(17, u.find('/', 17) - 17) + "/0123456789abcdef0123456789abcdef/report.html", "",
       404, "Not available"},
      {u, "-X POST", 405, "Not available"},
      {u, "-H 'Host: 127.0.0.1.evil:" + u.substr(17, u.find('/', 17) - 17) + "'", 403, "Not available"},
      {base + "bigger.html", "", 413, "This file is too large to open here."},
  };
  for (const auto& r : requests) {
    auto f = fetch(s.root.path(), r.url, r.extra);
    EXPECT_EQ(f.status, r.status) << r.url << " " << r.extra;
    EXPECT_EQ(f.body, r.body) << r.url << " " << r.extra;
  }
  auto big = fetch(s.root.path(), base + "big.html");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 33554432u);

  // The served page's scripts are another origin (the listener's own port)
  // without the page's key: a command from there runs nowhere, not even
  // with the key, and its answer carries nothing a script of that origin
  // may read.
  const std::string html_origin = u.substr(0, u.find('/', 17));
  const std::string app_host = "127.0.0.1:" + std::to_string(app.port());
  for (const std::string& key : {std::string(), app.page().key}) {
    std::string body = R"({"projectId":"p1","agentId":"a3","path":"report.html"})";
    std::string req = "POST /ipc/plugin:agents%7Cgui_serve_html HTTP/1.1\r\nHost: " + app_host + "\r\nOrigin: " +
                      html_origin + "\r\n" + (key.empty() ? "" : "x-quorrin-key: " + key + "\r\n") +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    auto a = test_support::http_exchange(test_support::Endpoint::tcp(app.port()), req, std::chrono::seconds(10));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->raw.find("x-quorrin-ipc: ok"), std::string::npos) << a->raw;
    EXPECT_EQ(a->raw.find("HTTP/1.1 200"), std::string::npos) << a->raw;
    EXPECT_EQ(a->raw.find("ccess-Control-Allow-Origin"), std::string::npos) << a->raw;
  }
  auto log = app.log_text();
  EXPECT_NE(log.find("html_serve.listen port="), std::string::npos) << log;
  EXPECT_NE(log.find("html_serve.request agent=a3 outcome=served bytes=10 took_ms="), std::string::npos) << log;
  EXPECT_NE(log.find("html_serve.request outcome=refused status=405"), std::string::npos) << log;
}

// What is no request, or not one within the server's 15 s, is answered in
// the server's own form, with its headers; a time-out is logged.
// The app started on the sandbox's document, its bare agent a3 (whose files
// are the project folder's) granted report.html: the grant's URL and the
// server's port, or an empty URL.
struct Granted {
  std::string url, port_text;
  uint16_t port = 0;
};
Granted report_granted(const DesktopSandbox& s, test_support::AppSandbox& app) {
  auto doc = bj::parse(s.document()).as_object();
  for (auto& a : doc["projects"].as_array()[0].as_object()["agents"].as_array())
    if (a.at("id") == "a3") a.as_object()["bare"] = true;
  test_support::write_file(app.doc(), bj::serialize(doc));
  app.start(QUORRIN_BIN);
  auto [ok, url] = app.call("plugin:agents|gui_serve_html", bj::object{{"projectId", "p1"}, {"agentId", "a3"}, {"path", "report.html"}});
  if (!ok || !url.is_string()) {
    ADD_FAILURE() << url << app.log_text();
    return {};
  }
  Granted g{std::string(url.as_string()), {}, 0};
  g.port_text = g.url.substr(17, g.url.find('/', 17) - 17);
  g.port = static_cast<uint16_t>(std::stoi(g.port_text));
  return g;
}

TEST(DesktopOpen, AnHtmlRequestNeverReadIsAnsweredInTheServersForm) {
  DesktopSandbox s;
  test_support::AppSandbox app("quorrin-serve-read");
  const auto [u, port_text, port] = report_granted(s, app);
  ASSERT_FALSE(u.empty());
  auto answer = [](unsigned status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff"
           "\r\nConnection: close\r\n\r\n" + std::string(body);
  };

  // A head that stops short, waited for while the others are answered.
  const int slow = test_support::loopback_connect(port, std::chrono::seconds(40));
  ASSERT_GE(slow, 0);
  const auto sent = std::chrono::steady_clock::now();
  test_support::send_all(slow, "GET " + u.substr(u.find('/', 17)) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_text + "\r\n");

  EXPECT_EQ(test_support::round_trip(port, "GET\r\n\r\n"), answer(400, "Bad Request", "Bad request"));
  EXPECT_EQ(test_support::round_trip(port, "GET /" + std::string(70000, 'a')), answer(400, "Bad Request", "Bad request"));

  EXPECT_EQ(test_support::recv_to_end(slow), answer(408, "Request Timeout", "Request timeout"));
  ::close(slow);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(14));
  const std::string log = app.log_text();
  const std::string line = "INFO html_serve.request outcome=refused status=408";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + line.size()), std::string::npos) << log;
}

// A head that announces a body its peer never sends is answered on the
// head: a GET or HEAD waits for no body, and a refusal (the method, the
// Host, the grant, a body past the reader's cap) is made before any is
// waited for. Eight such connections, held open, take no worker from the
// page fetched beside them.
TEST(DesktopOpen, AnnouncedBodiesNeverSentHoldNoWorkerOfTheHtmlServer) {
  DesktopSandbox s;
  test_support::AppSandbox app("quorrin-serve-bodies");
  const auto [u, port_text, port] = report_granted(s, app);
  ASSERT_FALSE(u.empty());
  const std::string page = u.substr(u.find('/', 17));
  const std::string ours = "Host: 127.0.0.1:" + port_text + "\r\n";
  const std::string owed = "Content-Length: 100\r\n\r\n";
  struct Held {
    std::string head, status, body;
  } held[] = {
      {"GET " + page + " HTTP/1.1\r\n" + ours + owed, "HTTP/1.1 200 OK", "<h1>r</h1>"},
      {"GET " + page + " HTTP/1.1\r\n" + ours + owed, "HTTP/1.1 200 OK", "<h1>r</h1>"},
      {"HEAD " + page + " HTTP/1.1\r\n" + ours + owed, "HTTP/1.1 200 OK", ""},
      {"GET " + page + " HTTP/1.1\r\nHost: evil.example\r\n" + owed, "HTTP/1.1 403 Forbidden", "Not available"},
      {"GET " + page + " HTTP/1.1\r\n" + owed, "HTTP/1.1 403 Forbidden", "Not available"},
      {"POST " + page + " HTTP/1.1\r\n" + ours + owed, "HTTP/1.1 405 Method Not Allowed", "Not available"},
      {"GET /0123456789abcdef0123456789abcdef/report.html HTTP/1.1\r\n" + ours + owed, "HTTP/1.1 404 Not Found",
       "Not available"},
      {"GET " + page + " HTTP/1.1\r\n" + ours + "Content-Length: 1049601\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Bad request"},
  };
  std::vector<int> fds;
  for (const auto& h : held) {
    fds.push_back(test_support::loopback_connect(port, std::chrono::seconds(40)));
    ASSERT_GE(fds.back(), 0);
    test_support::send_all(fds.back(), h.head);
  }
  // The page, as a browser asks for it, while all eight still owe their bodies.
  auto got = fetch(s.root.path(), u);
  EXPECT_EQ(got.status, 200) << got.headers << app.log_text();
  EXPECT_EQ(got.body, "<h1>r</h1>");
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string answer = test_support::recv_to_end(fds[i]);
    EXPECT_EQ(test_support::status_line(answer), held[i].status) << held[i].head << answer;
    EXPECT_EQ(test_support::body_of(answer), held[i].body) << held[i].head;
    ::close(fds[i]);
  }
  const std::string log = app.log_text();
  EXPECT_EQ(log.find("status=408"), std::string::npos) << log;
  for (const char* line : {"html_serve.request outcome=refused status=403", "html_serve.request outcome=refused status=405",
                           "html_serve.request outcome=refused status=404", "html_serve.request agent=a3 outcome=served bytes=10"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(DesktopOpen, AGrantedVideoIsServedToThePageAloneInPieces) {
  DesktopSandbox s;
  // 9 MiB and a bit: more than one answer's worth.
  std::string video(9 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(s.project() / "demo.MP4", std::ios::binary) << video;
  std::ofstream(s.clone() / "clip.webm") << "webm";
  std::ofstream(s.root / "secret.key") << "k";
  stdfs::create_symlink(s.root / "secret.key", s.project() / "key.mp4");
  stdfs::create_directories(s.project() / "folder.mp4");
  stdfs::create_directories(s.root / "plain");
  stdfs::create_directory_symlink(s.root / "plain", s.project() / "dirlink.mp4");
  test_support::AppSandbox app("quorrin-media-app");
  test_support::write_file(app.doc(), s.document());
  app.start(QUORRIN_BIN);
  const stdfs::path home_mov = app.home() / "home.mov";
  std::ofstream(home_mov) << "mov";
  auto grant = [&](const char* agent, const std::string& path) {
    return app.call("plugin:agents|gui_allow_media", bj::object{{"projectId", "p1"}, {"agentId", agent}, {"path", path}});
  };
  struct Case {
    const char* agent;
    std::string path, answer;
    bool ok;
  } cases[] = {
      {"a1", " demo.MP4 ", (s.project() / "demo.MP4").string(), true},
      {"a2", "clip.webm", (s.clone() / "clip.webm").string(), true},
      {"a2", (s.root / "into-clone/clip.webm").string(), (s.clone() / "clip.webm").string(), true},
      {"a1", "~/home.mov", home_mov.string(), true},
      {"a1", "notes.txt", "notVideo", false},
      {"a1", "key.mp4", "notVideo", false},
      {"a1", "folder.mp4", "missing", false},
      {"a1", "gone.mp4", "missing", false},
      // The name is judged first: what is not there and not a video is "notVideo".
      {"a1", "gone.txt", "notVideo", false},
      {"a1", "  ", "notVideo", false},
      // What the name leads to is judged before its own name: a folder.
      {"a1", "dirlink.mp4", "missing", false},
      {"a4", "demo.MP4", "remote", false},
      {"a3", "demo.MP4", "cloneNotReady", false},
      // The agent's folder is asked for first, whatever the path names.
      {"a3", (s.project() / "demo.MP4").string(), "cloneNotReady", false},
      {"a3", "notes.txt", "cloneNotReady", false},
      {"a9", "demo.MP4", "agent not found", false},
  };
  auto encoded = [](const stdfs::path& p) {
    std::string enc;
    for (unsigned char ch : p.string()) {
      static const char* hex = "0123456789ABCDEF";
      if (std::isalnum(ch) || ch == '-' || ch == '_') enc += static_cast<char>(ch);
      else enc += std::string("%") + hex[ch >> 4] + hex[ch & 15];
    }
    return enc;
  };
  // A grant is an address of its own: "/asset/", its token, the file.
  std::map<std::string, std::string> address;
  for (const auto& c : cases) {
    auto [ok, v] = grant(c.agent, c.path);
    EXPECT_EQ(ok, c.ok) << c.agent << " [" << c.path << "]: " << v;
    if (!c.ok) {
      EXPECT_EQ(v, bj::value(c.answer)) << c.agent << " [" << c.path << "]";
      continue;
    }
    ASSERT_TRUE(v.is_string()) << v;
    std::string got(v.as_string());
    EXPECT_TRUE(got.starts_with("/asset/") && got.size() > 72 && got[71] == '/') << got;
    EXPECT_EQ(got.substr(72), encoded(c.answer)) << got;
    address[c.answer] = got;
  }
  auto log = app.log_text();
  EXPECT_NE(log.find("INFO media_serve.grant agent=a1 outcome=granted"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO media_serve.grant agent=a4 outcome=refused reason=remote"), std::string::npos) << log;
  // A folder that cannot be had is the agent's refusal, not the grant's.
  EXPECT_EQ(log.find("media_serve.grant agent=a3"), std::string::npos) << log;

  const std::string origin = "http://127.0.0.1:" + std::to_string(app.port());
  auto asset = [&](const stdfs::path& p) {
    auto it = address.find(p.string());
    return origin + (it != address.end() ? it->second : "/asset/" + std::string(64, '0') + "/" + encoded(p));
  };
  const std::string page = "-H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Dest: video' ";
  const std::string url = asset(s.project() / "demo.MP4");
  // A media element's open-ended range is answered one piece at a time.
  auto first = fetch(s.root.path(), url, page + "-H 'Range: bytes=0-'");
  EXPECT_EQ(first.status, 206) << first.headers;
  EXPECT_NE(first.headers.find("Content-Type: video/mp4"), std::string::npos) << first.headers;
  EXPECT_NE(first.headers.find("Content-Range: bytes 0-8388607/9437189"), std::string::npos) << first.headers;
  EXPECT_TRUE(first.body == video.substr(0, 8388608));
  auto rest = fetch(s.root.path(), url, page + "-H 'Range: bytes=8388608-'");
  EXPECT_EQ(rest.status, 206);
  EXPECT_NE(rest.headers.find("Content-Range: bytes 8388608-9437188/9437189"), std::string::npos) << rest.headers;
  EXPECT_TRUE(rest.body == video.substr(8388608));
  auto tail = fetch(s.root.path(), url, page + "-H 'Range: bytes=-5'");
  EXPECT_EQ(tail.body, video.substr(video.size() - 5));
  EXPECT_EQ(fetch(s.root.path(), url, page + "-H 'Range: bytes=9437189-'").status, 416);
  EXPECT_EQ(fetch(s.root.path(), url, page + "-H 'Range: bytes=0-1,4-5'").status, 416);
  auto small = fetch(s.root.path(), asset(s.clone() / "clip.webm"), page);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "webm");
  EXPECT_NE(small.headers.find("Content-Type: video/webm"), std::string::npos) << small.headers;

  // Nothing else: not without the page's fetch, not a path never granted
  // (though readable), not a granted file whose path now leads elsewhere.
  EXPECT_EQ(fetch(s.root.path(), url).status, 403);
  EXPECT_EQ(fetch(s.root.path(), url, "-H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Dest: video' ").status, 403);
  // The page's own scripts are not its media element: a grant is not theirs.
  for (const char* dest : {"empty", "document", "image"})
    EXPECT_EQ(fetch(s.root.path(), url, std::string("-H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Dest: ") + dest + "' ").status,
              403)
        << dest;
  EXPECT_EQ(fetch(s.root.path(), asset(s.root / "secret.key"), page).status, 404);
  EXPECT_EQ(fetch(s.root.path(), asset(s.project() / "notes.txt"), page).status, 404);
  stdfs::remove(home_mov);
  stdfs::create_symlink(s.root / "secret.key", home_mov);
  auto swapped = fetch(s.root.path(), asset(home_mov), page);
  EXPECT_EQ(swapped.status, 404);
  EXPECT_EQ(swapped.body.find('k'), std::string::npos);
  // A token serves only the file it was given for, and a path only under
  // a token that was given for it.
  const std::string webm_token = address.at((s.clone() / "clip.webm").string()).substr(7, 64);
  EXPECT_EQ(fetch(s.root.path(), origin + "/asset/" + webm_token + "/" + encoded(s.project() / "demo.MP4"), page).status,
            404);
  EXPECT_EQ(fetch(s.root.path(), origin + "/asset/" + encoded(s.project() / "demo.MP4"), page).status, 404);
}

// An agent on an SSH host (the loopback sshd, reached by the ssh of this
// PC's distribution): its page and a sub-resource are read over ssh with
// the same checks, a link leading out of its clone is refused there, and
// once the host's sshd is gone the page's request answers 502.
TEST(DesktopOpen, AnSshHostAgentsHtmlIsReadOverSshAndA502OnceItsSshdIsGone) {
  test_support::AppSandbox app("quorrin-serve-ssh");
  test_support::TempDir sshd_dir{"quorrin-serve-sshd"};
  std::optional<test_support::LocalSshd> sshd;
  sshd.emplace(sshd_dir.path());
  const stdfs::path base = sshd_dir.path() / "base";
  const stdfs::path clone = base / "clones/p1/h-a1";
  stdfs::create_directories(clone / "css");
  std::ofstream(clone / "index.html") << "<link rel=stylesheet href=css/site.css><p>on the host</p>";
  std::ofstream(clone / "css/site.css") << "p{color:red}";
  std::ofstream(sshd_dir.path() / "secret.html") << "secret";
  stdfs::create_symlink(sshd_dir.path() / "secret.html", clone / "out.html");
  stdfs::create_directory_symlink(sshd_dir.path(), clone / "outdir");
  stdfs::create_symlink(clone / "css/site.css", clone / "alias.css");
  std::ofstream(clone / "bigger.html") << std::string(33554433, 'b');
  const auto home = app.distro() / "home/quorrin";
  stdfs::create_directories(home);
  stdfs::create_directories(app.distro() / "usr/local/bin");
  std::ofstream(app.distro() / "usr/local/bin/ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n";
  stdfs::permissions(app.distro() / "usr/local/bin/ssh", stdfs::perms::owner_all);
  sshd->write_client_config(home, {"box"});
  bj::object agent{{"id", "h-a1"}, {"kind", "claude"}, {"label", "On box"}, {"createdAt", 1}, {"uiMode", "gui"},
                   {"hostId", "h1"}, {"clonePath", clone.string()}};
  bj::object project{{"id", "p1"}, {"name", "Alpha"}, {"path", (app.root / "src/alpha").string()},
                     {"agents", bj::array{agent}}, {"createdAt", 1}};
  bj::object host{{"id", "h1"}, {"alias", "box"}, {"label", "Box"}, {"createdAt", 1}, {"provisioned", true},
                  {"remoteBaseRoot", base.string()}};
  stdfs::create_directories(app.root / "src/alpha");
  test_support::write_file(app.doc(), bj::serialize(bj::object{{"schemaVersion", 1},
                                                               {"projects", bj::array{project}},
                                                               {"hosts", bj::array{host}}}));
  app.start(QUORRIN_BIN, app.standin_env(STANDINS_DIR));
  auto grant = [&](const std::string& path) {
    return app.call("plugin:agents|gui_serve_html", bj::object{{"projectId", "p1"}, {"agentId", "h-a1"}, {"path", path}});
  };
  auto [ok, url] = grant((clone / "index.html").string());
  ASSERT_TRUE(ok) << url << app.log_text();
  const std::string u(url.as_string());
  ASSERT_TRUE(u.ends_with("/index.html")) << u;
  const std::string at = u.substr(0, u.size() - std::string("index.html").size());
  EXPECT_NE(app.log_text().find("html_serve.grant agent=h-a1 remote=true outcome=granted"), std::string::npos);
  struct Request {
    std::string path, extra;
    int status;
    std::string body;
  } requests[] = {
      {"index.html", "", 200, "<link rel=stylesheet href=css/site.css><p>on the host</p>"},
      {"css/site.css", "", 200, "p{color:red}"},
      {"index.html", "-I", 200, ""},
      {"alias.css", "", 200, "p{color:red}"},
      {"out.html", "", 404, "This file is not available."},
      {"outdir/secret.html", "", 404, "This file is not available."},
      {"missing.html", "", 404, "This file is not available."},
      {"bigger.html", "", 413, "This file is too large to open here."},
      {"index.html", "-X DELETE", 405, "Not available"},
  };
  for (const auto& r : requests) {
    auto f = fetch(app.root.path(), at + r.path, r.extra);
    EXPECT_EQ(f.status, r.status) << r.path << " " << r.extra << f.headers;
    if (r.extra != "-I") {
      EXPECT_EQ(f.body, r.body) << r.path << " " << r.extra;
    }
  }
  // A name with the shell's and tmux's characters reaches the host as one
  // word: served as it is, nothing run.
  const std::string hostile = "a $(touch ran) `touch ran2`; 'q' #{pane} \"x\" %41.html";
  std::ofstream(clone / hostile) << "hostile name";
  auto [hok, hurl] = grant(hostile);
  ASSERT_TRUE(hok) << hurl;
  // Asked on a socket of its own: the address holds a quote no shell of
  // the test's should see.
  const std::string hu(hurl.as_string());
  const std::string host_port = hu.substr(7, hu.find('/', 7) - 7);
  const auto port = static_cast<uint16_t>(std::stoi(host_port.substr(host_port.find(':') + 1)));
  auto named = test_support::round_trip(port, "GET " + hu.substr(hu.find('/', 7)) + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n");
  EXPECT_EQ(test_support::status_line(named), "HTTP/1.1 200 OK") << hu;
  EXPECT_EQ(test_support::body_of(named), "hostile name");
  EXPECT_FALSE(stdfs::exists(clone / "ran") || stdfs::exists(clone / "ran2") || stdfs::exists(sshd_dir.path() / "home/ran"));
  for (const auto& [path, word] : std::vector<std::pair<std::string, std::string>>{
           {"out.html", "fileNotFound"}, {"bigger.html", "fileTooLarge"}, {"../x/index.html", "outsideAgentFolder"}}) {
    auto [good, v] = grant(path);
    EXPECT_FALSE(good) << path;
    EXPECT_EQ(v, bj::value(word)) << path;
  }

  sshd->kill_all();
  auto gone = fetch(app.root.path(), at + "index.html");
  EXPECT_EQ(gone.status, 502) << gone.headers;
  EXPECT_EQ(gone.body, "The thread's box could not be reached.");
  auto [refused, why] = grant("index.html");
  EXPECT_FALSE(refused);
  EXPECT_EQ(why, bj::value("hostUnreachable"));
  const auto log = app.log_text();
  EXPECT_NE(log.find("html_serve.request agent=h-a1 outcome=refused reason=hostUnreachable"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quorrin::app
