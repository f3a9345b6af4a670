// The app's side of the engine link without an engine: its settings, the
// refusals of an engine it cannot reach or start, the placement it reads
// from the document, and the follow commands' subscription counts.
#include "plugin/engines/link_services.h"
#include "plugin/engines/engines_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

#include <boost/json.hpp>

#include <fstream>

#include "plugin/kernel/app_state.h"
#include "plugin/plugin.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/subscriptions.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/engine_link/token.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/command_run/command_runs.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
namespace el = engine_link;
namespace vz = quorrin::vuvudazid;

// Runs a table of environments through from_env, with a fresh MapEnvironment for each row so that
// no knob leaks into the next one. The executable path stays the same for all rows, which lets the
// resource directory be checked once per row against a single value. The part after the loop
// covers the build number, the port base and a missing executable path.
TEST(LinkSettings, PortsResourcesAndTestKnobsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    // Expected slot ports, first and second. The pair is taken whole or not at all: "41000,41001"
    // yields 41000 and 41001, while "41000,41000", "41000" and "a,b" each leave 3044 and 3045.
    uint16_t port, other;
    // Expected channel after trimming: " dev " becomes "dev", and a value of blanks counts as
    // unset and gives "nightly".
    std::string channel;
    // Expected attach port. A valid value also takes the first slot, so 41002 gives the pair 41002
    // and 3045; 70000 does not fit in 16 bits and leaves both the pair and the attach port
    // untouched.
    std::optional<uint16_t> attach;
  };
  const Case cases[] = {
      {{}, 3044, 3045, "nightly", std::nullopt},
      // The old knobs move nothing: the engine ports are fixed.
      {{{"QUORRIN_TILLERD_PORT", "3045"}, {"QUORRIN_TILLERD_BIN", "/b/tillerd"}}, 3044, 3045, "nightly", std::nullopt},
      {{{"QUORRIN_TEST_ENGINE_PORTS", "41000,41001"}, {"QUORRIN_TEST_CHANNEL", " dev "}}, 41000, 41001, "dev",
       std::nullopt},
      // Two equal ports, one port or words are no pair.
      {{{"QUORRIN_TEST_ENGINE_PORTS", "41000,41000"}}, 3044, 3045, "nightly", std::nullopt},
      {{{"QUORRIN_TEST_ENGINE_PORTS", "41000"}}, 3044, 3045, "nightly", std::nullopt},
      {{{"QUORRIN_TEST_ENGINE_PORTS", "a,b"}, {"QUORRIN_TEST_CHANNEL", "  "}}, 3044, 3045, "nightly", std::nullopt},
      {{{"QUORRIN_TEST_ENGINE_ATTACH", "41002"}}, 41002, 3045, "nightly", 41002},
      {{{"QUORRIN_TEST_ENGINE_ATTACH", "70000"}}, 3044, 3045, "nightly", std::nullopt},
  };
  for (const auto& c : cases) {
    platform::MapEnvironment env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto s = LinkSettings::from_env(env, std::filesystem::path("/opt/q/quorrin"));
    EXPECT_EQ(s.connector.io.supervision.slot_ports[0], c.port) << c.env.size();
    EXPECT_EQ(s.connector.io.supervision.slot_ports[1], c.other);
    EXPECT_EQ(s.ensure.channel_word, c.channel);
    EXPECT_EQ(s.attach_port, c.attach);
    // The resource directory is the folder holding the executable, so /opt/q/quorrin gives /opt/q.
    EXPECT_EQ(s.ensure.resource_dir.value_or("").string(), "/opt/q");
  }
  platform::MapEnvironment env;
  // A leading plus sign is accepted by the number parsing, so this reads as 77.
  env.set("QUORRIN_TEST_BUILD_NUMBER", "+77");
  env.set("QUORRIN_PORT_BASE", "6000");
  // Without an executable path there is no folder to derive, and resource_dir stays empty instead
  // of becoming an empty path.
  auto s = LinkSettings::from_env(env, std::nullopt);
  EXPECT_EQ(s.ensure.build_number, 77u);
  EXPECT_EQ(s.ensure.port_base, 6000);
  EXPECT_FALSE(s.ensure.resource_dir);
}

// Constructing the services is what fills engine_bundle in the shared state. The test reads it
// before and after, and expects the same resource directory and build number that from_env put
// into the settings.
TEST(LinkSettings, TheServicesNameTheEngineBuildAHostIsGiven) {
  auto st = std::make_shared<AppState>();
  EXPECT_FALSE(st->get<EnginesState>().engine_bundle);  // no services: nothing bundled to push
  platform::MapEnvironment env;
  env.set("QUORRIN_TEST_BUILD_NUMBER", "77");
  auto svc = std::make_shared<AppLinkServices>(st, nullptr, LinkSettings::from_env(env, std::filesystem::path("/opt/q/quorrin")));
  const auto& b = st->get<EnginesState>().engine_bundle;
  ASSERT_TRUE(b);
  EXPECT_EQ(b->resource_dir.value_or("").string(), "/opt/q");
  EXPECT_EQ(b->build_number, 77u);
}

// Gives each test an AppState wired to a temporary app, plus services set to attach to a port
// where no engine listens. The document, notifier and folders are put into the state before the
// services are built on it, and the services are then stored back into the state so that code
// holding just the state can find them.
struct AppLink : ::testing::Test {
  vz::testing::TestApp app;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::shared_ptr<AppLinkServices> svc;
  void SetUp() override {
    st->vuvudazid = app.state;
    st->notifier = app.notifier;
    st->folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                       app.dir.path() / "home");
    LinkSettings s;
    s.attach_port = 1;  // nothing answers there
    // Only the path is set here. No file exists at it until a test writes one, so the services
    // start without a readable token.
    s.attach_token_file = token();
    svc = std::make_shared<AppLinkServices>(st, nullptr, s);
    st->link_services = svc;
  }
  std::filesystem::path token() const { return app.dir.path() / "token"; }
};

// Walks through the refusals one after another: the local engine, the token file, then two calls
// for a host the document lacks. Each refusal is compared by its exact word, so changing such a
// word breaks this test.
TEST_F(AppLink, AnEngineThatDoesNotAnswerOrATokenOthersCanReadIsRefusedWithItsWord) {
  auto r = svc->local_engine_ensure(*st->engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "notAnswering");
  EXPECT_FALSE(svc->engine_token());  // no token before an engine was reached
  // The token reader refuses a file others may read.
  std::ofstream(token()) << "t0k3n";
  ::chmod(token().c_str(), 0644);
  // The reader is called directly, so this step does not depend on the attach port. Mode 0644 lets
  // group and others read the file, which is enough for a refusal although the content itself
  // could be read.
  auto t = el::engine_link_token_read_file(token());
  ASSERT_FALSE(t);
  EXPECT_EQ(el::engine_token_error_text(t.error()), "tillerdTokenInsecure");
  // A host the document does not know is not reached, nor one without a forward.
  el::RemoteEndpoint nowhere;
  nowhere.host_id = "h-none";
  EXPECT_EQ(svc->remote_engine_ensure(*st->engine, nowhere).error().reason, "launchFailed");
  EXPECT_FALSE(svc->relay_connect(nowhere));
}

// A host record gone, or one whose transport cannot be resolved, fails the
// cycle as a launch before any ensure: no ensure line is written for it.
TEST_F(AppLink, AHostGoneOrUnresolvableFailsTheLaunchWithoutAnEnsureLine) {
  {
    // The lock ends with this block, before the services are called, so they are free to take the
    // document's mutex themselves.
    std::lock_guard lk(app.state->document.mutex);
    vz::Host h;
    h.id = "h-bad";
    // An alias starting with a dash would be read by ssh as an option and not as a host name, so
    // this record exists but yields no transport.
    h.alias = "-oProxyCommand=x";
    app.state->document.doc.hosts.push_back(h);
  }
  for (const char* id : {"h-none", "h-bad"}) {
    SCOPED_TRACE(id);
    // A new capture for each id keeps the lines of one round from counting in the other.
    test_support::LogCapture logs;
    el::RemoteEndpoint ep;
    ep.host_id = id;
    auto r = svc->remote_engine_ensure(*st->engine, ep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, "launchFailed");
    EXPECT_TRUE(logs.matching("tillerd.remote_ensure").empty()) << testing::PrintToString(logs.lines());
  }
}

// Fills the document with one local agent and one on host h1, then asks the services where each
// lives. An agent without a host_id is local, one with a host_id is placed on that host, and an
// unknown id is reported as not listed, which keeps it apart from local.
TEST_F(AppLink, PlacementComesFromTheDocument) {
  {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    // Replaces the whole document, so this must come before the agents and the host are added;
    // projects[0] below is the project p1 made here.
    d = vz::testing::doc_with("p1");
    vz::Agent here, there;
    here.id = "a-here";
    there.id = "a-there";
    there.host_id = "h1";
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
  EXPECT_EQ(svc->agent_home("nobody").kind, el::AgentHome::not_listed);
  auto h = svc->host_record("h1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->alias, "box");
  EXPECT_EQ(h->remote_base_root.value_or(""), "/srv/q");
  // A missing host gives an empty result, not a default record.
  EXPECT_FALSE(svc->host_record("h2"));
}

// An agent is served when this PC's engine, one of its peers, a host's
// engine or one of that host's peer engines knows it; nobody else.
TEST_F(AppLink, AnAgentIsServedByAnyEngineOrPeerThatKnowsIt) {
  // Installs the engine_link_serves callback that the expectations below call through the state.
  engine_link_serves_install(*st);
  // Builds a client that was never connected and sets just its role and known agents. The lookup
  // must therefore work from these sets alone, without asking an engine.
  auto knowing = [](std::string agent, el::ClientRole role) {
    auto c = std::make_shared<el::EngineClient>(el::LocalEndpoint{9});
    c->role.store(role);
    c->known_agents.with([&](auto& s) { s.insert(agent); });
    return c;
  };
  st->engine->known_agents.with([](auto& s) { s.insert("a-here"); });
  st->engine->peer_clients.set({knowing("a-here-peer", el::ClientRole::Peer)});
  auto host = knowing("a-host", el::ClientRole::Primary);
  host->peer_clients.set({knowing("a-host-peer", el::ClientRole::Peer)});
  {
    // The mutex guards the clients map and is released before engine_link_serves is called, which
    // has to look through the same hosts.
    std::lock_guard g(st->engine_hosts->mu);
    st->engine_hosts->clients["h1"] = host;
  }
  for (const char* served : {"a-here", "a-here-peer", "a-host", "a-host-peer"})
    EXPECT_TRUE(st->engine_link_serves(served)) << served;
  EXPECT_FALSE(st->engine_link_serves("a-nobody"));
}

// Drives the follow commands through the plugin's own invoke path and checks the result on the
// local engine's client and on one peer. Both executors run their work at once on this thread, so
// an answer is there as soon as invoke returns.
TEST_F(AppLink, FollowCommandsCountViewsOnEveryClientOfTheAgent) {
  Plugin plugin{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
  plugin.manage(st);
  plugin.manage(std::make_shared<CommandRuns>());
  auto peer = std::make_shared<el::EngineClient>(el::LocalEndpoint{9});
  peer->role.store(el::ClientRole::Peer);
  st->engine->peer_clients.with([&](auto& l) { l.push_back(peer); });
  // The responder writes to a local variable by reference. That holds because the work has
  // finished before call returns; with a deferring executor the local would be gone by then. If
  // nothing answered, the text "no answer" makes the comparison fail readably.
  auto call = [&](std::string name, bj::object args) {
    std::optional<platform::shell::IpcAnswer> answer;
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|" + name;
    inv.args = std::move(args);
    inv.responder = platform::shell::Responder([&](platform::shell::IpcAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(plugin.invoke(inv));
    return answer ? answer->body : std::string("no answer");
  };
  // Followed state of the local engine first, then of the peer.
  auto counts = [&](const std::string& agent) {
    return std::pair{el::engine_link_agent_followed(*st->engine, agent), el::engine_link_agent_followed(*peer, agent)};
  };
  EXPECT_EQ(call("gui_subscribe", {{"agentId", "a1"}}), "null");
  EXPECT_EQ(call("gui_subscribe", {{"agentId", "a1"}}), "null");
  EXPECT_EQ(call("gui_unsubscribe", {{"agentId", "a1"}}), "null");
  // Two subscribes less one unsubscribe leave one view, so the agent is still followed on both
  // clients; the next unsubscribe brings the count to zero.
  EXPECT_EQ(counts("a1"), (std::pair{true, true}));
  EXPECT_EQ(call("gui_unsubscribe", {{"agentId", "a1"}}), "null");
  EXPECT_EQ(counts("a1"), (std::pair{false, false}));
  // One unsubscribe too many is still answered normally.
  EXPECT_EQ(call("gui_unsubscribe", {{"agentId", "a1"}}), "null");
  // Subscribed without a connection: both engines are asked again after the next connect.
  EXPECT_TRUE(st->engine->engine_subscriptions.copy().contains("a1"));
  // The id stays in the set although the last view has gone, so this set and the followed state
  // are separate things.
  EXPECT_TRUE(peer->engine_subscriptions.copy().contains("a1"));
  EXPECT_EQ(call("gui_observe", {{"agentIds", bj::array{"a2", "a3"}}}), "null");
  // Observing adds to the set: a1 from the earlier subscribes is still there beside a2 and a3.
  EXPECT_EQ(st->engine->engine_subscriptions.copy(), (std::set<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(counts("a2"), (std::pair{false, false}));  // observing follows no stream

  // A subscribe's body waits on the blocking pool, never on the caller's thread.
  std::vector<std::function<void()>> queued;
  // The first executor still runs inline, while the second only queues. This makes visible which
  // of the two a command uses.
  Plugin later{[](std::function<void()> f) { f(); }, [&](std::function<void()> f) { queued.push_back(std::move(f)); }};
  later.manage(st);
  later.manage(std::make_shared<CommandRuns>());
  std::optional<platform::shell::IpcAnswer> answer;
  platform::shell::Invocation inv;
  inv.cmd = "plugin:agents|gui_subscribe";
  inv.args = bj::object{{"agentId", "a4"}};
  inv.responder = platform::shell::Responder([&](platform::shell::IpcAnswer a) { answer = std::move(a); });
  EXPECT_TRUE(later.invoke(inv));
  EXPECT_FALSE(answer);
  // Must stop the test on failure, since front() on an empty vector is undefined.
  ASSERT_EQ(queued.size(), 1u);
  // Running the queued body by hand stands in for the pool; the answer and the subscription appear
  // after this call.
  queued.front()();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "null");
  EXPECT_TRUE(st->engine->engine_subscriptions.copy().contains("a4"));
}

}  // namespace
}  // namespace quorrin::agents
