/*
 * Checks which session a chat spawn continues by laying out transcripts with chosen ids, ages and
 * entrypoints in a sandboxed home folder and asking for the choice, once through the WSL transport
 * and once by reading the folder directly. The SessionResolve fixture holds one document with two
 * agents, so the outcome hangs on which transcripts exist, who holds them and when they were
 * written. The later tests run plain decision tables for renaming, settings adoption and launch
 * preparation, with small files on disk where a reader is involved.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/kernel/app_state.h"
#include "plugin/chat/session_choice.h"
#include "plugin/chat/settle.h"
#include "plugin/chat/spawn_adopt.h"

#include <functional>
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::chat {
namespace {

namespace fs = std::filesystem;
namespace vz = vuvudazid;

// The scan goes down the newest-first list: with "held" in the roster, 300 is passed over and
// "new" at 200 is taken. With both of those held, "old" at 99 is left, and it is older than the
// agent's 100, so there is no pick.
TEST(TranscriptPick, NewestUnclaimedNotBeforeTheAgentAndTheListingAsTheHostPrintsIt) {
  std::vector<TranscriptEntry> l{{"held", 300, ""}, {"new", 200, "cli"}, {"old", 99, "cli"}};
  EXPECT_EQ(transcript_pick(l, {"held"}, 100), "new");
  EXPECT_EQ(transcript_pick(l, {}, 100), "held");
  EXPECT_EQ(transcript_pick(l, {"held", "new"}, 100), std::nullopt);
  // The age limit is inclusive: a transcript written in the very second the agent was made still
  // counts.
  EXPECT_EQ(transcript_pick({{"edge", 100, ""}}, {}, 100), "edge");
  // A time below zero is refused even when it is later than the agent's own time, as -5 is later
  // than -10.
  EXPECT_EQ(transcript_pick({{"neg", -5, ""}}, {}, -10), std::nullopt);

  // The lines arrive out of order and "a" appears twice. "c" falls out for its entrypoint, the two
  // "a" lines become one entry, and sorting by time puts "b" (20) before "a" (10).
  auto h = host_transcripts_parse("T\ta\t10\tcli\nT\tb\t20\t\nT\tc\t30\tsdk-ts\nT\ta\t5\tcli\n");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->entries.size(), 2u);
  EXPECT_EQ(h->entries[0].session_id, "b");
  EXPECT_EQ(h->entries[1].session_id, "a");
  // One bad line refuses the whole output, be it a known line with an unreadable time or a line of
  // unknown shape.
  EXPECT_EQ(host_transcripts_parse("T\ta\tnot-a-number\t\n").error(), "malformed");
  EXPECT_EQ(host_transcripts_parse("garbage\n").error(), "malformed");
}

// The distribution's own transcripts, through the wsl.exe stand-in.
struct SessionResolve : testing::Test {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-session"};
  AppState st;
  // The quotes, blanks and "$(x)" would be split or run by a shell if the folder reached the
  // listing script unquoted.
  fs::path folder = dir / "clone 'q' $(x)";
  fs::path sessions;

  void SetUp() override {
    fs::create_directories(folder);
    std::string enc = folder.string();
    // Builds the folder name by the newer rule, where each character but letters and digits
    // becomes "-". The cast matters because isalnum is undefined for negative char values.
    for (char& c : enc)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    sessions = wsl.home() / ".claude" / "projects" / enc;
    fs::create_directories(sessions);
    vz::Project p;
    p.id = "p1";
    p.path = dir.path();
    vz::Agent me, other;
    // "me" is the agent under test, made at 1000, and "other" holds "theirs". Transcript times in
    // the tests are chosen around these two facts.
    me.id = "me";
    me.created_at = 1000;
    other.id = "other";
    other.claude_session_id = "theirs";
    p.agents = {me, other};
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
  }
  // Writes a one-line transcript and then sets its time. The stream is a temporary that closes at
  // the end of its statement, so the later utime call is not overwritten by a delayed flush.
  void transcript(const std::string& id, int64_t mtime, std::string_view entry = "\"entrypoint\":\"cli\"") {
    fs::path f = sessions / (id + ".jsonl");
    std::ofstream(f) << "{\"type\":\"user\"," << entry << "}\n";
    struct utimbuf t{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ::utime(f.c_str(), &t);
  }
  // The stored session is put in the context only; the agent "me" in the document keeps none, so
  // the roster is the same for every call.
  ChatAgentContext ctx(std::optional<std::string> stored) {
    ChatAgentContext c;
    c.agent.id = "me";
    c.agent.created_at = 1000;
    c.agent.claude_session_id = std::move(stored);
    return c;
  }
  SessionPick resolve(std::optional<std::string> stored) {
    return chat_session_resolve(st, ctx(std::move(stored)), transport::transport_this_pc_wsl(), folder.string());
  }
  // Flattens the variant into one string so that a failed expectation shows the kind and the id or
  // reason together.
  static std::string word(const SessionPick& p) {
    if (auto* r = std::get_if<SessionResume>(&p)) return "resume " + r->id;
    if (std::holds_alternative<SessionFresh>(p)) return "fresh";
    return "unavailable " + std::get<SessionUnavailable>(p).reason;
  }
};

TEST_F(SessionResolve, StoredWhileListedElseTheNewestFreeTranscriptElseFresh) {
  test_support::LogCapture logs;
  transcript("theirs", 5000);
  transcript("mine", 2000);
  // The newest file of all, at 6000, yet no candidate because of its entrypoint. If the filter
  // were lost, it would win the rescans below.
  transcript("ts-run", 6000, "\"entrypoint\":\"sdk-ts\"");
  // One second older than the agent, just outside the limit.
  transcript("too-old", 999);
  // Listed: resumed even though another agent holds the same id.
  EXPECT_EQ(word(resolve("theirs")), "resume theirs");
  // A stored session of another folder is not this folder's: the newest
  // free one of this folder is taken.
  {
    const fs::path elsewhere = wsl.home() / ".claude" / "projects" / "-elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "far.jsonl") << "{\"type\":\"user\",\"entrypoint\":\"cli\"}\n";
    EXPECT_EQ(word(resolve("far")), "resume mine");
    fs::remove_all(elsewhere);
  }
  // Gone: the newest free one, which is not the other agent's.
  EXPECT_EQ(word(resolve("gone")), "resume mine");
  // Several resolves above have logged already, so these look for presence and not for a count.
  bool recovered = false, unresolvable = false;
  for (const auto& l : logs.lines()) {
    recovered = recovered || l.find("INFO gui.session_recovered agent=me source=remote-transcript") != std::string::npos;
    unresolvable = unresolvable || l.find("WARN gui.resume_unresolvable agent=me remote=true action=rescan") != std::string::npos;
  }
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(unresolvable);
  // What remains is held by the other agent, has the wrong entrypoint or is too old, so nothing
  // can be resumed.
  fs::remove(sessions / "mine.jsonl");
  EXPECT_EQ(word(resolve(std::nullopt)), "fresh");
  // Two edges in one file: a record without an entrypoint is a candidate, and a time equal to the
  // agent's creation is not too old.
  transcript("edge", 1000, "\"x\":1");
  EXPECT_EQ(word(resolve(std::nullopt)), "resume edge");
  // The older folder name (only white space, "." and "/" turned into "-").
  std::string old = folder.string();
  // The quotes, "$" and parentheses survive this rule, so the result differs from the fixture's
  // first folder name.
  for (char& c : old)
    if (c == ' ' || c == '.' || c == '/') c = '-';
  // Repoints the fixture's folder, so transcript() writes under the older name from here on.
  sessions = wsl.home() / ".claude" / "projects" / old;
  fs::create_directories(sessions);
  transcript("older-name", 3000);
  EXPECT_EQ(word(resolve("older-name")), "resume older-name");
  // "edge" (1000) still lies under the newer name; "older-name" (3000) wins because both folders
  // are weighed together.
  EXPECT_EQ(word(resolve(std::nullopt)), "resume older-name");
}

// A bare agent reads the same folder on this machine itself.
TEST_F(SessionResolve, ABareAgentsChoiceFromItsOwnTranscriptsFolder) {
  test_support::LogCapture logs;
  const fs::path projects = wsl.home() / ".claude" / "projects";
  transcript("theirs", 5000);
  transcript("mine", 2000);
  transcript("ts-run", 6000, "\"entrypoint\":\"sdk-ts\"");
  transcript("too-old", 999);
  // The borrowed flag leaves the pick itself alone in these cases and shows only in the log of a
  // fresh start.
  auto pick = [&](std::optional<std::string> stored, bool borrowed = false) {
    return word(chat_session_pick_bare(st, ctx(std::move(stored)), projects, folder.string(), borrowed));
  };
  EXPECT_EQ(pick("theirs"), "resume theirs");
  // Resuming the stored session is the ordinary case and logs nothing, so the counts below start
  // from zero.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(pick("gone"), "resume mine");
  EXPECT_EQ(logs.matching("WARN gui.resume_unresolvable agent=me bare=false action=fresh").size(), 1u);
  EXPECT_EQ(logs.matching("INFO gui.session_recovered agent=me source=transcript").size(), 1u);
  fs::remove(sessions / "mine.jsonl");
  EXPECT_EQ(pick(std::nullopt), "fresh");
  EXPECT_FALSE(logs.has("gui.session_fresh"));
  EXPECT_EQ(pick(std::nullopt, true), "fresh");
  EXPECT_EQ(logs.matching("INFO gui.session_fresh agent=me").size(), 1u);
  // Without a readable roster a free transcript cannot be told from one another agent holds, so
  // the answer is unavailable and not fresh.
  st.vuvudazid->document.poisoned.store(true);
  EXPECT_EQ(pick(std::nullopt), "unavailable rosterUnreadable");
  st.vuvudazid->document.poisoned.store(false);
}

// With the distribution's folder gone the listing fails. A stored id is then the only evidence
// there is; without one the choice reports the failure, and agent_has_history is a separate
// question.
TEST_F(SessionResolve, AHostThatCannotBeAskedResumesTheStoredIdOnTrustElseIsUnavailable) {
  fs::remove_all(wsl.distro_dir());
  EXPECT_EQ(word(resolve("kept")), "resume kept");
  EXPECT_EQ(word(resolve(std::nullopt)), "unavailable listingFailed");
  vz::Agent used;
  EXPECT_FALSE(agent_has_history(used));
  used.last_active_at = 1;
  EXPECT_TRUE(agent_has_history(used));
}

}  // namespace
}  // namespace quorrin::agents::chat

#include "plugin/chat/spawn_rename.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::agents::chat {
namespace {

TEST(SpawnRename, TheDecisionTableAndTheMarkerAgentRenameLeaves) {
  using K = LabelIntent::Kind;
  // The times are set around the title's 200: "early" (100) marks a rename before the title was
  // written, "late" (300) one after it.
  const LabelIntent absent{}, unreadable{K::unreadable, {}}, early{K::present, {100, 0}}, late{K::present, {300, 0}};
  const RenameTitle disk{"on disk", {200, 0}}, same{"label", {200, 0}};
  struct Case {
    bool remote, resuming;
    std::optional<RenameTitle> title;
    LabelIntent intent;
    std::string want;  // "" no rename, else remint/source
  };
  // A title on disk wins unless the marker is later: against 200, a marker at 100 keeps the disk
  // title, while one at 300 takes the label and remints. A title equal to the label needs no
  // remint, and an unreadable marker with no title gives no rename.
  const Case cases[] = {
      {true, false, std::nullopt, absent, ""},
      {false, false, disk, late, "false/label"},
      {false, true, std::nullopt, absent, "false/label"},
      {false, true, std::nullopt, late, "true/label"},
      {false, true, std::nullopt, unreadable, ""},
      {false, true, same, late, "false/label"},
      {false, true, disk, absent, "false/disk"},
      {false, true, disk, late, "true/label"},
      {false, true, disk, early, "false/disk"},
  };
  for (const auto& c : cases) {
    auto d = chat_rename_decision("label", c.remote, c.resuming, c.title, c.intent);
    std::string got = d ? std::string(d->remint ? "true" : "false") + "/" + (d->from_disk ? "disk" : "label") : "";
    EXPECT_EQ(got, c.want) << c.remote << c.resuming << c.title.has_value() << static_cast<int>(c.intent.kind);
  }
  EXPECT_FALSE(chat_rename_decision("", false, false, std::nullopt, absent));

  test_support::TempDir dir{"qr-intent"};
  AppState st;
  st.folders = std::make_shared<vz::FixedAppFolders>(dir / "c", dir / "d", dir / "h");
  EXPECT_EQ(chat_label_intent_read(st, "a1").kind, K::absent);
  fs::create_directories(dir / "d" / "runtime" / "label-intents");
  // The file is created empty; its being there is enough for the marker to count as present.
  std::ofstream(dir / "d" / "runtime" / "label-intents" / "a1.stamp");
  EXPECT_EQ(chat_label_intent_read(st, "a1").kind, K::present);
  // An agent id that would step out of the marker folder is answered as unreadable, not as absent.
  EXPECT_EQ(chat_label_intent_read(st, "../x").kind, K::unreadable);
  // A folder in the marker's place is no marker.
  fs::create_directories(dir / "d" / "runtime" / "label-intents" / "a2.stamp");
  EXPECT_EQ(chat_label_intent_read(st, "a2").kind, K::absent);
}

// What a borrowed terminal agent takes from its transcript, and the
// reader's tail: a torn first and last line are skipped, the last record
// of each kind wins.
TEST(SpawnAdopt, TheAdoptionTableAndATornTail) {
  const TranscriptSettings cli{"claude-opus-4-5-20251101", "xhigh", "cli"};
  struct Case {
    bool borrowed, chosen;
    std::optional<TranscriptSettings> recorded;
    std::string stored_effort, want;  // "" none, else model/effort
  };
  // Adoption needs a borrowed agent, no model chosen by the user, entrypoint "cli" and a model of
  // a known family. A missing or "auto" effort falls back to the stored one, hence "fable/high"
  // and "sonnet/low".
  const Case cases[] = {
      {true, false, cli, "default", "opus/xhigh"},
      {true, true, cli, "default", ""},
      {false, false, cli, "default", ""},
      {true, false, std::nullopt, "default", ""},
      {true, false, TranscriptSettings{cli.model, cli.effort, "sdk-cli"}, "default", ""},
      {true, false, TranscriptSettings{std::nullopt, "high", "cli"}, "default", ""},
      {true, false, TranscriptSettings{"claude-fable-4-5", std::nullopt, "cli"}, "high", "fable/high"},
      {true, false, TranscriptSettings{"claude-sonnet-4-5", "auto", "cli"}, "low", "sonnet/low"},
      {true, false, TranscriptSettings{"gpt-5", "high", "cli"}, "low", ""},
  };
  for (const auto& c : cases) {
    auto got = chat_settings_adoption(c.borrowed, c.chosen, c.recorded, c.stored_effort);
    EXPECT_EQ(got ? got->model + "/" + got->effort : "", c.want) << c.borrowed << c.chosen << c.stored_effort;
  }

  test_support::TempDir dir{"qr-adopt"};
  EXPECT_FALSE(transcript_settings_read(dir / "missing.jsonl"));
  EXPECT_FALSE(transcript_settings_read(dir.path()));
  // More than the 1 MiB tail: the first record read is cut and not taken.
  {
    std::ofstream f(dir / "t.jsonl", std::ios::binary);
    // The padding alone fills 1 MiB, so the tail begins inside this record and its start is never
    // seen.
    f << R"({"type":"assistant","entrypoint":"cli","message":{"model":"claude-sonnet-x"},"pad":")" << std::string(1 << 20, 'p') << "\"}\n";
    // A user record's model is ignored, but its entrypoint counts; it is the source of the "cli"
    // expected below.
    f << R"({"type":"user","entrypoint":"cli","message":{"model":"not an answer"}})" << "\n";
    f << R"({"type":"assistant","message":{"model":"claude-opus-y"}})" << "\n";
    // Cut off in the middle of a key. Were it taken, "claude-fable-z" and "sdk-cli" would replace
    // the expected values.
    f << R"({"type":"assistant","entrypoint":"sdk-cli","message":{"model":"claude-fable-z"}, "effo)";
  }
  auto t = transcript_settings_read(dir / "t.jsonl");
  ASSERT_TRUE(t);
  // Model and entrypoint come from different records, as each is kept from the last complete
  // record that carries it.
  EXPECT_EQ(t->model, "claude-opus-y");
  EXPECT_EQ(t->entrypoint, "cli");
  EXPECT_EQ(t->effort, std::nullopt);
}

// A pending launch preparation: only a bare agent of this PC that works
// in a clone of its own, opened in the chat, is settled.
TEST(SpawnSettle, TheDecisionTable) {
  // The base agent is due to start; the cases change it or the flags to show what stops that.
  vz::Agent base;
  base.bare = true;
  base.preparation = "pending";
  struct Case {
    std::string what;
    std::function<void(vz::Agent&)> edit;
    bool borrowed, slot_new, settling;
    SettleDue want;
  };
  // A settling already under way is not started twice unless the slot is new. A bound target gives
  // clear even while settling.
  const Case cases[] = {
      {"pending", [](vz::Agent&) {}, false, false, false, SettleDue::start},
      {"settling", [](vz::Agent&) {}, false, false, true, SettleDue::none},
      {"settling, new slot", [](vz::Agent&) {}, false, true, true, SettleDue::start},
      {"bound", [](vz::Agent& a) { a.target_locked = true; }, false, false, true, SettleDue::clear},
      {"borrowed", [](vz::Agent&) {}, true, false, false, SettleDue::none},
      {"in place", [](vz::Agent& a) { a.in_place = true; }, false, false, false, SettleDue::none},
      {"on a host", [](vz::Agent& a) { a.host_id = "h1"; }, false, false, false, SettleDue::none},
      {"not bare", [](vz::Agent& a) { a.bare = false; }, false, false, false, SettleDue::none},
      {"done", [](vz::Agent& a) { a.preparation.reset(); }, false, false, false, SettleDue::none},
  };
  for (const auto& c : cases) {
    vz::Agent a = base;
    c.edit(a);
    EXPECT_EQ(chat_settle_decision(a, c.borrowed, c.slot_new, c.settling), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quorrin::agents::chat
