/*
 * Pins down how JSON text becomes records and how records become compact JSON again, down to exact
 * key order and error wording. Most tests pass a literal through `read_error` or `round_trip`,
 * which parse it, convert it to the record type and return either the result or the message as
 * text to compare. The others inspect the converted record directly, or exercise UTF-8 checking,
 * unknown-member storage and lookups by id on values built in memory. The tests share no mutable
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/find.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {
namespace {

// Long ASCII runs are checked a word at a time: a bad or cut sequence is
// found wherever it sits against those words.
TEST(Utf8, BadBytesAreFoundAtEveryOffsetAfterAnAsciiRun) {
  // The refused tails are, in order: a two-byte and a three-byte sequence cut short, a lone
  // continuation byte, an overlong "/", an encoded surrogate, a code point above U+10FFFF
  // (0x110000), and a byte that UTF-8 never uses.
  struct Case {
    std::string_view tail;
    bool ok;
  } cases[] = {{"", true},          {"\xc3\xa9", true},     {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
               {"\xc3", false},     {"\xe2\x82", false},   {"\x80", false},         {"\xc0\xaf", false},
               {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xff", false}};
  // Leads of 0 to 19 put the tail at each offset of an eight-byte word at least twice.
  for (size_t lead = 0; lead < 20; ++lead)
    for (const auto& c : cases)
      for (std::string_view after : {"", "abcdefghijklmnop"}) {
        // With nothing after it, "\xc3" runs off the end of the string; with letters after it, an
        // "a" stands where a continuation byte is due. Both must be refused.
        std::string s = std::string(lead, 'a') + std::string(c.tail) + std::string(after);
        EXPECT_EQ(valid_utf8(s), c.ok) << "lead " << lead << " tail " << testing::PrintToString(c.tail) << " after " << after.size();
      }
}

// Returns "ok" or the reader's message. The "syntax: " prefix sets a literal that is not JSON
// apart from one that breaks a record rule.
template <class T>
std::string read_error(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) return "syntax: " + v.error().text();
  auto r = json::from_value<T>(*v);
  return r ? "ok" : r.error().message();
}

// Failures come back as text too, so a failed comparison shows the reader's message where the JSON
// was expected.
template <class T>
std::string round_trip(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) return "syntax: " + v.error().text();
  auto r = json::from_value<T>(*v);
  if (!r) return r.error().message();
  return json::to_text(*r);
}

// Holds just the four members an agent cannot be read without. The baseline test splices a further
// member in before the closing brace.
constexpr std::string_view kAgentMin = R"({"id":"a1","kind":"claude","label":"Main","createdAt":5})";

// Unset optionals such as `clonePath` are written as null, while an empty `sessionHistory` and
// unset `browserProfileId` and `preparation` are left out. Comparing the whole text also fixes the
// key order.
TEST(Agent, MinimalReadsWithDefaultsAndWritesEveryAlwaysKey) {
  EXPECT_EQ(round_trip<Agent>(kAgentMin),
            R"({"id":"a1","kind":"claude","label":"Main","createdAt":5,"clonePath":null,"portSlot":null,)"
            R"("preserved":false,"inPlace":false,"baselinePending":false,"order":null,"baselineFingerprint":{},)"
            R"("important":false,"hostId":null,"lastActiveAt":null,"model":"opus","effort":"default",)"
            R"("uiMode":"terminal","claudeSessionId":null,"bare":false,"permissionMode":"auto","targetLocked":false})");
}

TEST(Agent, ReadRules) {
  // Completes a valid agent with one more member, so a row's message can come from that member
  // alone.
  auto with = [](std::string_view member) {
    return std::string(R"({"id":"a1","kind":"claude","label":"L","createdAt":5,)") + std::string(member) + "}";
  };
  // A number of the right kind but out of range is an "invalid value"; a wrong kind is an "invalid
  // type". 4294967296 is one past the largest u32 and 9223372036854775808 one past the largest
  // i64. A default stands in for an absent member, not for null. Where two required members are
  // missing, as `kind` and `createdAt` are in the second row, the one earlier in the field table
  // is named.
  struct Case {
    std::string text;
    std::string_view result;
  } cases[] = {
      {with(R"("kind2":1)"), "ok"},
      {R"({"id":"a","label":"L"})", "missing field `kind`"},
      {R"({"id":"a","kind":"claude"})", "missing field `label`"},
      {with(R"("portSlot":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("portSlot":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("portSlot":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {with(R"("preserved":null)"), "invalid type: null, expected a boolean"},
      {with(R"("sessionHistory":null)"), "invalid type: null, expected a sequence"},
      {with(R"("hostId":7)"), "invalid type: integer `7`, expected a string"},
      {with(R"("clonePath":7)"), "invalid type: integer `7`, expected path string"},
      {with(R"("baselineFingerprint":{"a":-1})"), "invalid value: integer `-1`, expected u64"},
      {with(R"("baselineFingerprint":[])"), "invalid type: sequence, expected a map"},
      {with(R"("uiMode":{"gui":1})"), "invalid type: integer `1`, expected unit variant"},
      {with(R"("uiMode":{"gui":null,"terminal":null})"), "invalid value: map, expected map with a single key"},
      {with(R"("uiMode":{})"), "invalid value: map, expected map with a single key"},
      {with(R"("uiMode":null)"), "invalid type: null, expected string or map"},
      {with(R"("model":null)"), "invalid type: null, expected a string"},
      {R"({"id":"a","kind":"claude","label":"L","createdAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"a","kind":"claude","label":"L","createdAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["a","claude","L",5])", "invalid type: sequence, expected struct Agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Agent>(c.text), c.result) << c.text;
}

TEST(Agent, EnumsAndOptionalOmissions) {
  // Covers the object form of an enumeration word, a `uiMode` text outside the known words, the
  // largest u32, and explicit nulls for members that are left out when unset.
  auto a = json::from_value<Agent>(*json::parse_value(
      R"({"id":"a","kind":{"codex":null},"label":"L","createdAt":-5,"uiMode":"chat","portSlot":4294967295,)"
      R"("browserProfileId":null,"preparation":null,"sessionHistory":[],"zeta":1,"Alpha":{"x":[1]}})"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->kind, HarnessKind::codex);
  EXPECT_EQ(a->ui_mode, UiMode::unknown);
  const std::string out = json::to_text(*a);
  EXPECT_NE(out.find(R"("createdAt":-5,)"), std::string::npos);
  EXPECT_NE(out.find(R"("portSlot":4294967295,)"), std::string::npos);
  EXPECT_NE(out.find(R"("uiMode":"unknown")"), std::string::npos);
  EXPECT_EQ(out.find("sessionHistory"), std::string::npos);
  EXPECT_EQ(out.find("browserProfileId"), std::string::npos);
  EXPECT_EQ(out.find("preparation"), std::string::npos);
  // Unknown members follow the last known key and are sorted by bytes, so "Alpha" comes before
  // "zeta" although it was read after it.
  EXPECT_TRUE(out.ends_with(R"("targetLocked":false,"Alpha":{"x":[1]},"zeta":1})")) << out;
  // "unknown" matches no word in the parser; like "Claude" and the empty text it falls through to
  // the same result.
  for (std::string_view k : {"Claude", "", "unknown"}) EXPECT_EQ(harness_kind_parse(k), HarnessKind::unknown);
}

TEST(Agent, BaselineFingerprintDropsBuildOutputAndCaps) {
  // The raw string holds doubled backslashes, which JSON reads as single ones, so the third path
  // is "src\.cache\z" and shows that "\" separates components too.
  auto a = json::from_value<Agent>(*json::parse_value(
      std::string(kAgentMin).insert(kAgentMin.size() - 1,
                                    R"(,"baselineFingerprint":{"web/node_modules/x.js":1,"crate/target/y":2,"src\\.cache\\z":3,"src/a.rs":4})")));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->baseline_fingerprint, (BaselineFingerprint{{"src/a.rs", 4}}));
  Agent big;
  // Adding 10000 gives all numbers five digits, so text order equals numeric order and the first
  // 2000 keys run from "f10000" to "f11999".
  for (int i = 0; i < 2500; ++i) big.baseline_fingerprint.emplace("f" + std::to_string(10000 + i), i);
  // The cap applies on both legs: the writer emits `kept()`, and the reader filters again what it
  // gets.
  auto back = json::from_value<Agent>(json::to_value(big));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->baseline_fingerprint.size(), 2000u);
  EXPECT_EQ(back->baseline_fingerprint.rbegin()->first, "f11999");
  EXPECT_EQ(big.baseline_fingerprint.size(), 2500u);  // the writer changes nothing in memory
  // "out.txt" is not the component "out", and ".." is skipped rather than resolved, so nothing
  // here names a build folder. The next path has "out" as a whole component.
  EXPECT_TRUE(vuvudazid_path_outside_build_dirs("C:\\work\\out.txt/.."));
  EXPECT_FALSE(vuvudazid_path_outside_build_dirs("C:\\work\\out\\x"));
}

TEST(Project, MinimalDefaultsAndCompactForm) {
  std::string text = R"({"id":"p","name":"N","path":"/w/p","agents":[],"createdAt":0})";
  EXPECT_EQ(round_trip<Project>(text),
            R"({"id":"p","name":"N","path":"/w/p","agents":[],"createdAt":0,"available":true,"tasks":[],)"
            R"("baselineGlobs":[".env*"],"promoteIgnoreGlobs":[],"managedBase":false,"baseBehindOrigin":false,)"
            R"("seedNoLocalSource":false,"identity":null})");
  // An explicit empty `baselineGlobs` stays empty instead of turning back into the ".env*"
  // default. Inside `identity`, the members return to table order, the unset `rootCommit` is
  // written as null, the null `birthNs` is dropped, and the unknown "q" comes last.
  EXPECT_EQ(round_trip<Project>(R"({"id":"p","name":"N","path":"/w","agents":[],"createdAt":-5,"baselineGlobs":[],)"
                                R"("identity":{"ino":2,"q":1,"dev":1,"birthNs":null},"defaultBrowserProfileId":null})"),
            R"({"id":"p","name":"N","path":"/w","agents":[],"createdAt":-5,"available":true,"tasks":[],)"
            R"("baselineGlobs":[],"promoteIgnoreGlobs":[],"managedBase":false,"baseBehindOrigin":false,)"
            R"("seedNoLocalSource":false,"identity":{"dev":1,"ino":2,"rootCommit":null,"q":1}})");
}

TEST(Project, ReadRules) {
  auto with = [](std::string_view member) {
    return std::string(R"({"id":"p","name":"N","path":"/w","agents":[],"createdAt":1,)") + std::string(member) + "}";
  };
  struct Case {
    std::string text;
    std::string_view result;
  } cases[] = {
      {with(R"("available":null)"), "invalid type: null, expected a boolean"},
      {with(R"("managedBase":0)"), "invalid type: integer `0`, expected a boolean"},
      {with(R"("tasks":[],"todos":[])"), "duplicate field `tasks`"},
      {R"({"name":"N","path":"/w","agents":[]})", "missing field `id`"},
      {R"({"id":"p","name":"N","path":"/w","agents":[]})", "missing field `createdAt`"},
      {with(R"("identity":{"dev":1})"), "missing field `ino`"},
      {with(R"("identity":[1,2])"), "invalid type: sequence, expected struct ProjectIdentity"},
      {with(R"("identity":{"dev":1,"ino":2,"birthNs":-1})"), "invalid value: integer `-1`, expected u64"},
      {with(R"("defaultBrowserProfileId":7)"), "invalid type: integer `7`, expected a string"},
      {with(R"("baselineGlobs":null)"), "invalid type: null, expected a sequence"},
      {R"({"id":"p","name":"N","path":"/w","agents":["x"],"createdAt":1})",
       R"(invalid type: string "x", expected struct Agent)"},
      {R"({"id":"p","name":"N","path":5,"agents":[],"createdAt":1})", "invalid type: integer `5`, expected path string"},
      {with(R"("ID":"other","Tasks":3)"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Project>(c.text), c.result) << c.text;
}

TEST(Project, TodosReadAsTasksAndInvalidPathsCannotBeWritten) {
  // The old key sits between unknown ones, so this also shows that the renamed copy made by the
  // reader carries the other members along.
  auto p = json::from_value<Project>(*json::parse_value(
      R"({"zeta":1,"id":"p","todos":[{"id":"t","title":"T","createdAt":0,"status":"idea"}],"name":"N","path":"/w","agents":[],"createdAt":1,"alpha":2})"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->tasks.size(), 1u);
  EXPECT_EQ(p->tasks[0].status, TaskStatus::todo);
  const std::string out = json::to_text(*p);
  EXPECT_EQ(out.find("todos"), std::string::npos);
  EXPECT_TRUE(out.ends_with(R"("identity":null,"alpha":2,"zeta":1})")) << out;
  p->path = stdfs::path(std::string("/w/\xed\xa0\x80"));  // a lone surrogate, encoded
  EXPECT_EQ(check_paths(*p).error(), "path contains invalid UTF-8 characters");
  // The project's own path is checked before its agents, so it has to be valid again for the
  // second check to reach the clone path.
  p->path = "/ok";
  p->agents.emplace_back().clone_path = stdfs::path(std::string("/c/\xff"));
  EXPECT_EQ(check_paths(*p).error(), "path contains invalid UTF-8 characters");
}

TEST(Host, MinimalFormAndReadRules) {
  // The null `remoteMusePath` and the false `codexAuthed` disappear, while `remoteClaudePath` and
  // `claudeAuthed`, equally unset, are written: the field table gives the two groups different
  // omission rules.
  EXPECT_EQ(round_trip<Host>(R"({"b":{"n":[1]},"a":2,"id":"h","alias":"box","label":"Box","createdAt":-5,"remoteMusePath":null,"codexAuthed":false})"),
            R"({"id":"h","alias":"box","label":"Box","createdAt":-5,"os":null,"arch":null,"remoteBaseRoot":null,)"
            R"("provisioned":false,"claudeAuthed":false,"deployKeyInstalled":false,"remoteClaudePath":null,)"
            R"("remoteMoshServerPath":null,"moshReachable":null,"orphanedClones":[],"orphanedSessions":[],)"
            R"("orphanedProjects":[],"seededProjects":[],"a":2,"b":{"n":[1]}})");
  auto with = [](std::string_view member) {
    // Required means present, not filled: the empty id, alias and label are accepted, as the first
    // row shows.
    return std::string(R"({"id":"","alias":"","label":"","createdAt":1,)") + std::string(member) + "}";
  };
  // "Alias" and "alias_" do not stand in for `alias`; they are kept as unknown members, and the
  // required one is still missing.
  struct Case {
    std::string text;
    std::string_view result;
  } cases[] = {
      {with(R"("museAuthed":true,"remoteCodexPath":"/c","moshReachable":false)"), "ok"},
      {with(R"("provisioned":null)"), "invalid type: null, expected a boolean"},
      {with(R"("orphanedClones":null)"), "invalid type: null, expected a sequence"},
      {with(R"("seededProjects":[1])"), "invalid type: integer `1`, expected a string"},
      {with(R"("moshReachable":"yes")"), R"(invalid type: string "yes", expected a boolean)"},
      {R"({"id":"h","label":"L","createdAt":1})", "missing field `alias`"},
      {R"({"id":"h","alias":"a","label":"L"})", "missing field `createdAt`"},
      {R"({"id":"h","Alias":"a","alias_":"b","label":"L","createdAt":1})", "missing field `alias`"},
      {R"(["h"])", "invalid type: sequence, expected struct Host"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Host>(c.text), c.result) << c.text;
}

TEST(Task, FormsAndReadRules) {
  // An unset order, left out or null, is written as null.
  for (auto order : {"", R"(,"order":null)"})
    EXPECT_EQ(round_trip<Task>(std::string(R"({"id":"t","title":"T","createdAt":0,"status":"todo","projectId":null)") +
                               order + "}"),
              R"({"id":"t","title":"T","details":"","createdAt":0,"status":"todo","agentId":null,"order":null,"attachments":[]})")
        << order;
  EXPECT_EQ(round_trip<Task>(R"({"id":"t","title":"T","createdAt":0,"status":"todo","order":4})"),
            R"({"id":"t","title":"T","details":"","createdAt":0,"status":"todo","agentId":null,"order":4,"attachments":[]})");
  // "done" is no known status, so it reads as unknown, and this compact form writes "unknown"
  // rather than the text that was read. Unknown members are kept at both levels: "w" after the
  // attachment's own keys, "alpha" and "zeta" after the task's.
  EXPECT_EQ(round_trip<Task>(R"({"zeta":0,"alpha":1,"id":"t","title":"T","createdAt":-5,"status":"done","projectId":"p",)"
                             R"("attachments":[{"w":true,"path":"/a.png","n":2}]})"),
            R"({"id":"t","title":"T","details":"","projectId":"p","createdAt":-5,"status":"unknown","agentId":null,)"
            R"("order":null,"attachments":[{"n":2,"path":"/a.png","w":true}],"alpha":1,"zeta":0})");
  auto with = [](std::string_view member) {
    // Leaves out the required `status`, so a row that is meant to get past it has to supply one.
    return std::string(R"({"id":"t","title":"T","createdAt":0,)") + std::string(member) + "}";
  };
  struct Case {
    std::string text;
    std::string_view result;
  } cases[] = {
      {with(R"("status":{"inprogress":null})"), "ok"},
      {with(R"("status":{"inprogress":1})"), "invalid type: integer `1`, expected unit"},
      {with(R"("status":{})"), "invalid value: map, expected map with a single key"},
      {with(R"("status":3)"), "invalid type: integer `3`, expected string or map"},
      {with(R"("status":"todo","order":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with(R"("status":"todo","attachments":null)"), "invalid type: null, expected a sequence"},
      {with(R"("status":"todo","attachments":[3])"), "invalid type: integer `3`, expected struct Attachment"},
      {with(R"("status":"todo","attachments":[{"n":4294967296,"path":"p"}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("status":"todo","attachments":[{"path":"p"}])"), "missing field `n`"},
      {with(R"("status":"todo","details":null)"), "invalid type: null, expected a string"},
      {R"({"id":"t","createdAt":0})", "missing field `title`"},
      {R"({"id":"t","title":"T","createdAt":"1","status":"todo"})", R"(invalid type: string "1", expected i64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Task>(c.text), c.result) << c.text;
  // The list itself follows the same rule as a list member: null is not taken for an empty list.
  EXPECT_EQ(json::from_value<std::vector<Task>>(boost::json::value(nullptr)).error().message(),
            "invalid type: null, expected a sequence");
}

TEST(AgentDefaults, KeyOrderOmissionsAndUnknownsAfterEffort) {
  // `harness` and `museEffort` are left out while they equal their defaults, but `uiMode` is
  // written even at its default, which is "gui" here and "terminal" for an agent.
  EXPECT_EQ(round_trip<AgentDefaults>(R"({"model":"opus","effort":"high"})"),
            R"({"model":"opus","effort":"high","uiMode":"gui"})");
  // The unknown "z" goes right after `effort`, not to the end. The empty `defaultModels` is
  // dropped, whereas `autoResumeAtUsageLimit` is optional, so false is a set value and is written.
  EXPECT_EQ(round_trip<AgentDefaults>(
                R"({"defaultEfforts":{"zeta":"x","alpha":"y"},"museEffort":"high","harness":"codex","z":1,)"
                R"("effort":"e","model":"m","autoResumeAtUsageLimit":false,"defaultModels":{}})"),
            R"({"model":"m","effort":"e","z":1,"uiMode":"gui","harness":"codex","museEffort":"high",)"
            R"("defaultEfforts":{"alpha":"y","zeta":"x"},"autoResumeAtUsageLimit":false})");
  // `harness` is a plain string here, not an enumeration: "Claude" is kept as it stands, and since
  // it differs from the default "claude" it is written.
  EXPECT_EQ(round_trip<AgentDefaults>(R"({"model":"m","effort":"e","harness":"Claude","autoResumeAtUsageLimit":null})"),
            R"({"model":"m","effort":"e","uiMode":"gui","harness":"Claude"})");
  // `effort` has an initial value in the struct, but its field is not marked as defaulted, so
  // leaving it out is an error.
  EXPECT_EQ(read_error<AgentDefaults>(R"({"model":"m"})"), "missing field `effort`");
  EXPECT_EQ(read_error<AgentDefaults>(R"({"model":"m","effort":"e","uiMode":null})"),
            "invalid type: null, expected string or map");
  EXPECT_EQ(read_error<AgentDefaults>(R"({"model":"m","effort":"e","defaultModels":{"claude":1}})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error<AgentDefaults>(R"({"model":"m","effort":"e","defaultModels":null})"),
            "invalid type: null, expected a map");
}

TEST(Vuvudazid, RootRules) {
  // `projects` is the one member the root requires. An absent `schemaVersion` stays 0 in this
  // form, and absent settings are written out from the struct's initial values.
  EXPECT_EQ(round_trip<Vuvudazid>(R"({"zeta":{"n":[1,{"m":null}]},"projects":[],"alpha":true})"),
            R"({"schemaVersion":0,"projects":[],"tasks":[],"hosts":[],"settings":{"model":"opus","effort":"default",)"
            R"("uiMode":"gui"},"browserProfiles":[],"alpha":true,"zeta":{"n":[1,{"m":null}]}})");
  // Settings may be absent but not null, and the root comes as an object, not as an array of its
  // members. The last row gives the members out of table order, which the reader accepts.
  struct Case {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      {"{}", "missing field `projects`"},
      {R"({"projects":[],"tasks":null})", "invalid type: null, expected a sequence"},
      {R"({"projects":[],"hosts":null})", "invalid type: null, expected a sequence"},
      {R"({"projects":[],"settings":null})", "invalid type: null, expected struct AgentDefaults"},
      {R"({"projects":[],"browserProfiles":null})", "invalid type: null, expected a sequence"},
      {R"({"projects":[],"browserProfiles":[{"id":1,"name":"n"}]})", "invalid type: integer `1`, expected a string"},
      {R"({"projects":[],"browserProfiles":[{"id":"b"}]})", "missing field `name`"},
      {R"([[]])", "invalid type: sequence, expected struct Vuvudazid"},
      {R"("x")", R"(invalid type: string "x", expected struct Vuvudazid)"},
      {"null", "invalid type: null, expected struct Vuvudazid"},
      {R"({"browserProfiles":[],"settings":{"model":"m","effort":"e"},"projects":[]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Vuvudazid>(c.text), c.result) << c.text;
}

TEST(Extra, OrderedByKeyBytes) {
  Extra e;
  // The bytes decide the order: "B" is 0x42, "_" is 0x5f and "b" is 0x62. The second "b" replaces
  // the value 1 with 4 instead of adding an entry, so three keys remain.
  e.insert_or_assign("b", 1);
  e.insert_or_assign("_p", 2);
  e.insert_or_assign("B", 3);
  e.insert_or_assign("b", 4);
  std::string keys;
  for (const auto& kv : e) keys += std::string(kv.key()) + ",";
  EXPECT_EQ(keys, "B,_p,b,");
  EXPECT_EQ(*e.find("b"), boost::json::value(4));
  EXPECT_TRUE(e.erase("_p"));
  EXPECT_FALSE(e.erase("_p"));
}

TEST(Find, AgentsAndProjectsById) {
  Vuvudazid doc;
  // Both vectors get their size before any address is taken; growing one later could move its
  // elements and leave the pointers below dangling.
  doc.projects.resize(2);
  doc.projects[0].id = "p1";
  doc.projects[1].id = "p2";
  doc.projects[0].agents.resize(1);
  doc.projects[0].agents[0].id = "a1";
  doc.projects[1].agents.resize(2);
  doc.projects[1].agents[0].id = "a2";
  doc.projects[1].agents[1].id = "a3";

  // The comparison is by address, so a lookup that returned a copy with equal members would fail.
  Agent* a3 = agent_find(doc, "a3");
  ASSERT_EQ(a3, &doc.projects[1].agents[1]);
  a3->label = "edited";  // a mutable document gives a mutable agent
  EXPECT_EQ(doc.projects[1].agents[1].label, "edited");
  EXPECT_EQ(agent_project_find(doc, "a3"), &doc.projects[1]);
  EXPECT_EQ(project_find(doc, "p1"), &doc.projects[0]);

  const Vuvudazid& ro = doc;
  const Agent* a1 = agent_find(ro, "a1");
  EXPECT_EQ(a1, &doc.projects[0].agents[0]);
  // An agent is looked up only in the project asked for.
  EXPECT_EQ(agent_find(*project_find(ro, "p1"), "a2"), nullptr);
  // "p1" is a project's id, which must not match as an agent's. The last check turns this round
  // and looks for an agent's id among the projects.
  for (std::string_view missing : {"", "a4", "p1"}) {
    EXPECT_EQ(agent_find(ro, missing), nullptr) << missing;
    EXPECT_EQ(agent_project_find(ro, missing), nullptr) << missing;
  }
  EXPECT_EQ(project_find(ro, "a1"), nullptr);
}

}  // namespace
}  // namespace quorrin::vuvudazid
