// The app's side of the engine link without an engine: its settings, the
// refusals of an engine it cannot reach or start, the placement it reads
// from the document, and the follow commands' subscription counts.
#include "plugin/core/link_services.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "plugin/core/app_state.h"
#include "plugin/core/plugin.h"
#include "plugin/engine_link/subscriptions.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/engine_link/token.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
namespace el = engine_link;
namespace vz = quorrin::vuvudazid;

// Each row fills a MapEnvironment and states what from_env must make of it. The app's own path is
// /opt/q/quorrin, so a binary that no variable names is expected beside it, as /opt/q/tillerd.
TEST(LinkSettings, PortsBinaryAndEngineFolderFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    // An other of 0 means that there is no second slot.
    uint16_t port, other;
    // An empty string stands for a value that is not set, matching the value_or("") in the checks
    // below.
    std::string bin, dir;
  };
  // The first two rows show the slots as a pair: 3044 gives 3045 as the other, and 3045 gives
  // 3044. They also cover untidy paths: HOME "/h/" adds no double slash, and XDG_DATA_HOME " /x/ "
  // loses its blanks and its last slash. Naming 41000 as both port and other port yields 0 for the
  // other. In the last row port 0 counts as no port, and a blank XDG_DATA_HOME without HOME leaves
  // no engine folder.
  const Case cases[] = {
      {{{"HOME", "/h/"}}, 3044, 3045, "/opt/q/tillerd", "/h/.local/share/quorrin/engines/channels"},
      {{{"HOME", "/h"}, {"QUORRIN_TILLERD_PORT", "3045"}, {"XDG_DATA_HOME", " /x/ "}}, 3045, 3044, "/opt/q/tillerd",
       "/x/quorrin/engines/channels"},
      // A port off the two slots has no other slot unless one is named.
      {{{"HOME", "/h"}, {"QUORRIN_TILLERD_PORT", "41000"}}, 41000, 0, "/opt/q/tillerd", "/h/.local/share/quorrin/engines/channels"},
      {{{"HOME", "/h"}, {"QUORRIN_TILLERD_PORT", "41000"}, {"QUORRIN_TILLERD_OTHER_PORT", "41000"}}, 41000, 0,
       "/opt/q/tillerd", "/h/.local/share/quorrin/engines/channels"},
      // Words that are no port leave the default.
      {{{"HOME", "/h"}, {"QUORRIN_TILLERD_PORT", "70000"}, {"QUORRIN_TILLERD_BIN", "/b/tillerd"}}, 3044, 3045,
       "/b/tillerd", "/h/.local/share/quorrin/engines/channels"},
      {{{"QUORRIN_TILLERD_PORT", "0"}, {"XDG_DATA_HOME", "  "}}, 3044, 3045, "/opt/q/tillerd", ""},
  };
  for (const auto& c : cases) {
    platform::MapEnvironment env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto s = LinkSettings::from_env(env, std::filesystem::path("/opt/q/quorrin"));
    // The number of variables is printed on failure as a hint to the row; several rows share a
    // count, so it narrows the search rather than ending it.
    EXPECT_EQ(s.port, c.port) << c.env.size();
    EXPECT_EQ(s.other_port, c.other);
    // The supervision settings must carry the same pair in the same order, own port first.
    EXPECT_EQ(s.connector.io.supervision.slot_ports[0], c.port);
    EXPECT_EQ(s.connector.io.supervision.slot_ports[1], c.other);
    EXPECT_EQ(s.engine_binary.value_or(""), c.bin);
    EXPECT_EQ(s.engine_dir.value_or("").string(), c.dir);
  }
}

// Builds an AppState on the folders and document of TestApp, with link services whose engine can
// be neither reached nor started. app is declared first and so destroyed last, after the fixture
// has let go of the state and services that use its folders.
struct AppLink : ::testing::Test {
  vz::testing::TestApp app;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::shared_ptr<AppLinkServices> svc;
  void SetUp() override {
    // Sharing app.state lets a test edit app.state->document and have svc see the edit.
    st->vuvudazid = app.state;
    st->notifier = app.notifier;
    st->folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                       app.dir.path() / "home");
    LinkSettings s;
    s.port = 1;  // nothing answers there
    s.engine_binary = app.dir.path() / "no-tillerd";
    s.engine_dir = app.dir.path() / "engine";
    svc = std::make_shared<AppLinkServices>(st, nullptr, s);
    st->link_services = svc;
  }
  std::filesystem::path token() const { return app.dir.path() / "config/apps/agents/tillerd-token"; }
};

TEST_F(AppLink, AnEngineItCannotStartOrATokenOthersCanReadIsRefusedWithItsWord) {
  auto r = svc->local_engine_ensure(*st->engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "noBinary");
  EXPECT_FALSE(std::filesystem::exists(token()));  // no token made for an engine that never ran
  // A shipped file that may not be run is no engine either.
  std::ofstream(app.dir.path() / "no-tillerd") << "#!/bin/sh\n";
  // ofstream creates files without execute permission, so the path now exists but still cannot be
  // run, and the answer stays noBinary.
  EXPECT_EQ(svc->local_engine_ensure(*st->engine).error().reason, "noBinary");
  // The token reader refuses a file others may read.
  std::filesystem::create_directories(token().parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mode changes and the token is read.
  std::ofstream(token()) << "t0k3n";
  ::chmod(token().c_str(), 0644);
  // Mode 0644 lets group and others read, which is enough for a refusal although the same content
  // is accepted below under 0600.
  auto t = svc->engine_token();
  ASSERT_FALSE(t);
  EXPECT_EQ(el::engine_token_error_text(t.error()), "tillerdTokenInsecure");
  ::chmod(token().c_str(), 0600);
  EXPECT_EQ(svc->engine_token().value_or(""), "t0k3n");
  // Hosts are not reached by this build.
  EXPECT_EQ(svc->remote_engine_ensure(*st->engine, el::RemoteEndpoint{}).error().reason, "launchFailed");
  EXPECT_FALSE(svc->relay_connect(el::RemoteEndpoint{}));
}

TEST_F(AppLink, PlacementComesFromTheDocument) {
  {
    // The block ends before the services are asked, because they read this same document and a
    // lock still held here could block them.
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d = vz::testing::doc_with("p1");
    vz::Agent here, there;
    here.id = "a-here";
    there.id = "a-there";
    there.host_id = "h1";
    // here has no host_id and so counts as local; there names h1, which joins the hosts below.
    d.projects[0].agents = {here, there};
    vz::Host h;
    h.id = "h1";
    h.alias = "box";
    h.remote_base_root = "/srv/q";
    d.hosts.push_back(h);
  }
  EXPECT_EQ(svc->agent_home("a-here").kind, el::AgentHome::local);
  auto there = svc->agent_home("a-there");
  EXPECT_EQ(there.kind, el::AgentHome::host);
  EXPECT_EQ(there.host_id, "h1");
  // An id in no project gets its own answer, so it is not mistaken for a local agent.
  EXPECT_EQ(svc->agent_home("nobody").kind, el::AgentHome::not_listed);
  auto h = svc->host_record("h1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->alias, "box");
  EXPECT_EQ(h->remote_base_root.value_or(""), "/srv/q");
  EXPECT_FALSE(svc->host_record("h2"));
}

TEST_F(AppLink, FollowCommandsCountViewsOnEveryClientOfTheAgent) {
  // Both executors run their work at once on the calling thread, so a command has answered by the
  // time invoke returns.
  Plugin plugin{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
  plugin.manage(st);
  plugin.manage(std::make_shared<CommandRuns>());
  // A second client, listed as a peer of the main engine, shows that one command reaches both.
  auto peer = std::make_shared<el::EngineClient>(el::LocalEndpoint{9});
  peer->role.store(el::ClientRole::Peer);
  st->engine->peer_clients.with([&](auto& l) { l.push_back(peer); });
  // Returns the body of the answer, or "no answer" if the responder was not called, so silence
  // cannot pass for the "null" of a success. The responder writes to a local of this call, which
  // works because the executors run inline.
  auto call = [&](std::string name, bj::object args) {
    std::optional<platform::shell::IpcAnswer> answer;
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|" + name;
    inv.args = std::move(args);
    inv.responder = platform::shell::Responder([&](platform::shell::IpcAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(plugin.invoke(inv));
    return answer ? answer->body : std::string("no answer");
  };
  auto counts = [&](const std::string& agent) {
    return std::pair{el::engine_link_ui_subscribed(*st->engine, agent), el::engine_link_ui_subscribed(*peer, agent)};
  };
  EXPECT_EQ(call("gui_subscribe", {{"agentId", "a1"}}), "null");
  EXPECT_EQ(call("gui_subscribe", {{"agentId", "a1"}}), "null");
  EXPECT_EQ(call("gui_unsubscribe", {{"agentId", "a1"}}), "null");
  // Two subscribes and one unsubscribe leave one view, so both clients still follow a1; the next
  // unsubscribe brings the count to zero.
  EXPECT_EQ(counts("a1"), (std::pair{true, true}));
  EXPECT_EQ(call("gui_unsubscribe", {{"agentId", "a1"}}), "null");
  EXPECT_EQ(counts("a1"), (std::pair{false, false}));
  // One unsubscribe too many is still answered with null.
  EXPECT_EQ(call("gui_unsubscribe", {{"agentId", "a1"}}), "null");
  // Subscribed without a connection: both engines are asked again after the next connect.
  EXPECT_TRUE(st->engine->engine_subscriptions.copy().contains("a1"));
  EXPECT_TRUE(peer->engine_subscriptions.copy().contains("a1"));
  EXPECT_EQ(call("gui_observe", {{"agentIds", bj::array{"a2", "a3"}}}), "null");
  // This set is separate from the view count: a1 stays in it though its views are gone, and
  // observing adds a2 and a3.
  EXPECT_EQ(st->engine->engine_subscriptions.copy(), (std::set<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(counts("a2"), (std::pair{false, false}));  // observing follows no stream
}

}  // namespace
}  // namespace quorrin::agents
