/*
 * Pins the small helpers that turn failures and probe output into texts and answers. The first
 * test checks fixed error words and which layer of a wrapped failure is shown. The second feeds
 * literal probe output, a temporary folder and a hand-built document to the parsing and lookup
 * helpers.
 */
#include "plugin/kernel/handler_helpers.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace quorrin::agents {
namespace {

TEST(HandlerHelpers, DisplayTextIsTheOutermostMessageAlone) {
  // The inner step's text and its permission error must both be absent from the displayed result.
  vuvudazid::Failure inner = vuvudazid::os_failure("open agents.json", std::make_error_code(std::errc::permission_denied));
  auto outer = inner.within("save vuvudazid");
  EXPECT_EQ(error_to_text(outer), "save vuvudazid");
  EXPECT_EQ(project_not_found_error(), "project not found");
  EXPECT_EQ(sessions_poisoned_error(), "sessions mutex poisoned");
  EXPECT_EQ(agent_not_attached_error(), "agent not attached");
  EXPECT_EQ(host_home_unresolved_error(), "could not resolve remote $HOME on the host");
  EXPECT_EQ(declaration_failure_kind(std::make_error_code(std::errc::no_such_file_or_directory)), "NotFound");
  EXPECT_EQ(declaration_failure_kind(std::nullopt), "unknown");
}

TEST(HandlerHelpers, TextsAndLookups) {
  EXPECT_EQ(probe_readiness(std::nullopt), (ProbeReadiness{false, Readiness::unknown, false}));
  // Unrelated lines such as "x" are ignored, and an explicit 0 gives not_ready, where no line at
  // all leaves unknown.
  EXPECT_EQ(probe_readiness("x\nQUORRIN_PROBE_MUSE_AUTHED=1\nQUORRIN_CLAUDE_READY=0\n"),
            (ProbeReadiness{true, Readiness::not_ready, false}));
  // A carriage return before the newline is tolerated, and the last line needs no newline.
  EXPECT_EQ(probe_readiness("QUORRIN_CLAUDE_READY=1\r\nQUORRIN_PROBE_CODEX_AUTHED=1"),
            (ProbeReadiness{false, Readiness::ready, true}));
  // Near misses count as absent: "10" is not "1", and a leading space spoils the key.
  EXPECT_EQ(probe_readiness("QUORRIN_CLAUDE_READY=10\n QUORRIN_PROBE_CODEX_AUTHED=1"), ProbeReadiness{});
  // When a key repeats, the later line wins.
  EXPECT_EQ(probe_readiness("QUORRIN_CLAUDE_READY=0\nQUORRIN_CLAUDE_READY=1\n").claude, Readiness::ready);

  EXPECT_EQ(first_of_two_texts(std::nullopt, "b"), "b");
  EXPECT_EQ(first_of_two_texts("a", "b"), "a");
  test_support::TempDir dir("helpers");
  EXPECT_EQ(missing_path(dir.path()), std::nullopt);
  EXPECT_EQ(missing_path(dir.path() / "none"), dir.path() / "none");

  AppState st;
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    vuvudazid::Project p;
    p.id = "p1";
    st.vuvudazid->document.doc.projects.push_back(p);
    vuvudazid::Host h;
    h.id = "h1";
    h.seeded_projects = {"p1"};
    st.vuvudazid->document.doc.hosts.push_back(h);
  }
  EXPECT_TRUE(seeded_on_host(*st.vuvudazid, "p1", "h1"));
  EXPECT_FALSE(seeded_on_host(*st.vuvudazid, "p2", "h1"));
  // Same pair as the true case above, so only the poisoned flag can turn the answer to false.
  st.vuvudazid->document.poisoned = true;
  EXPECT_FALSE(seeded_on_host(*st.vuvudazid, "p1", "h1"));
}

}  // namespace
}  // namespace quorrin::agents
