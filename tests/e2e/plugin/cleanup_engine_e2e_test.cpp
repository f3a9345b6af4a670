// The cleanup's engine check against a real tillerd: its children working
// in a clone hold the clone; once they have gone it is clear.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/testing/temp_dir.h"
#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/kernel/app_state.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::agents {
namespace {

namespace el = engine_link;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = "cleanup-e2e-token-0123";

// Polls about every 10 ms, so `f` may run many times and must bear repeating. The call after the
// loop catches a condition that came true during the last sleep, and gives a zero limit one check.
bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (f()) return true;
  return f();
}

TEST(CleanupEngineE2e, AnEnginesChildInAFolderHoldsItUntilItHasGone) {
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token = kToken;
  o.temp_prefix = "quorrin-cleanup-e2e";
  o.engine_dir = "engine";
  test_support::EngineE2e engine(std::move(o));
  test_support::TempDir dir{"cleanup-e2e-app"};
  // `canonical` needs an existing path, so it resolves the temp folder alone and the part still to
  // be made is appended.
  const stdfs::path clone = stdfs::canonical(dir.path()) / "clones/p1/a1";
  stdfs::create_directories(clone / "src");

  // The host's engine, as the app's link to it holds it.
  AppState st;
  el::testing::RecordingServices svc;
  svc.engine_token_value = kToken;
  auto link = el::engine_client_new();
  link->role.store(el::ClientRole::Peer);
  el::PeerTimings t;
  t.backoff_base = 50ms;
  t.io.tick = 200ms;
  const uint16_t port = engine.port();
  std::thread runner([&] { el::engine_peer_link_run(svc, st.engine, link, port, t); });
  ASSERT_TRUE(wait_until([&] { return el::engine_link_is_ready(*link); }, 10s)) << engine.proc().output();
  {
    std::lock_guard lk(st.engine_hosts->mu);
    st.engine_hosts->clients["h1"] = link;
  }
  // The clone comes second, after a sibling no child uses, so a check that stopped at the first
  // folder would miss the hold.
  const Footprint f{"h1", {{(clone.parent_path() / "other").string(), false}, {clone.string(), false}}, {}, std::nullopt};
  EXPECT_FALSE(cleanup_host_engine_check(st, "h1", f)) << "no child yet";

  // A child working in the clone, alive until its input ends.
  protocol::client::Spawn s;
  s.argv = {QUORRIN_FAKE_HARNESS, "--scenario",
            engine.scenario_file("eof\n  exit 0\n", "a1").string()};
  // The child sits one level below the folder the footprint names: `.../a1/src` has to count as
  // inside `.../a1`, which comparing for equality would not show.
  s.cwd = (clone / "src").string();
  ASSERT_FALSE(el::engine_link_send(*link, "a1", protocol::client::Subscribe{}));
  ASSERT_FALSE(el::engine_link_send(*link, "a1", s));
  // A send that reports no error doesn't show that the child runs yet; the check waits for the
  // engine's own log line.
  ASSERT_TRUE(engine.proc().wait_output("tillerd.child_spawn agent=a1", 10s)) << engine.proc().output();
  auto held = cleanup_host_engine_check(st, "h1", f);
  ASSERT_TRUE(held);
  EXPECT_EQ(cleanup_refusal_word(*held), "inUse");
  // `a10` begins with the same text as `a1` but does not contain `.../a1/src`, so the child still
  // running must not hold it.
  EXPECT_FALSE(cleanup_host_engine_check(st, "h1", Footprint{"h1", {{(clone.parent_path() / "a10").string(), false}},
                                                             {}, std::nullopt}))
      << "a folder beside it";

  // Released: the engine's child is gone and the folder is clear.
  ASSERT_FALSE(el::engine_link_send(*link, "a1", protocol::client::Release{}));
  // The child goes some time after the release is sent, so the footprint refused above is polled
  // until it clears.
  EXPECT_TRUE(wait_until([&] { return !cleanup_host_engine_check(st, "h1", f); }, 10s)) << engine.proc().output();

  // The shutdown comes before the join, which waits until the link's run on that thread returns.
  el::engine_link_shutdown(*link);
  runner.join();
}

}  // namespace
}  // namespace quorrin::agents
