// The tailnet: the status JSON reader, time and name readers, the
// derivation of host states, log lines, events and wakes, and the refresh
// with a fake clock; the tool itself is the stand-in script.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/hosts/tailnet.h"
#include "plugin/transport/host_wsl.h"
#include "tests/support/ssh_sandbox.h"

#ifndef QUORRIN_STANDINS_DIR
#error "QUORRIN_STANDINS_DIR must name the folder of the built stand-ins"
#endif

namespace quorrin::tailnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LogCapture;
using Kind = HostTailnet::Kind;

constexpr int64_t kNow = 1'750'000'000'000;  // 2025-06-15

// ---- reader ----

TEST(transport_tailscale, StatusJsonShapes) {
  auto r = tailnet_status_parse(R"( {"BackendState":"NeedsMachineAuth"} )", kNow);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->self_state, TailnetSelfState::needsLogin);
  EXPECT_FALSE(r->peers.has_value());
  EXPECT_FALSE(r->key_expires_in_days.has_value());
  EXPECT_FALSE(r->key_expired);
  r = tailnet_status_parse(R"({"BackendState":"Running","Self":{"KeyExpiry":"0001-01-01T00:00:00Z"}})", kNow);
  EXPECT_EQ(r->self_state, TailnetSelfState::running);
  EXPECT_FALSE(r->key_expires_in_days.has_value());
  EXPECT_FALSE(r->key_expired);
  ASSERT_TRUE(r->peers.has_value());
  EXPECT_TRUE(r->peers->empty());
  struct Expiry {
    int64_t offset_ms;
    std::optional<int32_t> days;
    bool expired;
  };
  for (auto [off, days, expired] : {Expiry{36 * 3600000LL, 1, false}, Expiry{-60000, 0, true}, Expiry{1000, 0, false}}) {
    int64_t at = kNow + off;
    time_t secs = at / 1000;
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::gmtime(&secs));
    std::string text = std::string(R"({"BackendState":"Running","Self":{"KeyExpiry":")") + buf + "." +
                       std::to_string(at % 1000 + 1000).substr(1) + R"(Z"},"Peer":null})";
    auto e = tailnet_status_parse(text, kNow);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_EQ(e->key_expires_in_days, days) << text;
    EXPECT_EQ(e->key_expired, expired) << text;
  }
  r = tailnet_status_parse(R"({"BackendState":"Stopped","Self":{"Expired":true}})", kNow);
  EXPECT_EQ(r->key_expires_in_days, 0);
  EXPECT_TRUE(r->key_expired);
  EXPECT_EQ(tailnet_status_parse(R"({"BackendState":"Weird"})", kNow)->self_state, TailnetSelfState::unknown);
  EXPECT_EQ(tailnet_status_parse(R"({"BackendState":"NoState"})", kNow)->self_state, TailnetSelfState::starting);
  // Unreadable: each of these.
  for (std::string_view bad : {R"({"BackendState":"Running"} x)", R"({"Self":{}})", R"({"BackendState":5})",
                               R"({"BackendState":"Running","Peer":{"k":{"Online":"yes"}}})",
                               R"({"BackendState":"Stopped","Peer":{"k":{"TailscaleIPs":"1.2.3.4"}}})",
                               R"({"BackendState":"Running","Peer":[]})", "[]", "", "{\"BackendState\":\"Running\","})
    EXPECT_EQ(tailnet_status_parse(bad, kNow).error(), "unparsed") << bad;
  // Nesting far past any real status is refused, not recursed into.
  std::string deep = R"({"BackendState":"Running","Peer":{"k":{"X":)" + std::string(100000, '[');
  EXPECT_EQ(tailnet_status_parse(deep, kNow).error(), "unparsed");
}

TEST(transport_tailscale, PeersAsKept) {
  auto r = tailnet_status_parse(R"({"BackendState":"Running","Peer":{
    "nodekey:1":{"DNSName":"Box.Example.TS.NET..","TailscaleIPs":["100.64.0.1","not-an-ip","fd7a:115c:a1e0::1"],
                 "Online":true,"Active":null,"CurAddr":"","Relay":"fra","LastSeen":"2025-06-15T10:00:00.123456+02:00"},
    "nodekey:2":{"LastSeen":"garbage"}}})",
                                kNow);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->peers->size(), 2u);
  const TailnetPeer& p = r->peers->at(0);
  EXPECT_EQ(p.dns_name, "box.example.ts.net");
  ASSERT_EQ(p.addresses.size(), 2u);
  EXPECT_EQ(p.addresses[0], *ip_address_parse("100.64.0.1"));
  EXPECT_EQ(p.addresses[1], *ip_address_parse("fd7a:115c:a1e0::1"));
  EXPECT_TRUE(p.online);
  EXPECT_FALSE(p.active);
  EXPECT_EQ(p.relay, "fra");
  EXPECT_EQ(p.last_seen_ms, 1749974400000 + 123);  // 08:00:00.123Z
  EXPECT_FALSE(r->peers->at(1).last_seen_ms.has_value());
  EXPECT_FALSE(r->peers->at(1).dns_name.has_value());
}

TEST(transport_tailscale, TimesAndNames) {
  EXPECT_EQ(rfc3339_to_unix_ms("1970-01-01T00:00:01Z"), 1000);
  EXPECT_EQ(rfc3339_to_unix_ms("1970-01-01T00:00:00.999Z"), std::nullopt);  // at the epoch
  EXPECT_EQ(rfc3339_to_unix_ms("2000-02-29t12:00:00.5-01:30"), 951825600000 + 5400000 + 500);
  EXPECT_EQ(rfc3339_to_unix_ms("2000-02-31 00:00:00Z"), 951955200000);  // 31 in any month: 2 March
  for (std::string_view bad : {"2000-13-01T00:00:00Z", "2000-01-00T00:00:00Z", "2000-01-01T00:00:00", "2000-01-01T00:00:00.Z",
                               "2000-01-01T00:00:00+0100", "2000/01/01T00:00:00Z", "2000-01-01X00:00:00Z", "short"})
    EXPECT_EQ(rfc3339_to_unix_ms(bad), std::nullopt) << bad;
  EXPECT_EQ(tailnet_dns_normalize("Box.Example.TS.NET.."), "box.example.ts.net");
  EXPECT_EQ(tailnet_dns_normalize("..."), std::nullopt);
  struct Case {
    std::string_view name;
    bool tailnet;
  };
  for (auto [name, want] : {Case{"100.64.0.0", true}, Case{"100.127.255.255", true}, Case{"100.128.0.1", false},
                            Case{"100.63.1.1", false}, Case{" [fd7a:115c:a1e0::12] ", true}, Case{"fd7a:115c:a1e1::1", false},
                            Case{"box.tail1234.TS.net.", true}, Case{"ts.net", true}, Case{"notts.net", false},
                            Case{"box.lan", false}, Case{"[]", false}})
    EXPECT_EQ(looks_like_tailnet_address(name), want) << name;
}

// ---- derivation ----

std::string peer(std::string dns, std::string ip, bool online, std::string cur = "", bool active = false,
                 std::string relay = "") {
  return "\"" + dns + "\":{\"DNSName\":\"" + dns + "\",\"TailscaleIPs\":[\"" + ip + "\"],\"Online\":" +
         (online ? "true" : "false") + ",\"CurAddr\":\"" + cur + "\",\"Active\":" + (active ? "true" : "false") +
         ",\"Relay\":\"" + relay + "\",\"LastSeen\":\"2025-06-01T00:00:00Z\"}";
}
std::string running(const std::vector<std::string>& peers) {
  std::string s = R"({"BackendState":"Running","Self":{"KeyExpiry":"2025-07-15T00:00:00Z"},"Peer":{)";
  for (size_t i = 0; i < peers.size(); ++i) s += (i ? "," : "") + peers[i];
  return s + "}}";
}

// Derives with a reading made of `json` (or a failure word); no processes.
TailnetRefresh derive(TailnetTracker& tr, const TailnetHosts& hosts, const std::string& json,
                      std::map<std::string, std::string> aliases = {}, uint64_t now = kNow) {
  ToolResult tool = json == "timeout" || json == "exit" ? ToolResult{ToolFailed{json}}
                    : json == "missing"                 ? ToolResult{ToolNotInstalled{}}
                                                        : ToolResult{ToolOutput{json}};
  return tailnet_status_read(tr, Clock::now(), hosts, std::move(aliases), tailnet_reading_from(tool, kNow), now);
}

TEST(transport_tailnet, HostsFindTheirPeers) {
  TailnetTracker tr;
  TailnetHosts hosts = {{"a", "100.101.102.103"}, {"b", "[fd7a:115c:a1e0::12]"}, {"c", "box"}, {"d", "Box.Example.TS.NET"},
                        {"e", "box.lan"},         {"f", "100.99.0.9"},           {"g", "192.168.1.5"}, {"h", "work"},
                        {"i", "relayed"},        {"j", "idle"}};
  std::string json = running({peer("box.example.ts.net.", "100.101.102.103", true, "1.2.3.4:41641"),
                              peer("v6.example.ts.net", "fd7a:115c:a1e0::12", false),
                              peer("work.example.ts.net", "100.70.1.2", true, "", true, "fra"),
                              peer("relayed.example.ts.net", "100.70.1.3", true, "", true, "fra"),
                              peer("idle.example.ts.net", "100.70.1.4", true, "", false, "fra")});
  auto r = derive(tr, hosts, json, {{"work", "100.70.1.2"}});
  auto k = [&](const std::string& id) { return r.status.hosts.at(id); };
  EXPECT_EQ(k("a").kind, Kind::online);
  EXPECT_EQ(k("a").path, TailnetPath::direct);
  EXPECT_EQ(k("b").kind, Kind::offline);
  EXPECT_EQ(k("b").last_seen_ms, 1748736000000);
  EXPECT_EQ(k("c").kind, Kind::online);  // the first DNS label
  EXPECT_EQ(k("d").kind, Kind::online);
  EXPECT_EQ(k("e").kind, Kind::notOnTailnet);
  EXPECT_EQ(k("f").kind, Kind::offline);  // a tailnet address nobody has
  EXPECT_FALSE(k("f").last_seen_ms.has_value());
  EXPECT_EQ(k("g").kind, Kind::notOnTailnet);
  EXPECT_EQ(k("h").path, TailnetPath::relay);  // by its HostName, not by "work"
  EXPECT_EQ(k("i").path, TailnetPath::relay);
  EXPECT_EQ(k("j").path, TailnetPath::idle);
  EXPECT_EQ(tr.alias_hostnames, (std::map<std::string, std::string>{{"work", "100.70.1.2"}}));
  // Tailscale stopped: hosts matched before are unknown, tailnet names too.
  auto stopped = derive(tr, {{"a", "100.101.102.103"}, {"e", "box.lan"}, {"x", "new.ts.net"}, {"y", "other"}},
                        R"({"BackendState":"Stopped"})");
  EXPECT_EQ(stopped.status.self_state, TailnetSelfState::stopped);
  EXPECT_EQ(stopped.status.hosts.at("a").kind, Kind::unknown);
  EXPECT_EQ(stopped.status.hosts.at("e").kind, Kind::notOnTailnet);
  EXPECT_EQ(stopped.status.hosts.at("x").kind, Kind::unknown);
  EXPECT_EQ(stopped.status.hosts.at("y").kind, Kind::notOnTailnet);
  // Hosts that left the list are forgotten.
  EXPECT_EQ(tr.known_tailnet_hosts, (std::set<std::string>{"a"}));
  // Two hosts with one id: the later wins.
  auto twice = derive(tr, {{"a", "box.lan"}, {"a", "100.101.102.103"}}, json);
  EXPECT_EQ(twice.status.hosts.size(), 1u);
  EXPECT_EQ(twice.status.hosts.at("a").kind, Kind::online);
}

TEST(transport_tailnet, LinesEventsAndWakesOnlyOnChange) {
  TailnetTracker tr;
  TailnetHosts hosts = {{"A", "a.ts.net"}, {"B", "b.ts.net"}, {"C", "c.ts.net"}};
  auto first = derive(tr, hosts, R"({"BackendState":"NeedsLogin"})");
  EXPECT_TRUE(first.changed);
  EXPECT_TRUE(first.wakes.empty());  // nothing to compare with yet
  EXPECT_EQ(first.log_lines,
            (std::vector<std::string>{"[vuvudazid] INFO tailnet.self state=needsLogin key_expires_in_days=none key_expired=false",
                                      "[vuvudazid] INFO host.tailnet host_id=A kind=unknown path=-",
                                      "[vuvudazid] INFO host.tailnet host_id=B kind=unknown path=-",
                                      "[vuvudazid] INFO host.tailnet host_id=C kind=unknown path=-"}));
  // The same again, only later: no line, no event.
  auto same = derive(tr, hosts, R"({"BackendState":"NeedsLogin"})", {}, kNow + 5000);
  EXPECT_FALSE(same.changed);
  EXPECT_TRUE(same.log_lines.empty());
  // Signed in: B offline, C online -> B woken for the running tailnet, C for
  // coming online; A, not on the tailnet, not at all.
  TailnetHosts hosts2 = {{"A", "a.lan"}, {"B", "b.ts.net"}, {"C", "c.ts.net"}};
  tr.logged_host_words.erase("A");
  auto up = derive(tr, hosts2, running({peer("b.ts.net", "100.64.0.2", false), peer("c.ts.net", "100.64.0.3", true, "x:1")}));
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(up.wakes, (std::vector<std::pair<std::string, std::string>>{{"B", "tailscaleRunning"}, {"C", "tailnetOnline"}}));
  // B comes online; a change of B's last-seen alone would write nothing.
  auto b_up =
      derive(tr, hosts2, running({peer("b.ts.net", "100.64.0.2", true, "", true, "fra"), peer("c.ts.net", "100.64.0.3", true, "x:1")}));
  EXPECT_EQ(b_up.wakes, (std::vector<std::pair<std::string, std::string>>{{"B", "tailnetOnline"}}));
  EXPECT_EQ(b_up.log_lines, (std::vector<std::string>{"[vuvudazid] INFO host.tailnet host_id=B kind=online path=relay"}));
  // Key renewed: hosts on the tailnet are woken with it.
  TailnetTracker kt;
  TailnetHosts one = {{"B", "b.ts.net"}};
  (void)derive(kt, one, R"({"BackendState":"Running","Self":{"Expired":true},"Peer":{)" + peer("b.ts.net", "100.64.0.2", false) + "}}");
  auto renewed = derive(kt, one, running({peer("b.ts.net", "100.64.0.2", false)}));
  EXPECT_EQ(renewed.wakes, (std::vector<std::pair<std::string, std::string>>{{"B", "keyRenewed"}}));
}

TEST(transport_tailnet, ARunOfFailuresIsLoggedOnce) {
  TailnetTracker tr;
  TailnetHosts hosts = {{"A", "a.lan"}};
  size_t warnings = 0;
  for (const char* r : {"timeout", "timeout", "timeout", "{\"BackendState\":\"Running\"}", "timeout", "exit", "missing",
                        "exit", "not json"}) {
    for (const auto& l : derive(tr, hosts, r).log_lines) warnings += l.starts_with("[vuvudazid] WARN tailnet.read outcome=");
  }
  // timeout; timeout again after the good read; exit; exit after missing; unparsed.
  EXPECT_EQ(warnings, 5u);
}

TEST(transport_tailnet, StatusJson) {
  TailnetStatus s;
  s.read_at_ms = 42;
  s.self_state = TailnetSelfState::running;
  s.key_expires_in_days = 3;
  s.hosts["b\"x"] = HostTailnet{Kind::offline, TailnetPath::idle, std::nullopt};
  s.hosts["a"] = HostTailnet{Kind::online, TailnetPath::relay, std::nullopt};
  s.hosts["c"] = HostTailnet{Kind::offline, TailnetPath::idle, 7};
  s.hosts["d"] = HostTailnet{Kind::notOnTailnet, TailnetPath::idle, std::nullopt};
  EXPECT_EQ(tailnet_status_to_json(s),
            R"({"self":{"state":"running","keyExpiresInDays":3,"keyExpired":false},"hosts":{"a":{"kind":"online","path":"relay"},)"
            R"("b\"x":{"kind":"offline","lastSeenMs":null},"c":{"kind":"offline","lastSeenMs":7},"d":{"kind":"notOnTailnet"}},"readAtMs":42})");
  TailnetStatus t = s;
  t.read_at_ms = 43;
  EXPECT_TRUE(tailnet_status_equal(s, t));
  t.hosts["c"].last_seen_ms = 8;
  EXPECT_FALSE(tailnet_status_equal(s, t));
}

// ---- the tool: the stand-in script ----

class ToolEnv {
 public:
  ToolEnv() {
    ::setenv("QUORRIN_TEST_TAILSCALE_DIR", dir.path().c_str(), 1);
    ::setenv("QUORRIN_TAILSCALE_BIN", (fs::path(QUORRIN_STANDINS_DIR) / "tailscale").c_str(), 1);
  }
  ~ToolEnv() {
    ::unsetenv("QUORRIN_TEST_TAILSCALE_DIR");
    ::unsetenv("QUORRIN_TAILSCALE_BIN");
  }
  void answer(const std::string& mode, const std::string& json = "") {
    std::ofstream(dir.path() / "mode") << mode;
    std::ofstream(dir.path() / "status.json") << json;
  }
  size_t calls() {
    std::ifstream f(dir.path() / "calls");
    size_t n = 0;
    std::string l;
    while (std::getline(f, l)) n += l == "status --json";
    return n;
  }
  test_support::TempDir dir{"quorrin-tailscale"};
};

TEST(transport_tailscale, TheToolAndItsFailures) {
  ToolEnv env;
  env.answer("json", running({peer("b.ts.net", "100.64.0.2", true)}));
  auto ok = tailscale_status_json(20s);
  ASSERT_TRUE(std::holds_alternative<ToolOutput>(ok));
  EXPECT_EQ(tailnet_reading_from(ok, kNow).read.peers->size(), 1u);
  struct Case {
    std::string mode, word;
  };
  // Valid JSON past the 16 MiB cap counts as a failed run. Only the hanging
  // tool runs against the production time-out: under a loaded machine the
  // others (17 MB through a shell pipe for "huge") can take longer than it,
  // and their word would then be "timeout" for the wrong reason.
  for (const auto& [mode, word] :
       {Case{"fail", "exit"}, Case{"jsonfail", "exit"}, Case{"hang", "timeout"}, Case{"huge", "exit"}}) {
    env.answer(mode, running({}));
    auto t0 = Clock::now();
    auto r = mode == "hang" ? tailscale_status_json() : tailscale_status_json(20s);
    if (mode == "hang") {
      EXPECT_LT(Clock::now() - t0, 10s);
    }
    ASSERT_TRUE(std::holds_alternative<ToolFailed>(r)) << mode;
    EXPECT_EQ(std::get<ToolFailed>(r).word, word) << mode;
  }
  env.answer("bad");
  EXPECT_EQ(tailnet_reading_from(tailscale_status_json(20s), kNow).failure, "unparsed");
  EXPECT_EQ(env.calls(), 6u);
  // Set to a folder: not installed, and nothing else is searched.
  test_support::TempDir pf{"quorrin-pf"};
  fs::create_directories(pf.path() / "Tailscale");
  fs::copy_file(fs::path(QUORRIN_STANDINS_DIR) / "tailscale", pf.path() / "Tailscale" / "tailscale.exe");
  ::setenv("ProgramFiles", pf.path().c_str(), 1);
  ::setenv("QUORRIN_TAILSCALE_BIN", env.dir.path().c_str(), 1);
  EXPECT_TRUE(std::holds_alternative<ToolNotInstalled>(tailscale_status_json()));
  EXPECT_EQ(tailnet_reading_from(ToolNotInstalled{}, kNow).read.self_state, TailnetSelfState::notInstalled);
  // Empty: ignored; Program Files is searched.
  ::setenv("QUORRIN_TAILSCALE_BIN", "", 1);
  EXPECT_EQ(tailscale_tool_path(), pf.path() / "Tailscale" / "tailscale.exe");
  ::unsetenv("ProgramFiles");
}

TEST(transport_tailnet, AliasesResolveThroughTheDistributionsSsh) {
  test_support::WslSandbox wsl;
  transport::host_wsl_forget_all();
  fs::create_directories(wsl.home() / ".ssh");
  std::ofstream(wsl.home() / ".ssh" / "config") << "Host work\n  HostName 100.70.1.2\nHost *.corp\n  User me\n";
  EXPECT_EQ(ssh_config_hostname("work"), "100.70.1.2");
  // ssh -G answers every name; one without a HostName is its own.
  EXPECT_EQ(ssh_config_hostname("box.corp"), "box.corp");
  // The alias is one word after "--": an option-like alias is not an option.
  EXPECT_EQ(ssh_config_hostname("-oProxyCommand=touch /tmp/x"), std::nullopt);
  TailnetTracker tr;
  int runs = 0;
  auto resolve = [&](const std::string& a) {
    ++runs;
    return ssh_config_hostname(a);
  };
  auto tool = [] { return ToolResult{ToolOutput{running({peer("w.example.ts.net", "100.70.1.2", true, "x:1")})}}; };
  auto& clock = tailnet_real_clock();
  auto r = tailnet_refresh_once(tr, {{"h", "work"}, {"g", "work"}}, kNow, clock, resolve, tool);
  EXPECT_EQ(r.status.hosts.at("h").kind, Kind::online);
  EXPECT_EQ(runs, 2);  // both looked up in the old map, which had neither
  (void)tailnet_refresh_once(tr, {{"h", "work"}}, kNow, clock, resolve, tool);
  EXPECT_EQ(runs, 2);  // resolved aliases are kept
}

// ---- refresh, with a clock whose waits jump to their deadline ----

class FakeClock : public TailnetClock {
 public:
  Clock::time_point now() override { return t_; }
  uint64_t wall_ms() override { return static_cast<uint64_t>(kNow) + std::chrono::duration_cast<std::chrono::milliseconds>(t_ - start_).count(); }
  void wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Clock::time_point deadline,
                  const std::function<bool()>& done) override {
    if (!done() && deadline > t_) t_ = deadline;
  }
  void advance(std::chrono::nanoseconds d) { t_ += d; }

 private:
  Clock::time_point start_ = Clock::now(), t_ = start_;
};

struct Rig {
  ToolEnv tool;
  FakeClock clock;
  TailnetShared sh;
  std::mutex mu;
  TailnetHosts hosts = {{"A", "a.ts.net"}};
  bool links_ready = true;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, std::string>> wakes;
  TailnetApp app;
  Rig() {
    sh.clock = &clock;
    app.host_list = [this] { return hosts; };
    app.some_link_not_ready = [this] { return !links_ready; };
    app.emit = [this](std::string_view e, std::string_view payload) -> std::expected<void, std::string> {
      events.push_back(std::string(e) + " " + std::string(payload));
      return {};
    };
    app.wake = [this](const std::string& h, const std::string& r) { wakes.emplace_back(h, r); };
    app.resolve = [](const std::string&) { return std::nullopt; };
    tool.answer("json", running({peer("a.ts.net", "100.64.0.2", false)}));
  }
};

TEST(transport_tailnet_refresh, ParksWhileNobodyNeedsItAndResumesOnAPoll) {
  LogCapture logs;
  Rig rig;
  bool parked = false;
  for (int i = 0; i < 4; ++i) tailnet_refresh_step(rig.sh, rig.app, parked);
  EXPECT_EQ(logs.matching("INFO tailnet.refresh state=parked").size(), 1u);
  EXPECT_EQ(rig.tool.calls(), 0u);
  // The UI polls after a long silence: the thread is kicked and refreshes
  // at once, without waiting out its period.
  rig.clock.advance(100s);
  tailnet_note_state_poll(rig.sh);
  auto before = rig.clock.now();
  tailnet_refresh_step(rig.sh, rig.app, parked);
  EXPECT_EQ(rig.clock.now(), before);
  EXPECT_TRUE(logs.has("INFO tailnet.refresh state=resumed consumer=true reconnect=false"));
  EXPECT_EQ(rig.tool.calls(), 1u);
  EXPECT_EQ(rig.events.size(), 1u);
  // Polls 10 s apart do not kick again; the refresh comes with the period.
  rig.clock.advance(10s);
  tailnet_note_state_poll(rig.sh);
  tailnet_refresh_step(rig.sh, rig.app, parked);
  EXPECT_EQ(rig.clock.now(), before + 10s + 30s);
  // That poll is 30 s old now: not a consumer any more, and links are ready.
  EXPECT_EQ(rig.tool.calls(), 1u);
  EXPECT_EQ(logs.matching("state=parked").size(), 2u);
  // A link that is not ready keeps it refreshing every period.
  rig.links_ready = false;
  for (int i = 0; i < 3; ++i) tailnet_refresh_step(rig.sh, rig.app, parked);
  EXPECT_TRUE(logs.has("INFO tailnet.refresh state=resumed consumer=false reconnect=true"));
  EXPECT_EQ(rig.tool.calls(), 4u);
  EXPECT_EQ(rig.clock.now(), before + 10s + 4 * 30s);
  // Nothing changed in those refreshes: one event in all.
  EXPECT_EQ(rig.events.size(), 1u);
  // The host comes online: one event, and its link is woken.
  rig.tool.answer("json", running({peer("a.ts.net", "100.64.0.2", true, "1.2.3.4:5")}));
  tailnet_refresh_step(rig.sh, rig.app, parked);
  tailnet_refresh_step(rig.sh, rig.app, parked);
  EXPECT_EQ(rig.events.size(), 2u);
  EXPECT_NE(rig.events.back().find(R"("A":{"kind":"online","path":"direct"})"), std::string::npos) << rig.events.back();
  EXPECT_EQ(rig.wakes, (std::vector<std::pair<std::string, std::string>>{{"A", "tailnetOnline"}}));
}

TEST(transport_tailnet_refresh, NoHostsNoTool) {
  LogCapture logs;
  Rig rig;
  rig.hosts.clear();
  rig.links_ready = false;
  bool parked = false;
  for (int i = 0; i < 3; ++i) tailnet_refresh_step(rig.sh, rig.app, parked);
  auto s = host_tailnet_status_body(rig.sh, rig.app);
  EXPECT_EQ(s.self_state, TailnetSelfState::unknown);
  EXPECT_TRUE(s.hosts.empty());
  EXPECT_EQ(s.read_at_ms, rig.clock.wall_ms());
  EXPECT_EQ(rig.tool.calls(), 0u);
  EXPECT_TRUE(rig.events.empty());
}

TEST(transport_tailnet_refresh, TheCommandServesAFreshStatusFromCache) {
  Rig rig;
  auto a = host_tailnet_status_body(rig.sh, rig.app);
  rig.clock.advance(1900ms);
  auto b = host_tailnet_status_body(rig.sh, rig.app);
  EXPECT_EQ(b.read_at_ms, a.read_at_ms);
  EXPECT_EQ(rig.tool.calls(), 1u);
  // A host added in between: refreshed.
  rig.hosts.emplace_back("B", "b.lan");
  auto c = host_tailnet_status_body(rig.sh, rig.app);
  EXPECT_EQ(rig.tool.calls(), 2u);
  EXPECT_EQ(c.hosts.size(), 2u);
  rig.clock.advance(2s);
  (void)host_tailnet_status_body(rig.sh, rig.app);
  EXPECT_EQ(rig.tool.calls(), 3u);
  // One event for the first status, one for the added host.
  EXPECT_EQ(rig.events.size(), 2u);
}

TEST(transport_tailnet_refresh, AWaitingLinkIsWokenWhenItsHostComesOnline) {
  // A link waiting between two reconnect attempts, woken through the wake
  // hook long before its wait would end.
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  std::string why;
  std::thread link([&] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] { return woken; });
  });
  Rig rig;
  rig.app.wake = [&](const std::string& host, const std::string& reason) {
    std::lock_guard lk(mu);
    woken = host == "A";
    why = reason;
    cv.notify_all();
  };
  rig.links_ready = false;
  bool parked = false;
  auto t0 = Clock::now();
  tailnet_refresh_step(rig.sh, rig.app, parked);  // A offline
  rig.tool.answer("json", running({peer("a.ts.net", "100.64.0.2", true, "1.2.3.4:5")}));
  tailnet_refresh_step(rig.sh, rig.app, parked);  // A online
  link.join();
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_TRUE(woken);
  EXPECT_EQ(why, "tailnetOnline");
}

TEST(transport_tailnet_refresh, AFailedEmitIsLoggedAndNotRetried) {
  LogCapture logs;
  Rig rig;
  int tries = 0;
  rig.app.emit = [&](std::string_view, std::string_view) -> std::expected<void, std::string> {
    ++tries;
    return std::unexpected(std::string("webview gone"));
  };
  (void)host_tailnet_status_body(rig.sh, rig.app);
  rig.clock.advance(5s);
  (void)host_tailnet_status_body(rig.sh, rig.app);
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(logs.has("WARN tailnet.emit_failed err=webview gone"));
}

// What the page reads: the path of an online host, when an offline one was
// last seen (null when never), nothing more for the others.
TEST(Tailnet, ThePagesStatusHoldsEachKindsMembersOnly) {
  TailnetStatus s;
  s.self_state = TailnetSelfState::running;
  s.read_at_ms = 7;
  s.hosts["a"] = {Kind::online, TailnetPath::direct, std::nullopt};
  s.hosts["b"] = {Kind::offline, TailnetPath::idle, 5};
  s.hosts["c"] = {Kind::offline, TailnetPath::idle, std::nullopt};
  s.hosts["d"] = {Kind::notOnTailnet, TailnetPath::relay, 9};
  EXPECT_EQ(tailnet_status_to_json(s),
            R"({"self":{"state":"running","keyExpiresInDays":null,"keyExpired":false},"hosts":{"a":{"kind":"online",)"
            R"("path":"direct"},"b":{"kind":"offline","lastSeenMs":5},"c":{"kind":"offline","lastSeenMs":null},)"
            R"("d":{"kind":"notOnTailnet"}},"readAtMs":7})");
  s.key_expires_in_days = -2;
  s.key_expired = true;
  s.hosts.clear();
  EXPECT_EQ(tailnet_status_to_json(s),
            R"({"self":{"state":"running","keyExpiresInDays":-2,"keyExpired":true},"hosts":{},"readAtMs":7})");
}

}  // namespace
}  // namespace quorrin::tailnet
