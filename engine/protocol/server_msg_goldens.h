// The text the engine writes for every server message kind: shared by the
// engine's writer tests and the app's reader tests, which read these texts
// back into the same values.
#pragma once

#include <limits>
#include <string_view>
#include <vector>

#include "base/json/tape.h"
#include "engine/protocol/handshake.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::protocol::golden {

namespace bj = boost::json;

// Parses a JSON literal into a value; the result is dereferenced unchecked, so the text must be
// valid JSON. Objects keep their members in the order read, so {"b":1,"a":2} is written back with
// b first.
inline bj::value parsed(std::string_view text) { return *json::parse_value(text); }

// One message beside the exact bytes it must be written as. The text is only a view, so a new
// entry should use a string literal, which outlives each copy of the list.
struct Golden {
  // Its variant index is what the writer test uses to check that every kind has an entry.
  ServerMsg msg;
  std::string_view text;
};

// Builds the list anew on every call. The messages are filled by position, so a field added in the
// middle of a message struct shifts the values after it. A kind has several entries where optional
// fields, flags or empty lists change the text.
inline std::vector<Golden> goldens() {
  // The progress triple becomes indexedFiles 3, totalFiles 10 and building true. The missing error
  // is written as null, not left out.
  server::HistoryResults empty_results{"q1", {}, {3, 10, true}, std::nullopt};
  // A missing title and snippet are written as null, the real newline in "hi\n" as an escape, and
  // -5 shows that times may be negative. The empty progress gives 0, 0 and false.
  server::HistoryResults one_result{
      "q2", {{"s1", "/w", std::nullopt, "ai", "hi\n", "main", -5, 9, std::nullopt, "title"}}, {}, "historyIo"};
  // Records held as strings go into the text as they are, so the space in {"a": 1} and those in [
  // 2 ] stay. The numbers 1, 2, 3 are skipped, elided and windowStart; the missing session id and
  // corr leave no key.
  server::Hydrated hydrated_raw{std::nullopt, {std::vector<std::string>{R"({"a": 1})", "[ 2 ]"}}, 1, 2, 3,
                                std::nullopt};
  // The same message with records held as parsed values, which are written compactly. Counts of
  // zero are still written.
  server::Hydrated hydrated_values{"s", {std::vector<bj::value>{parsed(R"({"b":1,"a":2})")}}, 0, 0, 0, "c-1"};
  // The commit is the build's (checked against git elsewhere); the texts
  // fix one so they stay the same from build to build.
  const auto fixed_commit = [](server::Welcome w) {
    // The message is taken by value, so only this copy changes. The features and build number
    // still come from welcome_build, and the two welcome texts must change along with them.
    w.commit = "0a9fc429";
    return w;
  };
  // The rules for absent values differ by kind. ProcExit{} has neither code nor signal in its
  // text, yet a code of -1 is written; truncated, expected and noChild appear only when true,
  // while reused, resumed and hadChild appear even when false. The history kinds write null. The
  // env map comes out as A, a, b whatever order it was given in, so capitals sort first. The
  // largest uint64_t revision must keep all its digits. The second welcome shows that its
  // arguments add buildId, engineId, generation and the last two features.
  return {
      {fixed_commit(welcome_build({})),
       R"({"type":"welcome","protocolVersion":2,"daemonVersion":"0.1.0","commit":"0a9fc429","features":["retireNow",)"
       R"("releaseIfIdle","releaseConfirmsExit","childrenByPath","setEffort","mcp","museMsp","museWorkflowControl",)"
       R"("codexAppServer","codexConfig","autoResume","browserRelay"],"buildNumber":1793084113})"},
      {fixed_commit(welcome_build({"00ff00ff00ff00ff", EngineIdentityFacts{"e1", "g1"}, true, true})),
       R"({"type":"welcome","protocolVersion":2,"daemonVersion":"0.1.0","buildId":"00ff00ff00ff00ff",)"
       R"("commit":"0a9fc429","features":["retireNow","releaseIfIdle","releaseConfirmsExit","childrenByPath",)"
       R"("setEffort","mcp","museMsp","museWorkflowControl","codexAppServer","codexConfig","autoResume",)"
       R"("browserRelay","history","engineStore"],"buildNumber":1793084113,"engineId":"e1","generation":"g1"})"},
      {server::Spawned{42, false, false, {}, std::nullopt},
       R"({"type":"spawned","pid":42,"reused":false,"resumed":false})"},
      {server::Spawned{7, true, false, {{"b", "1"}, {"A", "2"}, {"a", "3"}}, true},
       R"({"type":"spawned","pid":7,"reused":true,"resumed":false,"env":{"A":"2","a":"3","b":"1"},"bypassLaunch":true})"},
      {server::Event{make_payload(parsed(R"({"b":1,"a":2})"))}, R"({"type":"event","payload":{"b":1,"a":2}})"},
      {server::UnparsedLine{12}, R"({"type":"unparsedLine","len":12})"},
      {server::ChildStderr{"oops \"x\"", false}, R"({"type":"childStderr","text":"oops \"x\""})"},
      {server::ChildStderr{"cut", true}, R"({"type":"childStderr","text":"cut","truncated":true})"},
      {server::Session{"s-1"}, R"({"type":"session","sessionId":"s-1"})"},
      {server::ProcExit{}, R"({"type":"procExit"})"},
      {server::ProcExit{-1, std::nullopt, false}, R"({"type":"procExit","code":-1})"},
      {server::ProcExit{std::nullopt, 9, true}, R"({"type":"procExit","signal":9,"expected":true})"},
      {server::Models{{{"opus", "opus-4"}, {"s", "s-1"}}},
       R"({"type":"models","models":[{"family":"opus","resolved":"opus-4"},{"family":"s","resolved":"s-1"}]})"},
      {server::Models{}, R"({"type":"models","models":[]})"},
      {hydrated_raw, R"({"type":"hydrated","records":[{"a": 1},[ 2 ]],"skipped":1,"elided":2,"windowStart":3})"},
      {hydrated_values,
       R"({"type":"hydrated","sessionId":"s","records":[{"b":1,"a":2}],"skipped":0,"elided":0,"windowStart":0,"corr":"c-1"})"},
      {server::TurnStarted{1700000000000}, R"({"type":"turnStarted","atMs":1700000000000})"},
      {server::TurnIdle{}, R"({"type":"turnIdle"})"},
      {server::TurnIdle{true}, R"({"type":"turnIdle","noChild":true})"},
      {server::Uploaded{"/c/.git/quorrin-pasted-images/a.png", "u1"},
       R"({"type":"uploaded","path":"/c/.git/quorrin-pasted-images/a.png","uploadId":"u1"})"},
      {server::Released{false, std::nullopt}, R"({"type":"released","hadChild":false})"},
      {server::Released{true, 99}, R"({"type":"released","hadChild":true,"pid":99})"},
      {server::Busy{"turnLive"}, R"({"type":"busy","reason":"turnLive"})"},
      {server::ChildrenInPath{"/p", {{"a1", 5, "live"}, {"a2", std::nullopt, "pending"}}},
       R"({"type":"childrenInPath","path":"/p","children":[{"agentId":"a1","pid":5,"state":"live"},{"agentId":"a2","state":"pending"}]})"},
      {empty_results,
       R"({"type":"historyResults","requestId":"q1","sessions":[],"progress":{"indexedFiles":3,"totalFiles":10,"building":true},"error":null})"},
      {one_result,
       R"({"type":"historyResults","requestId":"q2","sessions":[{"sessionId":"s1","cwd":"/w","title":null,"aiTitle":"ai",)"
       R"("firstPrompt":"hi\n","branch":"main","firstAt":-5,"lastAt":9,"snippet":null,"matchedIn":"title"}],)"
       R"("progress":{"indexedFiles":0,"totalFiles":0,"building":false},"error":"historyIo"})"},
      {server::HistoryAck{"r", std::nullopt}, R"({"type":"historyAck","requestId":"r","error":null})"},
      {server::HistoryReopenReady{"r", "s", std::nullopt, "historyUnavailable"},
       R"({"type":"historyReopenReady","requestId":"r","sessionId":"s","branch":null,"error":"historyUnavailable"})"},
      {server::ShuttingDown{}, R"({"type":"shuttingDown"})"},
      {server::Pong{}, R"({"type":"pong"})"},
      {error_msg("badEnvelope", "unparsable envelope"),
       R"({"type":"error","code":"badEnvelope","message":"unparsable envelope"})"},
      {error_msg("uploadFailed", "x", "u", "m"),
       R"({"type":"error","code":"uploadFailed","message":"x","uploadId":"u","messageId":"m"})"},
      {server::StoreState{"r", 3, parsed(R"({"z":[],"a":{}})")},
       R"({"type":"storeState","requestId":"r","revision":3,"store":{"z":[],"a":{}}})"},
      {server::StoreApplied{"r", std::numeric_limits<uint64_t>::max()},
       R"({"type":"storeApplied","requestId":"r","revision":18446744073709551615})"},
      {server::StoreChanged{5}, R"({"type":"storeChanged","revision":5})"},
      {server::BrowserCall{"c1", "a1", parsed(R"({"tool":"navigate"})")},
       R"({"type":"browserCall","callId":"c1","agentId":"a1","request":{"tool":"navigate"}})"},
      {server::BrowserDriver{"a1", "Desk"}, R"({"type":"browserDriver","agentId":"a1","label":"Desk"})"},
  };
}

}  // namespace quorrin::protocol::golden
