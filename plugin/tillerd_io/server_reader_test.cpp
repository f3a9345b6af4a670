/*
 * Feeds JSON text through codec_read_envelope and checks either the typed message that comes out
 * or the exact wording, kind and position of the refusal. Most tests give only the value of "msg";
 * frame() puts it in an envelope, then read_kind() hands back one alternative of the variant, or
 * outcome() reduces the result to a string that expect_cases() compares with a table. Tests of
 * ordering, envelope form, error kinds and positions pass whole frames instead, since the
 * surrounding text matters there. The reader keeps one tape per thread, so successive cases on a
 * thread also run through reused buffers.
 */
#include "plugin/tillerd_io/server_reader.h"

#include <gtest/gtest.h>

#include "base/json/write.h"

namespace quorrin::tillerd_io {
namespace {

namespace server = protocol::server;

// The message goes in unchecked as the last member, so a malformed one makes the whole frame
// malformed. With {"type":"pong"} the result is {"v":2,"msg":{"type":"pong"}}; agentId is left
// out, which the envelope allows.
std::string frame(std::string_view msg) { return R"({"v":2,"msg":)" + std::string(msg) + "}"; }

// "ok" or the error's message without its position.
std::string outcome(std::string_view msg) {
  // Leaving the position out lets a table state one expected text per case, without counting
  // columns for each frame.
  auto r = codec_read_envelope(frame(msg));
  return r ? "ok" : r.error().message();
}

// Reads a message that is expected to succeed and to be of kind T. Both checks are non-fatal,
// because a function that returns a value cannot use ASSERT; on failure a default T is returned,
// so T must be default constructible and the caller's later checks run against empty fields.
template <class T>
T read_kind(std::string_view msg) {
  auto r = codec_read_envelope(frame(msg));
  EXPECT_TRUE(r) << msg << " -> " << (r ? "" : r.error().text());
  if (!r) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(r->msg)) << msg;
  // The alternative is tested again before std::get, which would throw std::bad_variant_access on
  // another kind and end the test before its remaining checks.
  return std::holds_alternative<T>(r->msg) ? std::get<T>(std::move(r->msg)) : T{};
}

// Both members are views, so a std::string used in a table has to outlive the expect_cases call.
// String literals and locals of the test body do.
struct Case {
  std::string_view msg;
  std::string_view result;
};

// Uses EXPECT, so one failing row does not hide the rows after it, and prints the message text
// because the reported source line is the same for every row.
void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.msg), c.result) << c.msg;
}

// The tags in the order in which the unknown-variant error lists them. The test compares the
// complete text, so adding, removing or reordering a kind in the protocol's word list needs the
// same change here.
constexpr std::string_view kAllWords =
    "`welcome`, `spawned`, `event`, `unparsedLine`, `childStderr`, `session`, `procExit`, `models`, `hydrated`, "
    "`turnStarted`, `turnIdle`, `uploaded`, `released`, `busy`, `childrenInPath`, `historyResults`, `historyAck`, "
    "`historyReopenReady`, `shuttingDown`, `pong`, `error`, `storeState`, `storeApplied`, `storeChanged`, "
    "`browserCall`, `browserDriver`";

// The tag, the unit kinds and the rules every field reader shares.
TEST(ServerReader, TagAndUnitKinds) {
  // "Pong" differs from a known tag only in case, so this row also shows that tags are matched
  // exactly.
  std::string unknown = "unknown variant `Pong`, expected one of " + std::string(kAllWords);
  expect_cases({
      {R"({"type":"pong"})", "ok"},
      {R"({"a":[1,{"b":null}],"type":"pong","z":"x","z":1.5})", "ok"},
      {R"({"type":"shuttingDown","extra":{}})", "ok"},
      {R"(["pong"])", "ok"},
      {R"(["pong",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["shuttingDown",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {R"({"type":"pong","type":"pong"})", "duplicate field `type`"},
      {R"({})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"x":1})", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"(["welcome"])", "invalid length 0, expected struct variant ServerMsg::Welcome with 8 elements"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"Pong"})", unknown},
      {R"({"type":"\u0070ong"})", "ok"},
      {R"(null)", "invalid type: null, expected internally tagged enum ServerMsg"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum ServerMsg"},
      {R"("pong")", "invalid type: string \"pong\", expected internally tagged enum ServerMsg"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ServerMsg"},
      {R"({"type":"welcome"})", "missing field `protocolVersion`"},
  });
  // A table row can only say "ok", so the chosen alternative is checked here, once in object form
  // and once in array form.
  auto pong = codec_read_envelope(frame(R"({"type":"pong"})"));
  ASSERT_TRUE(pong);
  EXPECT_TRUE(std::holds_alternative<server::Pong>(pong->msg));
  auto down = codec_read_envelope(frame(R"(["shuttingDown"])"));
  ASSERT_TRUE(down);
  EXPECT_TRUE(std::holds_alternative<server::ShuttingDown>(down->msg));
}

// A tag fault stands where the tag stands: before a later syntax fault.
// A good tag lets the syntax fault win over any field fault.
TEST(ServerReader, OrderOfErrors) {
  // These are whole frames, and message is only the start of the expected text. In the first row
  // "nope" is reported although "x":[} is broken further on. In the "welcome" row the tag is good,
  // so the parser goes on to the broken array and fails there, before the missing protocolVersion
  // could be noticed. The last row has no tag before its syntax fault, so the syntax fault is what
  // gets reported.
  struct Order {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"v":2,"msg":{"type":"nope","x":[}})", "unknown variant `nope`"},
      {R"({"v":2,"msg":{"type":7,"x":[}})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"v":2,"msg":{"type":"pong","type":[}})", "duplicate field `type`"},
      {R"({"v":2,"msg":{"type":"welcome","x":[}})", "expected value"},
      {R"({"v":2,"msg":["nope",{]})", "unknown variant `nope`"},
      {R"({"v":2,"msg":{"x":1,"y":})", "expected value"},
  };
  // Fatal checks are used for the failure itself, since error() may only be called on a result
  // that holds one.
  for (const auto& c : cases) {
    auto r = codec_read_envelope(c.text);
    ASSERT_FALSE(r) << c.text;
    // Compared by prefix because the unknown-variant message continues with the list of accepted
    // tags.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.text << " -> " << r.error().message();
    // Tag faults are found while parsing, so they carry a position just as syntax faults do.
    EXPECT_TRUE(r.error().pos()) << c.text;
  }
}

TEST(ServerReader, FieldRulesShared) {
  // 4294967295 is the largest u32, and the next integer is an invalid value. Number form matters
  // as much as size: 1.0, 1e2 and -0 count as floating point and are an invalid type, even though
  // 1e2 is a whole number. "cwd" is not a field of session, so it may appear twice, while a
  // repeated uploadId is refused although the first one was null.
  expect_cases({
      // widths, signs and number forms of a u32
      {R"({"type":"spawned","pid":4294967295,"reused":false,"resumed":false})", "ok"},
      {R"({"type":"spawned","pid":4294967296,"reused":false,"resumed":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"spawned","pid":-1,"reused":false,"resumed":false})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"spawned","pid":1.0,"reused":false,"resumed":false})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"spawned","pid":1e2,"reused":false,"resumed":false})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"type":"spawned","pid":-0,"reused":false,"resumed":false})",
       "invalid type: floating point `-0.0`, expected u32"},
      {R"({"type":"spawned","pid":0,"reused":false,"resumed":false})", "ok"},
      {R"({"type":"spawned","pid":"1","reused":false,"resumed":false})", "invalid type: string \"1\", expected u32"},
      // keys: exact text, unknown ones skipped, repeated ones refused even after null
      {R"({"type":"session","SessionId":"x","sessionId":"s"})", "ok"},
      {R"({"type":"session","SessionId":"x"})", "missing field `sessionId`"},
      {R"({"type":"session","sessionId":"s","cwd":"/w","cwd":"/w"})", "ok"},
      {R"({"type":"session","sessionId":"s","sessionId":"s"})", "duplicate field `sessionId`"},
      {R"({"type":"uploaded","path":"/p","uploadId":null,"uploadId":"u"})", "duplicate field `uploadId`"},
      // null: none for an optional field, a wrong type otherwise
      {R"({"type":"session","sessionId":null})", "invalid type: null, expected a string"},
      {R"({"type":"uploaded","path":"/p","uploadId":null})", "ok"},
      {R"({"type":"childStderr","text":"t","truncated":null})", "invalid type: null, expected a boolean"},
  });
}

TEST(ServerReader, Welcome) {
  // Only protocolVersion and daemonVersion are required. The absent optional fields read as none
  // and absent features as an empty list.
  auto w = read_kind<server::Welcome>(R"({"type":"welcome","protocolVersion":3,"daemonVersion":"1.2"})");
  EXPECT_EQ(w.protocol_version, 3u);
  EXPECT_EQ(w.daemon_version, "1.2");
  EXPECT_FALSE(w.build_id || w.commit || w.build_number || w.engine_id || w.generation);
  EXPECT_TRUE(w.features.empty());
  // An explicit null for commit gives the same result as leaving it out. Features keep their
  // order, duplicates and empty strings; buildNumber is the largest u64, 2^64 - 1; generation is a
  // string even when it looks like a number.
  auto full = read_kind<server::Welcome>(
      R"({"type":"welcome","protocolVersion":2,"daemonVersion":"v","buildId":"b","commit":null,)"
      R"("features":["x","","x"],"buildNumber":18446744073709551615,"engineId":"e","generation":"7"})");
  EXPECT_EQ(full.build_id, "b");
  EXPECT_FALSE(full.commit);
  EXPECT_EQ(full.features, (std::vector<std::string>{"x", "", "x"}));
  EXPECT_EQ(full.build_number, 18446744073709551615u);
  EXPECT_EQ(full.generation, "7");
  // In array form the fields follow the tag by position, and trailing fields that have a default
  // may be left off.
  auto arr = read_kind<server::Welcome>(R"(["welcome",3,"v"])");
  EXPECT_EQ(arr.daemon_version, "v");
  EXPECT_TRUE(arr.features.empty());
  // Null suits the optional fields but not features, which has a default yet must be a sequence
  // when present; in ["welcome",3,"v",null,null,null] the last null falls on features. A
  // buildNumber of 2^64 no longer fits any integer form, so it is reported as floating point and
  // an invalid type, whereas -1 is an integer and an invalid value. Too short an array names the
  // record and its full size, too long a one gives only the allowed count.
  expect_cases({
      {R"({"type":"welcome","daemonVersion":"v"})", "missing field `protocolVersion`"},
      {R"({"type":"welcome","protocolVersion":3})", "missing field `daemonVersion`"},
      {R"({"type":"welcome","protocolVersion":-1,"daemonVersion":"v"})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"welcome","protocolVersion":3.0,"daemonVersion":"v"})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"welcome","protocolVersion":3,"daemonVersion":"v","features":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"welcome","protocolVersion":3,"daemonVersion":"v","features":["a",null]})",
       "invalid type: null, expected a string"},
      {R"({"type":"welcome","protocolVersion":3,"daemonVersion":"v","buildNumber":null})", "ok"},
      {R"({"type":"welcome","protocolVersion":3,"daemonVersion":"v","buildNumber":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"welcome","protocolVersion":3,"daemonVersion":"v","buildNumber":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"welcome","protocolVersion":3,"daemonVersion":"v","generation":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"welcome","protocolVersion":3,"daemonVersion":"v","buildId":null,"buildId":"b"})",
       "duplicate field `buildId`"},
      {R"(["welcome",3])", "invalid length 1, expected struct variant ServerMsg::Welcome with 8 elements"},
      {R"(["welcome",3,"v",null,null,null])", "invalid type: null, expected a sequence"},
      {R"(["welcome",3,"v",null,null,[],null,null,null])", "ok"},
      {R"(["welcome",3,"v",null,null,[],null,null,null,null])", "invalid length 9, expected 8 elements in sequence"},
  });
}

TEST(ServerReader, AgentOutputAndTurns) {
  // The payload is free-form JSON, where a repeated key is not an error: "b" takes the last value,
  // 3, but keeps its first place, ahead of "a". The largest u64 and the fraction come through
  // unchanged.
  auto ev = read_kind<server::Event>(R"({"type":"event","payload":{"b":1,"a":[1.5,-2,18446744073709551615],"b":3}})");
  ASSERT_TRUE(ev.payload);
  EXPECT_EQ(json::to_text(*ev.payload), R"({"b":3,"a":[1.5,-2,18446744073709551615]})");
  // Copying an event shares the payload instead of cloning it, so both copies point at the same
  // JSON value.
  auto copy = ev;
  EXPECT_EQ(copy.payload.get(), ev.payload.get());
  // A payload of null gives a non-null pointer to a JSON null. Leaving the payload out is an
  // error, as the table below shows, so code that reads an event can tell the two apart from the
  // pointer alone.
  auto null_ev = read_kind<server::Event>(R"({"type":"event","payload":null})");
  ASSERT_TRUE(null_ev.payload);
  EXPECT_TRUE(null_ev.payload->is_null());

  // Null and absent both give none for code and signal, while the absent expected flag becomes
  // false.
  auto exit = read_kind<server::ProcExit>(R"({"type":"procExit","code":null,"signal":15})");
  EXPECT_FALSE(exit.code);
  EXPECT_EQ(exit.signal, 15);
  EXPECT_FALSE(exit.expected);
  // Each field of procExit has a default, so the tag alone is a complete message.
  auto bare = read_kind<server::ProcExit>(R"(["procExit"])");
  EXPECT_FALSE(bare.code || bare.signal || bare.expected);
  EXPECT_EQ(read_kind<server::ProcExit>(R"({"type":"procExit","code":-1})").code, -1);
  EXPECT_FALSE(read_kind<server::ChildStderr>(R"(["childStderr","t"])").truncated);
  // The length is read through UnparsedLineRead and converted by take(), so this also checks that
  // the mirror ends up as the protocol's own kind.
  EXPECT_EQ(read_kind<server::UnparsedLine>(R"({"type":"unparsedLine","len":0})").len, 0u);
  // This value is beyond the u32 range, so it would be refused if the field were read at that
  // width.
  EXPECT_EQ(read_kind<server::TurnStarted>(R"({"type":"turnStarted","atMs":1700000000000})").at_ms, 1700000000000u);
  EXPECT_TRUE(read_kind<server::TurnIdle>(R"(["turnIdle",true])").no_child);

  // The two "expected usize" rows depend on the mirror type; read as a plain u64, the same errors
  // would say u64. The i32 rows sit on both edges: -2147483648 and 2147483647 pass, and one step
  // further in either direction is an invalid value. Boolean fields accept neither null nor 1,
  // even when they have a default.
  expect_cases({
      {R"({"type":"event"})", "missing field `payload`"},
      {R"({"type":"event","payload":1,"payload":2})", "duplicate field `payload`"},
      {R"(["event"])", "invalid length 0, expected struct variant ServerMsg::Event with 1 element"},
      {R"({"type":"unparsedLine","len":"3"})", "invalid type: string \"3\", expected usize"},
      {R"({"type":"unparsedLine","len":-3})", "invalid value: integer `-3`, expected usize"},
      {R"(["unparsedLine"])", "invalid length 0, expected struct variant ServerMsg::UnparsedLine with 1 element"},
      {R"(["childStderr"])", "invalid length 0, expected struct variant ServerMsg::ChildStderr with 2 elements"},
      {R"({"type":"childStderr","text":"t","truncated":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"session","sessionId":"s","cwd":"/w"})", "ok"},
      {R"(["session"])", "invalid length 0, expected struct variant ServerMsg::Session with 1 element"},
      {R"({"type":"procExit","code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"procExit","code":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"procExit","code":-2147483648,"signal":2147483647})", "ok"},
      {R"({"type":"procExit","code":null,"code":1})", "duplicate field `code`"},
      {R"({"type":"procExit","code":"1"})", "invalid type: string \"1\", expected i32"},
      {R"({"type":"procExit","expected":null})", "invalid type: null, expected a boolean"},
      {R"(["procExit",null,null,false,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"turnStarted","atMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"turnStarted","atMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"(["turnStarted"])", "invalid length 0, expected struct variant ServerMsg::TurnStarted with 1 element"},
      {R"({"type":"turnIdle","noChild":null})", "invalid type: null, expected a boolean"},
  });
}

TEST(ServerReader, ProcessAndModels) {
  // An absent env is an empty map, and an absent bypassLaunch is none rather than false.
  auto sp = read_kind<server::Spawned>(R"({"type":"spawned","pid":4242,"reused":false,"resumed":false})");
  EXPECT_EQ(sp.pid, 4242u);
  EXPECT_TRUE(sp.env.empty());
  EXPECT_FALSE(sp.bypass_launch);
  // Keys inside env are data, not record fields, so the duplicate rule does not apply to them: "B"
  // appears twice and the later "3" wins.
  auto env = read_kind<server::Spawned>(
      R"({"type":"spawned","pid":1,"reused":true,"resumed":false,"env":{"B":"2","A":"1","B":"3"},"bypassLaunch":false})");
  EXPECT_EQ(env.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}}));
  // Comparing an empty optional with false gives unequal, so this passes only if the value was
  // present and false.
  EXPECT_EQ(env.bypass_launch, false);
  auto arr = read_kind<server::Spawned>(R"(["spawned",7,true,false])");
  EXPECT_EQ(arr.pid, 7u);
  EXPECT_TRUE(arr.reused);
  EXPECT_FALSE(arr.bypass_launch);

  // released has no required field, so the bare tag is accepted in both object and array form.
  auto rel = read_kind<server::Released>(R"({"type":"released"})");
  EXPECT_FALSE(rel.had_child);
  EXPECT_FALSE(rel.pid);
  EXPECT_FALSE(read_kind<server::Released>(R"(["released"])").pid);
  // Required means present, not non-empty: an empty reason is accepted.
  EXPECT_EQ(read_kind<server::Busy>(R"({"type":"busy","reason":""})").reason, "");

  // One list may mix array and object form. ["x","y"] is family then resolved by position; in the
  // object the order does not matter, and the unknown "label" is skipped whatever its type.
  auto models = read_kind<server::Models>(R"({"type":"models","models":[["x","y"],{"label":1,"resolved":"r","family":"f"}]})");
  // Fatal, because the next lines index into the vector.
  ASSERT_EQ(models.models.size(), 2u);
  EXPECT_EQ(models.models[0], (protocol::ModelChoice{"x", "y"}));
  EXPECT_EQ(models.models[1], (protocol::ModelChoice{"f", "r"}));

  // When several fields are missing, the first in the record's order is named: the first row lacks
  // both pid and reused and reports pid. Nested ModelChoice records follow the same length, null
  // and duplicate rules as the message around them.
  expect_cases({
      {R"({"type":"spawned","resumed":false})", "missing field `pid`"},
      {R"({"type":"spawned","pid":1.5,"reused":false,"resumed":false})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"spawned","pid":1,"reused":false,"resumed":false,"env":null})", "invalid type: null, expected a map"},
      {R"({"type":"spawned","pid":1,"reused":false,"resumed":false,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"spawned","pid":1,"reused":false,"resumed":false,"env":{}})", "ok"},
      {R"({"type":"spawned","pid":1,"reused":false,"resumed":false,"bypassLaunch":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"spawned","pid":1,"reused":false,"resumed":false,"bypassLaunch":null,"bypassLaunch":true})",
       "duplicate field `bypassLaunch`"},
      {R"(["spawned",7,true])", "invalid length 2, expected struct variant ServerMsg::Spawned with 5 elements"},
      {R"(["spawned",7,true,false,null])", "invalid type: null, expected a map"},
      {R"({"type":"released","hadChild":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"released","pid":null})", "ok"},
      {R"(["released",true,null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"busy"})", "missing field `reason`"},
      {R"(["busy"])", "invalid length 0, expected struct variant ServerMsg::Busy with 1 element"},
      {R"({"type":"models","models":[]})", "ok"},
      {R"({"type":"models","models":null})", "invalid type: null, expected a sequence"},
      {R"(["models"])", "invalid length 0, expected struct variant ServerMsg::Models with 1 element"},
      {R"({"type":"models","models":[["x"]]})", "invalid length 1, expected struct ModelChoice with 2 elements"},
      {R"({"type":"models","models":[["x","y","z"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"models","models":["x"]})", "invalid type: string \"x\", expected struct ModelChoice"},
      {R"({"type":"models","models":[null]})", "invalid type: null, expected struct ModelChoice"},
      {R"({"type":"models","models":[{"family":"f"}]})", "missing field `resolved`"},
      {R"({"type":"models","models":[{"family":"f","family":"g","resolved":"r"}]})", "duplicate field `family`"},
  });
}

TEST(ServerReader, HistoryResults) {
  // Only requestId is required. Absent progress reads as zero counts and false, not as an unset
  // value.
  auto bare = read_kind<server::HistoryResults>(R"({"type":"historyResults","requestId":"q"})");
  EXPECT_TRUE(bare.sessions.empty());
  EXPECT_EQ(bare.progress, (protocol::HistoryProgress{0, 0, false}));
  EXPECT_FALSE(bare.error);
  // An error does not stop the rest from being read, so sessions and progress arrive with it. The
  // second session is an array of 8 of its 10 elements; the last two have defaults and may be left
  // off.
  auto full = read_kind<server::HistoryResults>(
      R"({"type":"historyResults","requestId":"q","error":"historyUnavailable","x":[{}],)"
      R"("sessions":[{"sessionId":"s","cwd":"/w","title":"","firstAt":-1,"lastAt":9223372036854775807,"q":1},)"
      R"(["s2","/v",null,"ai",null,"b",1,2]],"progress":[3,10,true]})");
  EXPECT_EQ(full.error, "historyUnavailable");
  ASSERT_EQ(full.sessions.size(), 2u);
  EXPECT_EQ(full.sessions[0].title, "");
  // Times are signed 64-bit, so a negative one is kept as it is.
  EXPECT_EQ(full.sessions[0].first_at, -1);
  EXPECT_EQ(full.sessions[1].ai_title, "ai");
  EXPECT_FALSE(full.sessions[1].snippet);
  EXPECT_EQ(full.progress, (protocol::HistoryProgress{3, 10, true}));

  constexpr std::string_view s = R"({"type":"historyResults","requestId":"q","sessions":[)";
  // Closes the list and the message that the prefix opened, so each string below differs from the
  // next only in its single session.
  auto with_session = [&](std::string_view session) { return std::string(s) + std::string(session) + "]}"; };
  // Despite the name, firstAt is missing here, not malformed.
  std::string bad_first_at = with_session(R"({"sessionId":"s","cwd":"/w","lastAt":1})");
  // Both sessionId and cwd are absent; the error names sessionId because it comes first in the
  // record.
  std::string no_ids = with_session(R"({"firstAt":1,"lastAt":1})");
  std::string fraction = with_session(R"({"sessionId":"s","cwd":"/w","firstAt":1.0,"lastAt":1})");
  // This is 2^63, one past the largest i64. It still fits a u64, so it counts as an integer out of
  // range and not as floating point.
  std::string too_big = with_session(R"({"sessionId":"s","cwd":"/w","firstAt":1,"lastAt":9223372036854775808})");
  std::string six = with_session(R"(["s","/w",null,null,null,null])");
  // Has three elements, yet the expected error says length 6. Once the array ends, the optional
  // elements 3 to 5 take their defaults, and the reader stops at index 6, the first one that is
  // required. The reported length is therefore where reading stopped, not how many elements were
  // sent.
  std::string three = with_session(R"(["s","/w",null])");
  std::string eleven = with_session(R"(["s","/w",null,null,null,null,1,2,null,null,null])");
  std::string scalar = with_session("5");
  // Progress may be left out as a whole, but once given it must be complete: {"indexedFiles":1}
  // lacks totalFiles, and [3,10] is one element short. An explicit null is refused too, since
  // progress has a default but is not optional.
  expect_cases({
      {R"({"type":"historyResults"})", "missing field `requestId`"},
      {R"({"type":"historyResults","requestId":null})", "invalid type: null, expected a string"},
      {R"({"type":"historyResults","requestId":"q","sessions":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"historyResults","requestId":"q","sessions":[]})", "ok"},
      {R"({"type":"historyResults","requestId":"q","progress":null})",
       "invalid type: null, expected struct HistoryProgress"},
      {R"({"type":"historyResults","requestId":"q","error":null})", "ok"},
      {R"({"type":"historyResults","requestId":"q","error":"e","progress":{"indexedFiles":1}})",
       "missing field `totalFiles`"},
      {R"({"type":"historyResults","requestId":"q","progress":[3,10]})",
       "invalid length 2, expected struct HistoryProgress with 3 elements"},
      {R"({"type":"historyResults","requestId":"q","progress":[4294967295,0,false]})", "ok"},
      {R"({"type":"historyResults","requestId":"q","progress":[4294967296,0,false]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"historyResults","requestId":"q","progress":[-1,0,false]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"historyResults","requestId":"q","progress":[0,0,1]})", "invalid type: integer `1`, expected a boolean"},
      {R"(["historyResults"])", "invalid length 0, expected struct variant ServerMsg::HistoryResults with 4 elements"},
      {R"(["historyResults","q"])", "ok"},
      {bad_first_at, "missing field `firstAt`"},
      {no_ids, "missing field `sessionId`"},
      {fraction, "invalid type: floating point `1.0`, expected i64"},
      {too_big, "invalid value: integer `9223372036854775808`, expected i64"},
      {six, "invalid length 6, expected struct HistorySession with 10 elements"},
      {three, "invalid length 6, expected struct HistorySession with 10 elements"},
      {eleven, "invalid length 11, expected 10 elements in sequence"},
      {scalar, "invalid type: integer `5`, expected struct HistorySession"},
  });
}

TEST(ServerReader, HistoryAckReopenAndChildren) {
  // An empty error string is still an error value; only null or absence gives none. Code that
  // checks for failure has to test presence, not emptiness.
  EXPECT_EQ(read_kind<server::HistoryAck>(R"({"type":"historyAck","requestId":"r","error":""})").error, "");
  EXPECT_FALSE(read_kind<server::HistoryAck>(R"({"type":"historyAck","requestId":"r","error":null})").error);
  auto ready = read_kind<server::HistoryReopenReady>(R"(["historyReopenReady","r","s"])");
  EXPECT_EQ(ready.session_id, "s");
  EXPECT_FALSE(ready.branch || ready.error);
  // The three children cover an absent pid, a null pid in array form and the largest u32. An empty
  // state is accepted.
  auto kids = read_kind<server::ChildrenInPath>(
      R"({"type":"childrenInPath","path":"/p","children":[{"agentId":"a","state":""},["a",null,"live"],)"
      R"({"agentId":"a","pid":4294967295,"state":"x","q":[1]}]})");
  ASSERT_EQ(kids.children.size(), 3u);
  EXPECT_FALSE(kids.children[0].pid);
  EXPECT_EQ(kids.children[1], (protocol::PathChild{"a", std::nullopt, "live"}));
  EXPECT_EQ(kids.children[2].pid, 4294967295u);
  // Absent children read as an empty list, while an explicit null is refused in the table below.
  EXPECT_TRUE(read_kind<server::ChildrenInPath>(R"({"type":"childrenInPath","path":"/p"})").children.empty());

  // A wrong type is reported as soon as it is met, and missing fields only after the object ends:
  // branch 5 wins over the missing requestId and sessionId. The child ["a"] reports length 2
  // because the optional pid at index 1 is filled in and the required state at index 2 is not
  // there.
  expect_cases({
      {R"({"type":"historyAck","error":"e"})", "missing field `requestId`"},
      {R"(["historyAck"])", "invalid length 0, expected struct variant ServerMsg::HistoryAck with 2 elements"},
      {R"(["historyAck","r","e","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"historyReopenReady","requestId":"r"})", "missing field `sessionId`"},
      {R"({"type":"historyReopenReady"})", "missing field `requestId`"},
      {R"({"type":"historyReopenReady","branch":5})", "invalid type: integer `5`, expected a string"},
      {R"(["historyReopenReady","r"])",
       "invalid length 1, expected struct variant ServerMsg::HistoryReopenReady with 4 elements"},
      {R"({"type":"childrenInPath","children":[]})", "missing field `path`"},
      {R"({"type":"childrenInPath","path":"/p","children":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"childrenInPath","path":"/p","path":"/p"})", "duplicate field `path`"},
      {R"(["childrenInPath"])", "invalid length 0, expected struct variant ServerMsg::ChildrenInPath with 2 elements"},
      {R"({"type":"childrenInPath","path":"/p","children":[7]})", "invalid type: integer `7`, expected struct PathChild"},
      {R"({"type":"childrenInPath","path":"/p","children":[["a"]]})",
       "invalid length 2, expected struct PathChild with 3 elements"},
      {R"({"type":"childrenInPath","path":"/p","children":[["a",1,"s",2]]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"childrenInPath","path":"/p","children":[{"agentId":"a"}]})", "missing field `state`"},
      {R"({"type":"childrenInPath","path":"/p","children":[{"agentId":"a","pid":12.0,"state":"s"}]})",
       "invalid type: floating point `12.0`, expected u32"},
      {R"({"type":"childrenInPath","path":"/p","children":[{"agentId":"a","pid":"12","state":"s"}]})",
       "invalid type: string \"12\", expected u32"},
      {R"({"type":"childrenInPath","path":"/p","children":[{"agentId":"a","pid":null,"pid":1,"state":"s"}]})",
       "duplicate field `pid`"},
      {R"({"type":"historyAck","requestId":"r","error":null,"error":"e"})", "duplicate field `error`"},
  });
}

TEST(ServerReader, StoreErrorAndUpload) {
  // The code is an open string, so one this side does not know is still delivered instead of
  // failing the frame. An empty uploadId is kept, and a null messageId is none.
  auto err = read_kind<server::Error>(R"({"type":"error","code":"neverSeen","message":"m","uploadId":"","messageId":null})");
  EXPECT_EQ(err.code, "neverSeen");
  EXPECT_EQ(err.upload_id, "");
  EXPECT_FALSE(err.message_id);
  // Without a store member the field holds a JSON null, so a store sent as null and one not sent
  // look the same here.
  auto state = read_kind<server::StoreState>(R"({"type":"storeState","requestId":"r","revision":0})");
  EXPECT_TRUE(state.store.is_null());
  // The store is kept as general JSON with its number classes intact: the largest u64 stays
  // unsigned, -5 stays signed and 1.5 stays a double. Members keep the order z, a, m when written
  // back.
  auto kept = read_kind<server::StoreState>(
      R"({"type":"storeState","requestId":"r","revision":18446744073709551615,"store":{"z":18446744073709551615,"a":-5,"m":1.5}})");
  EXPECT_EQ(kept.revision, 18446744073709551615u);
  EXPECT_TRUE(kept.store.at("z").is_uint64());
  EXPECT_TRUE(kept.store.at("a").is_int64());
  EXPECT_TRUE(kept.store.at("m").is_double());
  EXPECT_EQ(json::to_text(kept.store), R"({"z":18446744073709551615,"a":-5,"m":1.5})");
  EXPECT_TRUE(read_kind<server::StoreState>(R"(["storeState","r",1])").store.is_null());
  EXPECT_FALSE(read_kind<server::Uploaded>(R"({"type":"uploaded","path":""})").upload_id);

  // The store may be JSON of another shape, such as an array or a string, but naming it twice is
  // refused even if the first was null. Field names are exact: "Revision" is skipped as unknown,
  // which leaves revision missing.
  expect_cases({
      {R"({"type":"error","code":"c"})", "missing field `message`"},
      {R"({"type":"error"})", "missing field `code`"},
      {R"({"type":"error","code":5,"message":"m"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"error","code":"c","message":"m","uploadId":5})", "invalid type: integer `5`, expected a string"},
      {R"(["error","c"])", "invalid length 1, expected struct variant ServerMsg::Error with 4 elements"},
      {R"(["error","c","m"])", "ok"},
      {R"({"type":"storeState","requestId":"r","revision":1,"store":[1]})", "ok"},
      {R"({"type":"storeState","requestId":"r","revision":1,"store":"x"})", "ok"},
      {R"({"type":"storeState","requestId":"r","revision":1,"store":null,"store":{}})", "duplicate field `store`"},
      {R"({"type":"storeState","requestId":"r"})", "missing field `revision`"},
      {R"({"type":"storeState"})", "missing field `requestId`"},
      {R"({"type":"storeApplied","requestId":"r","revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"storeApplied","requestId":"r","revision":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"storeApplied","requestId":"r","revision":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"type":"storeApplied","revision":1})", "missing field `requestId`"},
      {R"(["storeApplied","r"])", "invalid length 1, expected struct variant ServerMsg::StoreApplied with 2 elements"},
      {R"(["storeApplied","r",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"storeChanged"})", "missing field `revision`"},
      {R"(["storeChanged"])", "invalid length 0, expected struct variant ServerMsg::StoreChanged with 1 element"},
      {R"({"type":"uploaded","uploadId":"u"})", "missing field `path`"},
      {R"(["uploaded"])", "invalid length 0, expected struct variant ServerMsg::Uploaded with 2 elements"},
      {R"({"type":"storeChanged","Revision":1})", "missing field `revision`"},
  });
}

TEST(ServerReader, BrowserKinds) {
  // Null is a valid request as long as the member is there; the first row below shows that leaving
  // it out is an error, unlike the store of storeState. The unknown "at" is skipped.
  auto call = read_kind<server::BrowserCall>(R"({"type":"browserCall","callId":"c","agentId":"a","request":null,"at":1})");
  EXPECT_TRUE(call.request.is_null());
  // The request's members come back in the order sent, b before a, not sorted.
  auto ordered = read_kind<server::BrowserCall>(R"(["browserCall","c","a",{"b":1,"a":2}])");
  EXPECT_EQ(json::to_text(ordered.request), R"({"b":1,"a":2})");
  auto driver = read_kind<server::BrowserDriver>(R"(["browserDriver","a","Desk"])");
  EXPECT_EQ(driver.agent_id, "a");
  EXPECT_EQ(driver.label, "Desk");
  expect_cases({
      {R"({"type":"browserCall","callId":"c","agentId":"a"})", "missing field `request`"},
      {R"({"type":"browserCall","request":1})", "missing field `callId`"},
      {R"({"type":"browserCall","callId":1,"agentId":"a","request":1})", "invalid type: integer `1`, expected a string"},
      {R"(["browserCall","c","a"])", "invalid length 2, expected struct variant ServerMsg::BrowserCall with 3 elements"},
      {R"(["browserDriver","a"])", "invalid length 1, expected struct variant ServerMsg::BrowserDriver with 2 elements"},
      {R"({"type":"browserDriver","label":"l"})", "missing field `agentId`"},
  });
}

// The envelope itself: forms, keys, widths, nesting, trailing text.
TEST(ServerReader, Envelope) {
  // The text is a std::string because the nesting rows are built at run time. Envelope and message
  // take two levels, so a payload of 125 arrays reaches 127 and passes, while 126 reaches 128 and
  // is refused. The member "z" is passed over, so even a million levels are accepted there if the
  // brackets match, and a "type" inside it is not taken for a tag. "[2]" reports length 2, since
  // agentId is filled in before msg is found missing.
  struct Env {
    std::string text;
    std::string_view result;
  } cases[] = {
      {R"({"v":2,"msg":{"type":"pong"}})", "ok"},
      {" \t{\"v\":2,\"msg\":{\"type\":\"pong\"}}\r\n ", "ok"},
      {R"({"v":2,"msg":{"type":"pong"}} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"?", "expected value"},
      {R"("x")", "invalid type: string \"x\", expected struct Envelope"},
      {"null", "invalid type: null, expected struct Envelope"},
      {"[]", "invalid length 0, expected struct Envelope with 3 elements"},
      {"[2]", "invalid length 2, expected struct Envelope with 3 elements"},
      {"[2,null]", "invalid length 2, expected struct Envelope with 3 elements"},
      {R"([2,"a",["pong"]])", "ok"},
      {R"([2,null,["pong"],1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"msg":{"type":"pong"}})", "missing field `v`"},
      {R"({"v":2})", "missing field `msg`"},
      {R"({"v":2,"v":2,"msg":{"type":"pong"}})", "duplicate field `v`"},
      {R"({"v":4294967296,"msg":{"type":"pong"}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":-1,"msg":{"type":"pong"}})", "invalid value: integer `-1`, expected u32"},
      {R"({"v":2,"agentId":null,"msg":{"type":"pong"}})", "ok"},
      {R"({"v":2,"agentId":7,"msg":{"type":"pong"}})", "invalid type: integer `7`, expected a string"},
      {R"({"v":2,"x":[1,{"y":2}],"msg":{"type":"pong"}})", "ok"},
      {R"({"v":2,"msg":{"type":"pong"},"msg":{"type":"pong"}})", "duplicate field `msg`"},
      {R"({"v":2,"msg":{"type":"event","payload":)" + std::string(125, '[') + std::string(125, ']') + "}}", "ok"},
      {R"({"v":2,"msg":{"type":"event","payload":)" + std::string(126, '[') + std::string(126, ']') + "}}",
       "recursion limit exceeded"},
      {R"({"v":2,"z":)" + std::string(126, '[') + std::string(126, ']') + R"(,"msg":{"type":"pong"}})", "ok"},
      {R"({"v":2,"z":)" + std::string(127, '[') + std::string(127, ']') + R"(,"msg":{"type":"pong"}})", "ok"},
      {R"({"v":2,"z":)" + std::string(1000000, '[') + std::string(1000000, ']') + R"(,"msg":{"type":"pong"}})", "ok"},
      {R"({"v":2,"z":)" + std::string(200000, '[') + R"(,"msg":{"type":"pong"}})", "expected value"},
      {R"({"v":2,"z":{"type":"nope"},"msg":{"type":"pong"}})", "ok"},
  };
  for (const auto& c : cases) {
    auto r = codec_read_envelope(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().pos()) << c.text;
      EXPECT_TRUE(r.error().text().find(" at line 1 column ") != std::string::npos) << r.error().text();
    }
  }
  // Members passed over are still checked for syntax.
  auto skipped_fault = codec_read_envelope(R"({"v":2,"z":[1,],"msg":{"type":"pong"}})");
  // Fatal, since the next line reads the error.
  ASSERT_FALSE(skipped_fault);
  EXPECT_EQ(skipped_fault.error().kind(), json::ErrorKind::syntax);
  // The version differs from the 2 used in the other frames and is handed back as read, together
  // with the agent id.
  auto r = codec_read_envelope(R"({"v":7,"agentId":"a1","msg":{"type":"pong"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->v, 7u);
  EXPECT_EQ(r->agent_id, "a1");
  EXPECT_FALSE(codec_read_envelope(R"({"v":2,"msg":{"type":"pong"}})")->agent_id);
}

TEST(ServerReader, ErrorClasses) {
  using K = json::ErrorKind;
  // One frame for each kind of error, so code that branches on kind() does not depend on message
  // wording. The recursion row never closes its 200 arrays, but the depth limit is reached before
  // the mismatched brace. The row with "busy", and a trailing comma also lacks its reason, and the
  // syntax fault wins.
  struct Class {
    std::string text;
    K kind;
  } cases[] = {
      {R"({"v":2,"msg":{"type":"busy"}})", K::missing_field},
      {R"({"v":2,"msg":{"type":"busy","reason":"a","reason":"b"}})", K::duplicate_field},
      {R"({"v":2,"msg":{"type":"bogus"}})", K::unknown_variant},
      {R"({"v":2,"msg":{"type":"busy","reason":1}})", K::invalid_type},
      {R"({"v":2,"msg":{"type":"storeChanged","revision":-1}})", K::invalid_value},
      {R"({"v":2,"msg":["busy"]})", K::invalid_length},
      {R"({"v":2,"msg":{"type":"busy",}})", K::syntax},
      {R"({"v":2,"msg":{"type":"busy")", K::eof},
      {R"({"v":2,"msg":{"type":"event","payload":)" + std::string(200, '[') + "}}", K::recursion},
      {R"({"v":2,"msg":{"type":"pong"}}})", K::trailing},
  };
  // The full error text is printed, so a wrong kind can be traced to the message that came with
  // it.
  for (const auto& c : cases) {
    auto r = codec_read_envelope(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text << " -> " << r.error().text();
  }
}

// Field errors have no position of their own: they get the place where the
// envelope reading stopped. Syntax errors carry the place of the fault.
TEST(ServerReader, ErrorPositions) {
  // The frame is 32 characters long, so the position is that of its closing brace, not of the
  // session object.
  EXPECT_EQ(codec_read_envelope(R"({"v":2,"msg":{"type":"session"}})").error().text(),
            "missing field `sessionId` at line 1 column 32");
  EXPECT_EQ(codec_read_envelope("{\"v\":2,\"msg\":{\"type\":\"session\"}}  \n").error().text(),
            "missing field `sessionId` at line 1 column 32");
  // The unknown tag sits on the third line, and the error points there rather than to the end of
  // the envelope.
  EXPECT_EQ(codec_read_envelope("{\"v\":2,\n\"msg\":{\"type\":\n\"nope\"}}").error().line(), 3u);
  // Column 29 is the brace after the comma: the parser notices the fault only when it finds no
  // further member.
  EXPECT_EQ(codec_read_envelope("{\"v\":2,\"msg\":{\"type\":\"pong\",}}").error().text(),
            "trailing comma at line 1 column 29");
}

}  // namespace
}  // namespace quorrin::tillerd_io
