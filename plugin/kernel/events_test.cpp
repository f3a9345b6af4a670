/*
 * Sends events into a recording sink and compares name and payload with exact strings, so a
 * changed key, key order or null shows up as a failure. The second test covers what must not go
 * through: illegal names, which have to leave the sink empty, and a delivery error, which has to
 * come back to the caller.
 */
#include "plugin/kernel/events.h"

#include <gtest/gtest.h>

#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents {
namespace {

TEST(Events, PayloadsInTheirFixedShape) {
  vuvudazid::testing::RecordingEvents ev;
  ASSERT_TRUE(emit_agent_reaped(ev, "ab12cd34", 26));
  ASSERT_TRUE(emit_claude_login(ev, "a", false, true));
  // Given in reverse order; std::map sorts by key, hence "a-model" first in the expected text.
  ASSERT_TRUE(emit_effort_defaults_changed(ev, {{"b-model", "high"}, {"a-model", "low"}}));
  ASSERT_TRUE(emit_effort_defaults_changed(ev, {}));
  // The quote inside the chunk has to arrive escaped in the payload.
  ASSERT_TRUE(emit_pty_data(ev, "pty:data:host-login:h1", "x\"y"));
  ASSERT_TRUE(emit_pty_exit(ev, "pty:exit:a", std::nullopt));
  ASSERT_TRUE(emit_pty_exit(ev, "pty:exit:a", 0));
  ASSERT_TRUE(emit_browser_passkey(ev, "a"));
  // A default status still writes all its keys, with null for the absent optional ones.
  ASSERT_TRUE(emit_cli_status(ev, "claude", CliStatus{}));
  // Both aggregates are filled by position, so reordering the fields of CliStatus or CliDevice
  // changes what these values mean.
  CliStatus s{"1.2.3", "latest", true, 1700, {CliDevice{"pc", "This PC", std::nullopt, "notInstalled", "gone"}}};
  ASSERT_TRUE(emit_cli_status(ev, "codex", s));
  s.target_source = std::nullopt;
  ASSERT_TRUE(emit_cli_status(ev, "muse", s));
  ASSERT_TRUE(emit_browser_popup(ev, "a", "https://example.test/"));
  // Compared as one sequence, so the entries follow the order of the calls above, and a missing or
  // extra event fails too.
  std::vector<std::string> want = {
      R"(agent:reaped {"agentId":"ab12cd34","idleHours":26})",
      R"(claude:login {"agentId":"a","authed":false,"retryable":true})",
      R"(agents:effort-defaults-changed {"models":{"a-model":"low","b-model":"high"}})",
      R"(agents:effort-defaults-changed {"models":{}})",
      R"(pty:data:host-login:h1 {"chunk":"x\"y"})",
      R"(pty:exit:a {"code":null})",
      R"(pty:exit:a {"code":0})",
      R"(browser:passkey {"agentId":"a"})",
      R"(agents:cli-status {"harness":"claude","target":null,"targetSource":null,"syncing":false,"checkedAtMs":null,"devices":[]})",
      R"(agents:cli-status {"harness":"codex","target":"1.2.3","targetSource":"latest","syncing":true,"checkedAtMs":1700,"devices":[{"id":"pc","label":"This PC","version":null,"state":"notInstalled","error":"gone"}]})",
      R"(agents:cli-status {"harness":"muse","target":"1.2.3","targetSource":null,"syncing":true,"checkedAtMs":1700,"devices":[{"id":"pc","label":"This PC","version":null,"state":"notInstalled","error":"gone"}]})",
      R"(browser:popup {"agentId":"a","url":"https://example.test/"})",
  };
  EXPECT_EQ(ev.take(), want);
}

TEST(Events, IllegalTerminalKeysAreRefusedUnsentAndDeliveryErrorsReturned) {
  vuvudazid::testing::RecordingEvents ev;
  // Outside ASCII too only letters and digits pass: not a dash or a no-break space.
  for (auto key : {"a b", "a.b", "x\n", "a/b c", "a\u2014b", "a\u00a0b"}) {
    // The prefix is legal by itself, so a refusal is down to the key.
    auto r = emit_pty_data(ev, std::string("pty:data:") + key, "chunk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("illegal event name: pty:data:") + key);
    EXPECT_FALSE(emit_pty_exit(ev, std::string("pty:exit:") + key, 1));
  }
  EXPECT_TRUE(ev.take().empty());
  EXPECT_TRUE(emit_pty_data(ev, "pty:data:gui-shell:ä1", "c"));
  ev.fail_next(true);
  auto r = emit_browser_passkey(ev, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "webview gone");
}

}  // namespace
}  // namespace quorrin::agents
