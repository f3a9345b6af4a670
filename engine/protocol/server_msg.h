// Server messages: what the engine sends the app, and the two writers of
// their envelopes (the general one for every message, and the bounded
// direct one for large transcript batches). Both produce the same text.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/container/text_list.h"
#include "base/json/fields.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "engine/protocol/payload.h"

namespace quorrin::protocol {

struct ModelChoice {
  std::string family;
  std::string resolved;
  bool operator==(const ModelChoice&) const = default;
};

// Names a child by its agent and carries its process id only when there is one; an absent pid is
// left out of the text, not written as null.
struct PathChild {
  std::string agent_id;
  std::optional<uint32_t> pid;
  std::string state;  // "live", "retiring", "pending"
  bool operator==(const PathChild&) const = default;
};

// The optional texts here are marked null_absent in the field table, unlike the optional pid of
// PathChild: an absent title is written as null, so the app finds the member either way.
struct HistorySession {
  std::string session_id;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<std::string> ai_title;
  std::optional<std::string> first_prompt;
  std::optional<std::string> branch;
  int64_t first_at = 0;
  int64_t last_at = 0;
  std::optional<std::string> snippet;
  std::optional<std::string> matched_in;
  bool operator==(const HistorySession&) const = default;
};

// None of the three members is defaulted in the field table, so a reader needs them all, even when
// the counts are zero.
struct HistoryProgress {
  uint32_t indexed_files = 0;
  uint32_t total_files = 0;
  bool building = false;
  bool operator==(const HistoryProgress&) const = default;
};

// The records of a hydrated batch: raw JSON texts copied as they stand (as
// strings, or as texts held in the block they were read into), or parsed
// values written compactly. Either way they form one JSON array.
struct HydratedRecords {
  // A default-made value holds the first alternative with no elements, which is written as [].
  // Code that adds an alternative must keep the visits below compiling: they need size(),
  // iteration, and elements that are either text or a JSON value.
  std::variant<std::vector<std::string>, std::vector<boost::json::value>, container::TextList> items;
  // The number of records, not of bytes; size_hint estimates the latter.
  size_t size() const {
    return std::visit([](const auto& v) { return v.size(); }, items);
  }
  // About the length of the written array (see json::compact_size_hint).
  size_t size_hint() const {
    // Starts with the two brackets and adds one byte per element for a comma. Texts of 5 and 7
    // bytes give 2 + 6 + 8 = 16, one more than the 15 written, because the last element has no
    // comma after it.
    size_t n = 2;
    std::visit(
        [&](const auto& list) {
          for (const auto& e : list) {
            // A text knows its length, while a parsed value has to be estimated.
            if constexpr (std::is_convertible_v<decltype(e), std::string_view>) n += e.size() + 1;
            else n += json::compact_size_hint(e) + 1;
          }
        },
        items);
    return n;
  }
};

// Streams the array into the sink without building it first. Texts go in unchecked and unescaped,
// so each must already be one complete JSON value: the texts {"a":1} and 2 come out as
// [{"a":1},2].
template <class S>
void json_write(S& s, const HydratedRecords& r) {
  s.put('[');
  bool first = true;
  std::visit(
      [&](const auto& list) {
        for (const auto& e : list) {
          // The comma goes before each element but the first, so an empty list gives [] and no
          // comma trails.
          if (!first) s.put(',');
          first = false;
          if constexpr (std::is_convertible_v<decltype(e), std::string_view>) {
            s.append(e.data(), e.size());
          } else {
            json::write_value(s, e);
          }
        }
      },
      r.items);
  s.put(']');
}

// Fills a local list first, so a failed read returns its error and leaves out as it was. After a
// successful read the items are parsed values, whichever alternative they were written from.
template <class C>
json::Result json_read(const C& c, HydratedRecords& out) {
  std::vector<boost::json::value> parsed;
  if (auto r = json::read_into(c, parsed); !r) return r;
  out.items = std::move(parsed);
  return {};
}

namespace server {

// The default version here and the literal 2 that the envelope writer puts in "v" are separate:
// changing one does not change the other.
struct Welcome {
  uint32_t protocol_version = 2;
  std::string daemon_version;
  std::optional<std::string> build_id;
  std::optional<std::string> commit;
  std::vector<std::string> features;
  std::optional<uint64_t> build_number;
  std::optional<std::string> engine_id;
  std::optional<std::string> generation;
};

// The environment is an ordered map, so its entries are visited by name whatever order they were
// inserted in. bypass_launch has three states, since absent is distinct from false; reused and
// resumed have two.
struct Spawned {
  uint32_t pid = 0;
  bool reused = false;
  bool resumed = false;
  std::map<std::string, std::string> env;
  std::optional<bool> bypass_launch;
};

// Copying this message shares the payload instead of copying its JSON value. A payload left empty
// is written as null.
struct Event {
  Payload payload;
};

struct UnparsedLine {
  uint64_t len = 0;
};

struct ChildStderr {
  std::string text;
  // Marked only_true in the field table: the member appears when text was cut and is otherwise
  // left out, which reads back as false.
  bool truncated = false;
};

struct Session {
  std::string session_id;
};

// An absent code is left out of the text, so it stays distinct from an exit code of 0. The same
// holds for signal.
struct ProcExit {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  bool expected = false;
};

struct Models {
  std::vector<ModelChoice> models;
};

// A batch can be large, so the envelope writers ask records.size_hint() for the room to reserve
// and add 384 bytes for the envelope and the other members.
struct Hydrated {
  std::optional<std::string> session_id;
  HydratedRecords records;
  uint64_t skipped = 0;
  uint64_t elided = 0;
  uint64_t window_start = 0;
  std::optional<std::string> corr;
};

struct TurnStarted {
  uint64_t at_ms = 0;
};

// no_child is written only when true, so the common message has no members besides its type.
struct TurnIdle {
  bool no_child = false;
};

struct Uploaded {
  std::string path;
  std::optional<std::string> upload_id;
};

struct Released {
  bool had_child = false;
  std::optional<uint32_t> pid;
};

struct Busy {
  std::string reason;
};

struct ChildrenInPath {
  std::string path;
  std::vector<PathChild> children;
};

// A failure travels in the same message as the results: sessions may be empty and error set, and
// request_id ties either outcome to the request.
struct HistoryResults {
  std::string request_id;
  std::vector<HistorySession> sessions;
  HistoryProgress progress;
  std::optional<std::string> error;
};

struct HistoryAck {
  std::string request_id;
  std::optional<std::string> error;
};

struct HistoryReopenReady {
  std::string request_id;
  std::string session_id;
  std::optional<std::string> branch;
  std::optional<std::string> error;
};

// Neither this nor Pong has members, so the type word is the whole message.
struct ShuttingDown {};
struct Pong {};

// error_msg fills this by position. Since all four members are made from strings, reordering them
// would still compile and put texts under the wrong names.
struct Error {
  std::string code;
  std::string message;
  std::optional<std::string> upload_id;
  std::optional<std::string> message_id;
};

// A store that was not set is a JSON null. Unlike an Event's payload it is held by value, so
// copying the message copies the whole tree.
struct StoreState {
  std::string request_id;
  uint64_t revision = 0;
  boost::json::value store;
};

struct StoreApplied {
  std::string request_id;
  uint64_t revision = 0;
};

struct StoreChanged {
  uint64_t revision = 0;
};

// The request is held by value, so a copy of the message copies its whole tree; move the message
// where the request may be large.
struct BrowserCall {
  std::string call_id;
  std::string agent_id;
  boost::json::value request;
};

struct BrowserDriver {
  std::string agent_id;
  std::string label;
};

}  // namespace server

using ServerMsg =
    std::variant<server::Welcome, server::Spawned, server::Event, server::UnparsedLine, server::ChildStderr,
                 server::Session, server::ProcExit, server::Models, server::Hydrated, server::TurnStarted,
                 server::TurnIdle, server::Uploaded, server::Released, server::Busy, server::ChildrenInPath,
                 server::HistoryResults, server::HistoryAck, server::HistoryReopenReady, server::ShuttingDown,
                 server::Pong, server::Error, server::StoreState, server::StoreApplied, server::StoreChanged,
                 server::BrowserCall, server::BrowserDriver>;

// The failure of an app request that a harness answers as a `control_response`
// (its settings, its MCP servers), in that form: the event the app reads.
inline ServerMsg control_response_failure(std::string_view request_id, std::string_view text) {
  // Copies both views into JSON strings, so they need to stay valid only during the call.
  boost::json::object response{{"subtype", "error"}, {"request_id", request_id}, {"error", text}};
  // The answer leaves as an Event: the outer type word is "event", and "control_response" stands
  // inside the payload.
  return server::Event{make_payload(boost::json::object{{"type", "control_response"}, {"response", std::move(response)}})};
}
// The failure text of a Codex settings request for an agent of another harness.
inline constexpr std::string_view kCodexSettingsNeedCodex = "the Codex settings dialog needs a Codex thread";

// A refusal for the requesting connection.
inline ServerMsg error_msg(std::string code, std::string message, std::optional<std::string> upload_id = std::nullopt,
                           std::optional<std::string> message_id = std::nullopt) {
  // The arguments are in the member order of server::Error and must stay so. They are taken by
  // value and moved on, so a caller giving up its strings pays for no copy.
  return server::Error{std::move(code), std::move(message), std::move(upload_id), std::move(message_id)};
}

// ---- Writing

// Appends the message as the "msg" member of an envelope object the caller
// has opened: a comma when a member came before, "msg", a colon, the message.
template <class S>
void protocol_write_msg(S& sink, const ServerMsg& msg, bool member_before) {
  // The envelope writers pass true because "v" has already been written. Passing false is for an
  // object in which "msg" is the first member.
  if (member_before) sink.put(',');
  sink.append("\"msg\":", 6);
  json::write(sink, msg);
}

// The general path: the text of one frame, {"v":2,"agentId":…,"msg":…},
// "agentId" only when given.
std::string protocol_encode_envelope(std::optional<std::string_view> agent_id, const ServerMsg& msg);

// The sink of the direct path: keeps at most `limit` bytes and, once more
// was offered, nothing, while counting every byte so the full length is known.
class CappedBuffer {
 public:
  // Allocates nothing for the text yet; reserve may follow once an estimate is known. The limit
  // stays fixed for the life of the buffer.
  explicit CappedBuffer(uint64_t limit) : limit_(limit) {}
  // The inline path handles bytes that fit both the limit and the room already allocated, and
  // everything else goes to append_slow. With a limit of 10 and 7 written, 3 more bytes are kept;
  // 4 more bring the count to 11 and empty the buffer.
  void append(const char* p, size_t n) {
    // The first subtraction is unsigned and wraps once written_ is past limit_: 10 - 12 becomes a
    // huge number. The second test rejects that case, so neither may be dropped. The third makes
    // sure the append below does not reallocate.
    if (limit_ - written_ >= n && written_ <= limit_ && bytes_.capacity() - bytes_.size() >= n) [[likely]] {
      bytes_.append(p, n);
      written_ += n;
      return;
    }
    append_slow(p, n);
  }
  void put(char c) { append(&c, 1); }
  // In-place writing for the string writer: room for `n` bytes, then
  // `commit` with the end of what was written there.
  char* ensure(size_t n);
  // Must follow its ensure with no append or other ensure in between, because it relies on the
  // mark and the choice of buffer that ensure left. The end may lie before the room asked for;
  // only the bytes up to it are kept and counted.
  void commit(char* end);
  // The length of everything offered, which may be above limit(). Compare the two before using the
  // bytes, since an overfull buffer is empty, not cut short.
  uint64_t written() const { return written_; }
  uint64_t limit() const { return limit_; }
  size_t capacity() const { return bytes_.capacity(); }
  // Room for about `n` bytes ahead (never past the limit).
  void reserve(size_t n) { reserve_for(static_cast<size_t>(std::min<uint64_t>(n, limit_))); }
  // Meant as the last step: the text is moved out while the count stays, so the two no longer
  // agree afterwards.
  std::string take() { return std::move(bytes_); }
  // The view for checks before take, such as the UTF-8 validation of the envelope. Between ensure
  // and commit it also includes room that has not been committed.
  const std::string& bytes() const { return bytes_; }

 private:
  // Counts first, stopping at the largest 64-bit value instead of wrapping. If the count is past
  // the limit it frees the kept bytes and returns; otherwise it makes room and appends. Because
  // the count does not go down, later appends end here too and only count.
  void append_slow(const char* p, size_t n);
  // Grows to double the capacity or to the size needed, whichever is larger, but asks for no more
  // than the limit. With a limit of 100 and 40 bytes filling a capacity of 40, 5 more ask for 80;
  // with 60 bytes filling 60, they ask for 100 rather than 120. Callers check first that the bytes
  // fit the limit.
  void reserve_for(size_t n);
  // Outside an ensure and commit pair its size equals written_ while that is within the limit, and
  // it is empty once the limit is passed.
  std::string bytes_;
  std::string scratch_;     // where in-place writes go once past the limit
  // Set by ensure and read by commit. It is also true when the room asked for exceeds what is
  // left, even if the bytes then fit: with a limit of 10 and 8 written, ensure(6) goes to the
  // scratch, and committing 2 bytes still adds them to bytes_.
  bool in_scratch_ = false;
  size_t mark_ = 0;         // length of bytes_ before the in-place write
  uint64_t limit_;
  // Stays at the largest 64-bit value once it would overflow.
  uint64_t written_ = 0;
};

// Holds the whole envelope, within the limit and checked to be valid UTF-8.
struct EnvelopeReady {
  std::string text;
};
// The writer runs through the whole message even after the limit is passed, so the excess is
// exact: a text of 130 bytes against a limit of 100 gives 30.
struct EnvelopeTooLarge {
  uint64_t excess = 0;  // bytes past the limit, at least 1
};
// The text fits the limit but is not valid UTF-8. The length is tested first, so a text with both
// troubles is reported as too large.
struct EnvelopeFailed {};
using EnvelopeOutcome = std::variant<EnvelopeReady, EnvelopeTooLarge, EnvelopeFailed>;

// The direct path: writes {"v":2,"agentId":…,"msg":…} into a buffer bounded
// by `limit` bytes. Never blocks, never sends.
EnvelopeOutcome protocol_write_envelope(std::string_view agent_id, const ServerMsg& msg, uint64_t limit);

// The limit callers give the direct path for transcript batches.
inline constexpr uint64_t kHydrateFrameLimit = 16ull * 1024 * 1024;

// The tag word of a message's kind.
std::string_view server_msg_type(const ServerMsg& m);

// ---- Field tables
//
// The engine only writes these; the app reads them with the same tables.
// So the presence rules are the engine's writing and the needs are the
// app's reading: an optional field is `defaulted` wherever the array form
// may leave it off the end.

constexpr auto json_record(std::type_identity<ModelChoice>) {
  // Argument-dependent lookup through type_identity<T> reaches the namespace of T, which is why
  // this table stands here and those of the server messages stand inside namespace server.
  return json::record<ModelChoice>("struct ModelChoice", json::field("family", &ModelChoice::family),
                                   json::field("resolved", &ModelChoice::resolved));
}
constexpr auto json_record(std::type_identity<PathChild>) {
  using namespace json;
  return record<PathChild>("struct PathChild", field("agentId", &PathChild::agent_id),
                           field("pid", &PathChild::pid, defaulted, omit_absent), field("state", &PathChild::state));
}
constexpr auto json_record(std::type_identity<HistorySession>) {
  using namespace json;
  using T = HistorySession;
  // The names are the wire names and differ from the C++ members, so renaming a member leaves the
  // text alone while changing a quoted name changes what the app must read.
  return record<T>("struct HistorySession", field("sessionId", &T::session_id), field("cwd", &T::cwd),
                   field("title", &T::title, defaulted, null_absent),
                   field("aiTitle", &T::ai_title, defaulted, null_absent),
                   field("firstPrompt", &T::first_prompt, defaulted, null_absent),
                   field("branch", &T::branch, defaulted, null_absent), field("firstAt", &T::first_at),
                   field("lastAt", &T::last_at), field("snippet", &T::snippet, defaulted, null_absent),
                   field("matchedIn", &T::matched_in, defaulted, null_absent));
}
constexpr auto json_record(std::type_identity<HistoryProgress>) {
  using namespace json;
  using T = HistoryProgress;
  return record<T>("struct HistoryProgress", field("indexedFiles", &T::indexed_files),
                   field("totalFiles", &T::total_files), field("building", &T::building));
}

namespace server {

// New members belong at the end and marked defaulted, as the later ones here are: the array form
// depends on the order, and a shorter array then still reads.
constexpr auto json_record(std::type_identity<Welcome>) {
  using namespace json;
  using T = Welcome;
  return record<T>("struct variant ServerMsg::Welcome", field("protocolVersion", &T::protocol_version),
                   field("daemonVersion", &T::daemon_version), field("buildId", &T::build_id, defaulted, omit_absent),
                   field("commit", &T::commit, defaulted, omit_absent),
                   field("features", &T::features, defaulted, omit_absent),
                   field("buildNumber", &T::build_number, defaulted, omit_absent),
                   field("engineId", &T::engine_id, defaulted, omit_absent),
                   field("generation", &T::generation, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<Spawned>) {
  using namespace json;
  using T = Spawned;
  return record<T>("struct variant ServerMsg::Spawned", field("pid", &T::pid), field("reused", &T::reused),
                   field("resumed", &T::resumed), field("env", &T::env, defaulted, omit_absent),
                   field("bypassLaunch", &T::bypass_launch, defaulted, omit_absent));
}
// The payload is written by its own json_write, so a record text that is already compact is copied
// straight into the envelope.
constexpr auto json_record(std::type_identity<Event>) {
  return json::record<Event>("struct variant ServerMsg::Event", json::field("payload", &Event::payload));
}
constexpr auto json_record(std::type_identity<UnparsedLine>) {
  return json::record<UnparsedLine>("struct variant ServerMsg::UnparsedLine", json::field("len", &UnparsedLine::len));
}
constexpr auto json_record(std::type_identity<ChildStderr>) {
  using namespace json;
  return record<ChildStderr>("struct variant ServerMsg::ChildStderr", field("text", &ChildStderr::text),
                             field("truncated", &ChildStderr::truncated, defaulted, only_true));
}
constexpr auto json_record(std::type_identity<Session>) {
  return json::record<Session>("struct variant ServerMsg::Session", json::field("sessionId", &Session::session_id));
}
constexpr auto json_record(std::type_identity<ProcExit>) {
  using namespace json;
  using T = ProcExit;
  return record<T>("struct variant ServerMsg::ProcExit", field("code", &T::code, defaulted, omit_absent),
                   field("signal", &T::signal, defaulted, omit_absent),
                   field("expected", &T::expected, defaulted, only_true));
}
constexpr auto json_record(std::type_identity<Models>) {
  return json::record<Models>("struct variant ServerMsg::Models", json::field("models", &Models::models));
}
// elided and windowStart are defaulted but carry no omission flag, so zeros are still written; the
// flag only lets a reader accept their absence. records is required even when the batch is empty,
// and is then [].
constexpr auto json_record(std::type_identity<Hydrated>) {
  using namespace json;
  using T = Hydrated;
  return record<T>("struct variant ServerMsg::Hydrated", field("sessionId", &T::session_id, defaulted, omit_absent),
                   field("records", &T::records), field("skipped", &T::skipped),
                   field("elided", &T::elided, defaulted), field("windowStart", &T::window_start, defaulted),
                   field("corr", &T::corr, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<TurnStarted>) {
  return json::record<TurnStarted>("struct variant ServerMsg::TurnStarted", json::field("atMs", &TurnStarted::at_ms));
}
constexpr auto json_record(std::type_identity<TurnIdle>) {
  using namespace json;
  return record<TurnIdle>("struct variant ServerMsg::TurnIdle",
                          field("noChild", &TurnIdle::no_child, defaulted, only_true));
}
constexpr auto json_record(std::type_identity<Uploaded>) {
  using namespace json;
  return record<Uploaded>("struct variant ServerMsg::Uploaded", field("path", &Uploaded::path),
                          field("uploadId", &Uploaded::upload_id, defaulted, omit_absent));
}
// hadChild may be missing when read and then stays false, whereas an absent pid is also left out
// when written.
constexpr auto json_record(std::type_identity<Released>) {
  using namespace json;
  return record<Released>("struct variant ServerMsg::Released", field("hadChild", &Released::had_child, defaulted),
                          field("pid", &Released::pid, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<Busy>) {
  return json::record<Busy>("struct variant ServerMsg::Busy", json::field("reason", &Busy::reason));
}
constexpr auto json_record(std::type_identity<ChildrenInPath>) {
  return json::record<ChildrenInPath>("struct variant ServerMsg::ChildrenInPath",
                                      json::field("path", &ChildrenInPath::path),
                                      json::field("children", &ChildrenInPath::children, json::defaulted));
}
// The sessions and the progress are written through their own tables above, so a change there
// changes this message too.
constexpr auto json_record(std::type_identity<HistoryResults>) {
  using namespace json;
  using T = HistoryResults;
  return record<T>("struct variant ServerMsg::HistoryResults", field("requestId", &T::request_id),
                   field("sessions", &T::sessions, defaulted), field("progress", &T::progress, defaulted),
                   field("error", &T::error, defaulted, null_absent));
}
constexpr auto json_record(std::type_identity<HistoryAck>) {
  using namespace json;
  return record<HistoryAck>("struct variant ServerMsg::HistoryAck", field("requestId", &HistoryAck::request_id),
                            field("error", &HistoryAck::error, defaulted, null_absent));
}
constexpr auto json_record(std::type_identity<HistoryReopenReady>) {
  using namespace json;
  using T = HistoryReopenReady;
  return record<T>("struct variant ServerMsg::HistoryReopenReady", field("requestId", &T::request_id),
                   field("sessionId", &T::session_id), field("branch", &T::branch, defaulted, null_absent),
                   field("error", &T::error, defaulted, null_absent));
}
// A table without fields, so that the union has one for this alternative as well.
constexpr auto json_record(std::type_identity<ShuttingDown>) {
  return json::record<ShuttingDown>("unit variant ServerMsg::ShuttingDown");
}
constexpr auto json_record(std::type_identity<Pong>) { return json::record<Pong>("unit variant ServerMsg::Pong"); }
constexpr auto json_record(std::type_identity<Error>) {
  using namespace json;
  using T = Error;
  return record<T>("struct variant ServerMsg::Error", field("code", &T::code), field("message", &T::message),
                   field("uploadId", &T::upload_id, defaulted, omit_absent),
                   field("messageId", &T::message_id, defaulted, omit_absent));
}
// A missing store reads as null, while requestId and revision are required.
constexpr auto json_record(std::type_identity<StoreState>) {
  using namespace json;
  using T = StoreState;
  return record<T>("struct variant ServerMsg::StoreState", field("requestId", &T::request_id),
                   field("revision", &T::revision), field("store", &T::store, defaulted));
}
constexpr auto json_record(std::type_identity<StoreApplied>) {
  return json::record<StoreApplied>("struct variant ServerMsg::StoreApplied",
                                    json::field("requestId", &StoreApplied::request_id),
                                    json::field("revision", &StoreApplied::revision));
}
constexpr auto json_record(std::type_identity<StoreChanged>) {
  return json::record<StoreChanged>("struct variant ServerMsg::StoreChanged",
                                    json::field("revision", &StoreChanged::revision));
}
// The request has no default, unlike the store of StoreState, so a message without it does not
// read.
constexpr auto json_record(std::type_identity<BrowserCall>) {
  using namespace json;
  using T = BrowserCall;
  return record<T>("struct variant ServerMsg::BrowserCall", field("callId", &T::call_id),
                   field("agentId", &T::agent_id), field("request", &T::request));
}
constexpr auto json_record(std::type_identity<BrowserDriver>) {
  return json::record<BrowserDriver>("struct variant ServerMsg::BrowserDriver",
                                     json::field("agentId", &BrowserDriver::agent_id),
                                     json::field("label", &BrowserDriver::label));
}

// Must keep the order of the alternatives in ServerMsg, since server_msg_type indexes it with the
// variant's index: Event is alternative 2 and takes "event". Two words swapped would compile and
// mislabel both messages.
inline constexpr std::string_view kServerMsgWords[] = {
    "welcome",      "spawned",   "event",          "unparsedLine",   "childStderr",       "session",
    "procExit",     "models",    "hydrated",       "turnStarted",    "turnIdle",          "uploaded",
    "released",     "busy",      "childrenInPath", "historyResults", "historyAck",        "historyReopenReady",
    "shuttingDown", "pong",      "error",          "storeState",     "storeApplied",      "storeChanged",
    "browserCall",  "browserDriver"};
// The word goes under "type" beside the message's own members, so no message may have a field of
// that name. This stands in namespace server because argument-dependent lookup on the variant
// reaches the namespace of its alternatives.
constexpr auto json_union(std::type_identity<ServerMsg>) {
  return json::tagged_union<ServerMsg>("internally tagged enum ServerMsg", "type", kServerMsgWords);
}

}  // namespace server

using server::kServerMsgWords;

}  // namespace quorrin::protocol
