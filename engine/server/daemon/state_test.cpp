/*
 * Tests the shared state through its public functions: the connection registry, the hello record
 * and its log line, the set-once slots, the wake callbacks, and the health, welcome and status
 * payloads built from them. The tests that need a server build a fresh state in a fixture, while
 * the slot, flag and subscriber tests use the bare types. The io_context is never run, so what is
 * checked is what the calls do directly.
 */
#include "engine/server/network/http_entry.h"
#include "engine/server/daemon/state.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "engine/server/network/connection.h"
#include "engine/server/handlers/payloads.h"
#include "engine/server/network/out_queue.h"

namespace quorrin::server {
namespace {

// Supplies a state with a one-thread pool and a bare io_context. Member order matters: `state`
// comes last and is destroyed first, while the io and pool it refers to still exist. Connections
// made here use io's executor, so they must not outlive the fixture.
struct ConnStateFixture {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  ServerHandle state;
  ConnStateFixture() {
    ServerInputs in;
    in.io = &io;
    in.pool = &pool;
    in.token = "t";
    in.role = "host";
    state = engine_state_new(std::move(in));
  }
  // Waits for pool work to end before the members go away.
  ~ConnStateFixture() { pool.join(); }
  ConnHandle connection() {
    return std::make_shared<Connection>(std::make_shared<OutQueue>(io.get_executor()), std::chrono::seconds(30));
  }
};

TEST(Connections, IdsCountUpAndEntriesFollowTheConnection) {
  ConnStateFixture f;
  auto a = f.connection();
  auto b = f.connection();
  EXPECT_EQ(b->id, a->id + 1);
  auto ra = conn_register(f.state, a);
  auto rb = conn_register(f.state, b);
  EXPECT_EQ(a->sender_label(), "conn:" + std::to_string(a->id));
  conn_set_run_id(*a, std::string("run-abcdefgh-1"));
  conn_set_run_id(*a, std::string("second"));  // the first value stays
  EXPECT_EQ(a->sender_label(), "run-abcdefgh-1");

  // The registry map is ordered by connection id, so the older connection `a` is at index 0. It
  // shows its run id, while `b`, which has none, falls back to the "conn:" form.
  auto snap = conn_snapshot(*f.state);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].id, "run-abcdefgh-1");
  EXPECT_EQ(snap[1].id, "conn:" + std::to_string(b->id));
  // Raising the flag alone hides `b` from the snapshot; its entry stays until conn_unregister
  // below.
  b->closed.raise();
  EXPECT_EQ(conn_snapshot(*f.state).size(), 1u);  // closing connections are skipped

  conn_unregister(rb);
  EXPECT_FALSE(conn_lookup(*f.state, b->id));
  EXPECT_TRUE(conn_lookup(*f.state, a->id));
  conn_unregister(ra);
  conn_unregister(ra);  // twice is harmless
  // conns is guarded by conns_mu, so even a single-threaded test takes the lock to read it.
  sync::MutexLock lk(f.state->conns_mu);
  EXPECT_TRUE(f.state->conns.empty());
}

TEST(Connections, HelloIsCutAndLogged) {
  ConnStateFixture f;
  auto c = f.connection();
  auto reg = conn_register(f.state, c);
  std::vector<std::string> caps;
  // Builds 41 capabilities in all. record_client keeps the first 32 and cuts each to 40
  // characters, so the 50-character one shrinks and browserRelay, at index 40, has no effect.
  for (int i = 0; i < 40; ++i) caps.push_back("cap" + std::to_string(i));
  caps[0] = std::string(50, 'c');
  caps.push_back("browserRelay");  // after the 32nd place: ignored
  std::string label;
  // 200 characters of two bytes make 400 bytes. The cut counts characters, so 120 remain, which is
  // 240 bytes and never half a character.
  for (int i = 0; i < 200; ++i) label += "\xC3\xA9";  // é, two bytes each
  test_support::LogCapture logs;
  protocol::client::Hello hello;
  hello.client_label = label;
  hello.capabilities = caps;
  conn_record_hello(*f.state, *c, protocol::record_client(hello));
  EXPECT_FALSE(c->browser_relay.load());
  {
    // The block ends the lock before the second conn_record_hello, which takes the same mutex on
    // this thread.
    sync::MutexLock lk(f.state->conns_mu);
    const ConnEntry& e = f.state->conns.at(c->id);
    ASSERT_EQ(e.capabilities.size(), 32u);
    EXPECT_EQ(e.capabilities[0], std::string(40, 'c'));
    EXPECT_EQ(e.label->size(), 240u);  // 120 characters
  }
  auto lines = logs.matching("INFO tillerd.client_hello conn=" + std::to_string(c->id) + " label=\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" run=-")) << lines[0];

  // A second hello on the same connection turns the relay flag on, and its missing label is logged
  // as a bare dash, unlike a real label, which stands in quotes.
  hello.client_label.reset();
  hello.capabilities = {"browserRelay", "it's"};
  conn_record_hello(*f.state, *c, protocol::record_client(hello));
  EXPECT_TRUE(c->browser_relay.load());
  auto second = logs.lines().back();
  // The doubled backslash in this literal is one backslash in the log: the quote in it's is
  // written escaped.
  EXPECT_NE(second.find(" label=- capabilities=browserRelay,it\\'s run=-"), std::string::npos) << second;
  conn_unregister(reg);
}

TEST(SetOnceAndFlag, FirstValueStaysAndWatchersWake) {
  SetOnce<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(1));
  EXPECT_FALSE(slot.set(2));
  EXPECT_EQ(*slot.get(), 1);

  runtime::OnceFlag flag;
  int woken = 0;
  uint64_t w = flag.watch([&] { ++woken; });
  // Adds 100 so that a wrong call would stand out: a count of exactly 1 after the raise proves
  // that the removed watcher was not called and the other ran once.
  uint64_t gone = flag.watch([&] { woken += 100; });
  flag.unwatch(gone);
  EXPECT_TRUE(flag.raise());
  EXPECT_FALSE(flag.raise());
  EXPECT_EQ(woken, 1);
  flag.watch([&] { ++woken; });  // late watchers are woken at once
  EXPECT_EQ(woken, 2);
  flag.unwatch(w);
}

TEST(StoreSubscribers, AddTwicePublishesBoth) {
  StoreSubscribers s;
  int wakes = 0;
  s.watch([&] { ++wakes; });
  EXPECT_TRUE(s.add(7));
  EXPECT_FALSE(s.add(7));
  EXPECT_EQ(s.count(), 1u);
  // The second add changes nothing in the set but still publishes, hence two wakes for one
  // subscriber.
  EXPECT_EQ(wakes, 2);
  s.remove(7);
  EXPECT_EQ(s.count(), 0u);
  // Two adds and one remove make version 3, and the remove empties the set, so zero_version is 3
  // too.
  EXPECT_EQ(s.zero_version(), s.version());
}

TEST(Payloads, FollowTheSetOnceSlots) {
  ConnStateFixture f;
  auto health = boost::json::parse(health_payload(*f.state)).as_object();
  // Empty slots leave their keys out of the health document altogether.
  EXPECT_FALSE(health.contains("engineId"));
  EXPECT_FALSE(health.contains("transport"));
  EXPECT_EQ(health.at("role").as_string(), "host");
  auto w = welcome_build(*f.state);
  EXPECT_FALSE(w.engine_id);
  EXPECT_EQ(w.features.size(), 12u);
  EXPECT_EQ(w.build_number, 1793084113u);

  test_support::TempDir t;
  EngineIdentity id;
  id.engine_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  id.generation = "2";
  // Filling the slots is enough to change the payloads, since each call reads them afresh; the
  // store slot also adds engineStore as the last feature.
  f.state->identity.set(id);
  f.state->store.set(std::make_shared<EngineStore>(t.path(), id.engine_id));
  f.state->transport.set("unix");
  health = boost::json::parse(health_payload(*f.state)).as_object();
  EXPECT_EQ(health.at("engineId").as_string(), id.engine_id);
  EXPECT_EQ(health.at("transport").as_string(), "unix");
  EXPECT_EQ(welcome_build(*f.state).features.back(), "engineStore");

  StatusDocument ready = status_document(*f.state);
  EXPECT_EQ(ready.status, 200);
  // `retiring` is a reference to the registry's own flag, so this store is seen by the registry as
  // well. The status turns from 200 to 503 with nothing else changed.
  f.state->retiring.store(true);
  ready = status_document(*f.state);
  EXPECT_EQ(ready.status, 503);
  auto doc = boost::json::parse(ready.body).as_object();
  EXPECT_EQ(doc.at("status").as_string(), "retiring");
  EXPECT_TRUE(doc.at("children").as_array().empty());
  EXPECT_TRUE(doc.at("clients").as_array().empty());
  EXPECT_TRUE(doc.at("machineClaudeProcs").is_null());  // no probe has finished yet
}

}  // namespace
}  // namespace quorrin::server
