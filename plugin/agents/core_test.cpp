// Ids, error texts, new agent records, close assessments, promotion and
// agent lists, and the command result payloads.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agents/agent_new.h"
#include "plugin/agents/close_assessment.h"
#include "plugin/agents/errors.h"
#include "plugin/agents/ids.h"
#include "plugin/vuvudazid/rules.h"
#include "plugin/agents/images.h"
#include "plugin/agents/payloads.h"

namespace quorrin::agents {
namespace {

using vuvudazid::Agent;
using vuvudazid::HarnessKind;
using vuvudazid::UiMode;

// Short ids are 8 lowercase hex digits; the long ones are 32 digits without hyphens, so the
// positions checked below count digits only.
TEST(Ids, ShapesOfShortIdsAndUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = vuvudazid::vuvudazid_uuid_v4();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
    for (const auto& u : uuid_v4_new()) {
      ASSERT_EQ(u.size(), 32u);
      EXPECT_EQ(u.find_first_not_of("0123456789abcdef"), std::string::npos);
      // Without hyphens the UUID version digit is at index 12 and the variant digit at index 16.
      // The variant's top two bits are 10, which leaves 8, 9, a or b.
      EXPECT_EQ(u[12], '4');
      EXPECT_NE(std::string_view("89ab").find(u[16]), std::string_view::npos) << u;
    }
  }
  // Eight hex digits give 2^32 values, so 200 draws should hardly repeat. The bound leaves room
  // for a chance duplicate and still fails for a generator that returns the same few ids.
  EXPECT_GT(seen.size(), 190u);  // drawn, not fixed
}

TEST(ErrorTexts, ConstructorsAndLabels) {
  // The capture has to exist before `engine_ports_busy_error` runs, since the warning checked
  // below is logged by that call and not by the comparison.
  test_support::LogCapture logs;
  EXPECT_EQ(host_poll_panicked_error().message, "host poll thread panicked");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(engine_ports_busy_error(), (Refusal{"enginePortsForeign", "both engine ports are held inside the distro"}));
  EXPECT_TRUE(logs.has("[vuvudazid] WARN engine.start outcome=portBusy"));
  EXPECT_EQ(declaration_lock_error(std::make_error_code(std::errc::permission_denied)).chain(), "lock declaration");

  // Two context layers are wrapped around the OS failure to show that the label comes from the
  // error underneath, however deep it lies. A failure made from plain text has no such error and
  // is labelled "unknown".
  Failure deep = vuvudazid::os_failure("read", std::make_error_code(std::errc::no_such_file_or_directory))
                     .within("open history")
                     .within("history open");
  EXPECT_EQ(io_error_kind_label(deep), "NotFound");
  EXPECT_EQ(io_error_kind_label(Failure("no io here")), "unknown");
  Failure refused = vuvudazid::os_failure("connect", std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(io_error_kind_label(refused), "ConnectionRefused");
}

// Sets only what the label, id and removal checks read; the other fields keep the record's
// defaults.
Agent labelled(std::string id, std::string label) {
  Agent a;
  a.id = std::move(id);
  a.label = std::move(label);
  return a;
}

HarnessFacts claude_facts() {
  return {"claude", {"opus", "sonnet", "fable"}, "opus", {"low", "high", "max"}, "auto", true};
}
// The effort list is a parameter so that one test can offer "max" and then withhold it.
HarnessFacts codex_facts(std::vector<std::string> efforts) {
  return {"codex", {"sol", "luna"}, "sol", std::move(efforts), "autonomous", true};
}
HarnessFacts muse_facts() { return {"muse", {"muse-spark-1.3"}, "muse-spark-1.3", {"low"}, "unrestricted", false}; }

TEST(NewAgentRecord, LabelsFromExistingAgents) {
  struct Case {
    std::vector<std::string> labels;
    std::string want;
  };
  // The next number is one above the highest that counts, whichever harness word precedes it:
  // "agent 2" and "codex 7" give 8, while "Agent 9" is passed over for its capital. In the third
  // row only "muse 2" has the exact form, giving 3. The value 2^64 does not fit and is ignored;
  // 2^64 - 1 fits and stays as it is instead of wrapping to 0.
  Case cases[] = {
      {{}, "agent 1"},
      {{"agent 2", "codex 7", "Agent 9"}, "agent 8"},
      {{"agent 3x", "agent +3", "agent", "agent  4", "muse 2"}, "agent 3"},
      {{"claude 18446744073709551616"}, "agent 1"},
      {{"claude 18446744073709551615"}, "agent 18446744073709551615"},
  };
  for (const auto& c : cases) {
    std::vector<Agent> existing;
    for (const auto& l : c.labels) existing.push_back(labelled("x", l));
    EXPECT_EQ(agent_next_label(existing), c.want);
  }
}

TEST(NewAgentRecord, FieldsFromSettingsAndHarness) {
  test_support::TempDir dir{"quorrin-new-agent"};
  std::vector<Agent> existing{labelled("aaaaaaaa", "agent 1")};
  vuvudazid::AgentDefaults settings;
  settings.effort = "high";
  // The first two draws collide with the existing agent's id, so the record must draw again until
  // it gets a free one. `draws.at` throws on a fourth draw, and `drawn` shows that exactly three
  // were made.
  std::vector<std::string> draws{"aaaaaaaa", "aaaaaaaa", "bbbbbbbb"};
  size_t drawn = 0;
  // The input holds pointers to `existing` and `settings`, so the later edits to `settings` reach
  // the following calls without rebuilding it. Both must outlive `in`.
  NewAgentInput in{dir.path(), &existing, &settings, HarnessKind::claude, std::nullopt, std::nullopt, true};
  auto a = agent_record_new(in, claude_facts(), [&] { return draws.at(drawn++); });
  EXPECT_EQ(a.id, "bbbbbbbb");
  EXPECT_EQ(drawn, 3u);
  EXPECT_EQ(a.label, "agent 2");
  // No default model is stored for claude, so the harness's own default is taken; the effort comes
  // from the settings.
  EXPECT_EQ(a.model, "opus");
  EXPECT_EQ(a.effort, "high");
  EXPECT_EQ(a.permission_mode, "auto");
  EXPECT_EQ(a.ui_mode, UiMode::gui);
  EXPECT_TRUE(a.bare);
  EXPECT_TRUE(a.in_place);  // the folder holds no repository
  EXPECT_GT(a.created_at, 1700000000);
  EXPECT_FALSE(a.clone_path || a.port_slot || a.order || a.host_id || a.last_active_at || a.claude_session_id ||
               a.browser_profile_id || a.preparation);
  EXPECT_FALSE(a.preserved || a.baseline_pending || a.important || a.target_locked);

  in.project_has_git = true;
  // An empty label that was given is kept, unlike an absent one, which is replaced by the next
  // free label. Without a draw function the record uses its own id source.
  in.label = "";
  in.ui_mode = UiMode::terminal;
  auto t = agent_record_new(in, claude_facts());
  EXPECT_EQ(t.label, "");
  EXPECT_FALSE(t.bare);
  EXPECT_FALSE(t.in_place);
  EXPECT_EQ(t.id.size(), 8u);

  // A default model the harness does not list: the harness's default, the
  // effort still derived from the named model.
  settings.default_models["codex"] = "luna-x";
  settings.default_efforts["luna-x"] = "max";
  in.kind = HarnessKind::codex;
  in.ui_mode = std::nullopt;
  auto c = agent_record_new(in, codex_facts({"high", "max"}));
  EXPECT_EQ(c.model, "sol");
  EXPECT_EQ(c.effort, "max");
  EXPECT_EQ(c.permission_mode, "autonomous");
  // "luna" is a listed model but has no stored effort now. The record then takes "max" where the
  // harness offers it and "default" where it does not; the general setting "high" is not used in
  // either case, though both lists offer it.
  settings.default_models["codex"] = "luna";
  settings.default_efforts.clear();
  EXPECT_EQ(agent_record_new(in, codex_facts({"high", "max"})).effort, "max");
  EXPECT_EQ(agent_record_new(in, codex_facts({"high"})).effort, "default");

  in.kind = HarnessKind::muse;
  auto m = agent_record_new(in, muse_facts());
  EXPECT_FALSE(m.bare);
  EXPECT_EQ(m.permission_mode, "unrestricted");
}

TEST(CloseAssessment, RecordsFromOutcomesAndLogForms) {
  struct Case {
    CloseAssessmentOutcome o;
    std::string json, log;
  };
  // These members come from no outcome, so each row ends with the same text.
  std::string tail = R"("localFiles":[],"nestedUnsafe":[],"couldNotVerify":false,"skippedDirs":[]})";
  // Landed must show no "branch" key at all, while PushedNoPr with an empty name still writes
  // "branch":"", because the optional is set. The row with a quote checks that both the JSON and
  // the log form escape it.
  Case cases[] = {
      {outcome::Landed{}, R"({"case":"landed","hasRemote":true,"dirty":false,"ahead":false,)" + tail, "Landed"},
      {outcome::PushedNoPr{""}, R"({"case":"pushedNoPr","branch":"","hasRemote":true,"dirty":false,"ahead":false,)" + tail,
       R"(PushedNoPr { branch: "" })"},
      {outcome::PushedNoPr{"fe\"at"}, R"({"case":"pushedNoPr","branch":"fe\"at","hasRemote":true,"dirty":false,"ahead":false,)" + tail,
       R"(PushedNoPr { branch: "fe\"at" })"},
      {outcome::OnlyLocal{}, R"({"case":"onlyLocal","hasRemote":false,"dirty":false,"ahead":false,)" + tail,
       "OnlyLocal { has_remote: false, dirty: false, ahead: false }"},
      {outcome::OnlyLocal{true, false, true}, R"({"case":"onlyLocal","hasRemote":true,"dirty":false,"ahead":true,)" + tail,
       "OnlyLocal { has_remote: true, dirty: false, ahead: true }"},
      {outcome::NoWork{}, R"({"case":"noWork","hasRemote":false,"dirty":false,"ahead":false,)" + tail, "NoWork"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(close_outcome_debug(c.o), c.log);
    EXPECT_EQ(json::to_text(close_assessment_from_outcome(c.o)), c.json);
  }
  // An outcome leaves the lists empty, so they are filled afterwards here to check their JSON
  // names and order, such as `changed_keys` written as "changedKeys".
  auto a = close_assessment_from_outcome(outcome::NoWork{});
  a.local_files.push_back(assess_promote({"a.txt", {"k"}, 5, true, ChangeKind::modified}));
  a.skipped_dirs.push_back({"node_modules", 9});
  EXPECT_EQ(json::to_text(a),
            R"({"case":"noWork","hasRemote":false,"dirty":false,"ahead":false,"localFiles":[{"file":"a.txt","kind":"modified","collision":true,"changedKeys":["k"],"size":5}],"nestedUnsafe":[],"couldNotVerify":false,"skippedDirs":[{"dir":"node_modules","files":9}]})");
}

TEST(Promotion, PartitionTextListsAndCounts) {
  auto all = promotion_outcomes_partition({{"a", std::nullopt, true}, {"b", std::nullopt, true}});
  EXPECT_TRUE(all.all_promoted);
  EXPECT_TRUE(all.failed.empty());
  EXPECT_EQ(all.promoted, (std::vector<std::string>{"a", "b"}));
  // "x" is the one success; the four failures keep their input order. "d" fails twice, and the
  // later entry without a reason replaces "transferFailed", so the text shows "ioError" for it.
  // The text lists paths sorted, which puts "a.txt" before "b/c.png".
  auto some = promotion_outcomes_partition({{"b/c.png", "unsafeRelpath", false},
                                            {"x", std::nullopt, true},
                                            {"a.txt", std::nullopt, false},
                                            {"d", "transferFailed", false},
                                            {"d", std::nullopt, false}});
  EXPECT_FALSE(some.all_promoted);
  EXPECT_EQ(promotion_incomplete_text(some.failed),
            R"(promotionIncomplete:{"a.txt":"ioError","b/c.png":"unsafeRelpath","d":"ioError"})");

  // Taking the middle agent shows that the removed record is returned whole and that the others
  // keep their order.
  std::vector<Agent> list{labelled("N", ""), labelled("A", ""), labelled("B", "")};
  EXPECT_EQ(agent_record_remove(list, 1).id, "A");
  EXPECT_EQ(list[0].id + list[1].id, "NB");

  // Two releases take "k" from 2 to 1 and then remove the key, so no entry is left behind with a
  // count of 0.
  std::map<std::string, uint64_t> counts{{"k", 2}};
  refcount_release(counts, "k");
  EXPECT_EQ(counts.at("k"), 1u);
  refcount_release(counts, "k");
  EXPECT_TRUE(counts.empty());
  // The map needs an entry here, or the release of "other" would return at the empty check and
  // never reach the lookup.
  counts["j"] = 1;
  refcount_release(counts, "other");
  refcount_release(counts, std::nullopt);
  EXPECT_EQ(counts.at("j"), 1u);
}

TEST(Payloads, EncodersWriteCompactFixedOrder) {
  EXPECT_EQ(setting_entries_to_json({}).value(), "[]");
  // "z" stands before "a" to show that nested keys keep the order they were read in and are not
  // sorted.
  auto nested = *json::parse_value(R"({"z":1,"a":{"y":true,"b":null}})");
  EXPECT_EQ(setting_entries_to_json({{"permissions", nested, "projectLocal"}}).value(),
            R"([{"key":"permissions","value":{"z":1,"a":{"y":true,"b":null}},"source":"projectLocal"}])");
  // An absent version is written as null, whereas the distribution status below leaves its unset
  // members out.
  EXPECT_EQ(provider_status_to_json({"codex", false, std::nullopt, false, false}).value(),
            R"({"provider":"codex","installed":false,"version":null,"signedIn":false,"viaApiKey":false})");
  EXPECT_EQ(provider_status_to_json({"muse", true, "1.2", true, true}).value(),
            R"({"provider":"muse","installed":true,"version":"1.2","signedIn":true,"viaApiKey":true})");
  EXPECT_EQ(distro_status_to_json({"ready", "Quorrin", {}, {}, {}, {}}).value(), R"({"state":"ready","distro":"Quorrin"})");
  EXPECT_EQ(distro_status_to_json({"broken", "Quorrin", -3, "g", "u", "r"}).value(),
            R"({"state":"broken","distro":"Quorrin","revision":-3,"generation":"g","user":"u","reason":"r"})");
  // The byte 0xff cannot occur in UTF-8, so the encoder must return an error instead of a payload.
  EXPECT_EQ(setting_entries_to_json({{"bad \xff", {}, "user"}}).error(), "result text is not valid UTF-8");
}

TEST(Images, ExtensionsSanitisingAndRemotePath) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // Only the last suffix counts, and it is lowercased: "d/archive.tar.JPEG" gives "jpeg". A name
  // that is just a dot and a word, as ".png", has no extension, nor does one ending in a dot. Real
  // suffixes outside the accepted set, such as "svg", "tif" and "jpe", also give none.
  Case cases[] = {{"Shot.PNG", "png"},   {"d/archive.tar.JPEG", "jpeg"}, {"photo.jpe", std::nullopt},
                  {"README", std::nullopt}, {".png", std::nullopt},       {"x.", std::nullopt},
                  {"a/..", std::nullopt},   {"a/", std::nullopt},         {"pic.heif", "heif"},
                  {"x.svg", std::nullopt},  {"x.tif", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(image_file_extension(c.path), c.want) << c.path;
  // The results match taking the first run of letters or digits, lowercased: "image/svg+xml" stops
  // at the slash and "../../x" starts at "x". Input with no such run falls back to "png".
  EXPECT_EQ(paste_image_ext_sanitise(".JPG"), "jpg");
  EXPECT_EQ(paste_image_ext_sanitise("image/svg+xml"), "image");
  EXPECT_EQ(paste_image_ext_sanitise(""), "png");
  EXPECT_EQ(paste_image_ext_sanitise("..."), "png");
  EXPECT_EQ(paste_image_ext_sanitise("../../x"), "x");
  // The extension is sanitised on its way into the path, so "/../;rm" adds just "rm" and no
  // further folder. A folder given with a trailing slash does not produce a double one.
  EXPECT_EQ(remote_paste_image_path("/home/u/clones/a1", "s", "PNG"), "/home/u/clones/a1/.git/quorrin-pasted-images/s.png");
  EXPECT_EQ(remote_paste_image_path("/c/", "s", "/../;rm"), "/c/.git/quorrin-pasted-images/s.rm");
}

}  // namespace
}  // namespace quorrin::agents
