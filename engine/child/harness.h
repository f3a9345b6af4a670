// The harness adapter seam: everything the engine's core (the child layer,
// the registry, the serving side) asks of the program that runs in a child,
// in one interface. One `Harness` object is made per child by the factory
// registered for its wire kind (engine/harness/provider.h) and lives in the
// child record; it owns the harness's own per-child state (its cells), which
// the core never reads directly.
//
// The order of a spawn: `launch` adjusts argv and environment, the process
// starts, the record is built, `attach` runs with the finished record before
// any task starts, `stdout_handler` routes the framed records, the
// `first_requests` are queued on stdin, then `started` (a JSON-RPC child's
// handshake and its deadline go there). Afterwards the core asks the adapter
// for the catch-up of late subscribers, the busy reason, which events must
// reach every client, and to write the per-agent requests.
//
// Every member has a default that fits a child nobody adapts: records are
// passed on as they come, nothing is written first, nothing is replayed, the
// child is never busy, and every request is refused.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child/child_output.h"
#include "engine/protocol/client_msg.h"
#include "engine/protocol/server_msg.h"
#include "engine/runtime/once_flag.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::child {

struct AgentChild;

// The harness protocol a child speaks (the tags are fixed words of the
// wire); each has at most one provider (engine/harness/provider.h).
enum class WireKind : uint8_t { museMsp = 0, codexAppServer = 1, claudeStreamJson = 2 };
// The wire of a spawn that names none, and so of an agent the engine has
// no record of.
inline constexpr WireKind kDefaultWireKind = WireKind::claudeStreamJson;

std::string_view wire_kind_word(WireKind k);
// The family word of a JSON-RPC wire ("muse", "codex") under which its
// sessions are hydrated and logged; none for the stream-json wire, whose
// transcripts the engine reads itself.
std::optional<std::string_view> wire_kind_family(WireKind k);

using EnvMap = std::map<std::string, std::string>;

// Where an adapter's own messages for the agent go (its hub). Never waits.
using Publish = std::function<void(protocol::ServerMsg)>;

// The launch of a child as the adapter may adjust it.
struct LaunchPlan {
  std::vector<std::string> argv;  // program first
  EnvMap env;                     // the request's overrides
  std::string cwd;
  // The session the agent had last (kept by the registry) and the one the
  // request names; the adapter decides whether and how to resume.
  std::optional<std::string> remembered_session;
  std::optional<std::string> resume_session;
  // Set by the adapter: the launch resumes a session; it skips the
  // harness's permission prompts.
  bool resumed = false;
  bool bypass_permissions = false;
};

// The parts of a late subscriber's catch-up that belong to the adapter, in
// the order they are sent: the harness's opening record (after the session),
// its status records (usage, limits; after the models), its activity (tasks,
// workflow; also sent again after lost events), what follows the turn
// state (settings status, the last user record), and the requests of its
// own that wait for an answer, last, after the core's pending requests
// (also sent again after a lag, never after dropped events: they are never
// dropped).
enum class ReplayPart : uint8_t { opening, status, activity, closing, requests };

// A refused per-agent request: the error code and text the app reads.
struct RequestRefusal {
  std::string code;
  std::string message;
};
// A request that was written, with an answer for the requesting connection
// when the adapter has one.
using RequestResult = std::expected<std::optional<protocol::ServerMsg>, RequestRefusal>;

// The handshake of a child that has a session only once it answered (a
// JSON-RPC child): the spawn's answer waits for `settled` up to `limit`,
// then asks `handshake_resumed`; without a session in time it answers the
// error `not_started` instead.
struct HandshakeWait {
  runtime::OnceFlag settled;
  std::chrono::milliseconds limit{31000};
  RequestRefusal not_started;
};

// The counts of the status document.
struct HarnessStatus {
  uint64_t background_shells = 0;
  uint64_t open_tasks = 0;
  bool workflow = false;
  bool auto_continue_armed = false;
};

class Harness {
 public:
  virtual ~Harness() = default;

  // ---- spawn
  // Before the process starts: the adapter's flags and environment.
  virtual void launch(LaunchPlan& plan) const { (void)plan; }
  // Whether the spawn request's browser relay environment reaches the child.
  virtual bool takes_browser_relay() const { return false; }
  // The record is complete and no task runs yet: the adapter builds its
  // state from the record's cells.
  virtual void attach(const AgentChild& c) { (void)c; }
  // The router of the framed stdout records (one JSON value per line).
  virtual std::unique_ptr<StdoutHandler> stdout_handler(const AgentChild& c);
  // The stderr log label; none: the first lines are passed on to the app.
  virtual std::optional<std::string> stderr_label() const { return std::nullopt; }
  // The protocol lines written first, queued unbounded.
  virtual std::vector<std::string> first_requests(const AgentChild& c) const {
    (void)c;
    return {};
  }
  // The record is registered with its tasks running.
  virtual void started(const std::shared_ptr<AgentChild>& c) { (void)c; }
  // None: the child is usable as soon as it runs, and the spawn is answered at once.
  virtual std::optional<HandshakeWait> handshake_wait() const { return std::nullopt; }
  // After `settled`: whether the session was resumed; none when no session started.
  virtual std::optional<bool> handshake_resumed() const { return std::nullopt; }

  // ---- while it runs
  virtual std::vector<protocol::ServerMsg> replay(const AgentChild& c, ReplayPart part,
                                                  std::string_view sender_label, bool log) const {
    (void)c, (void)part, (void)sender_label, (void)log;
    return {};
  }
  // Why the child counts as busy beyond a running turn ("turn", "workflow",
  // "task"), or none.
  virtual std::optional<std::string_view> busy_reason(const AgentChild& c, uint64_t now_ms) const {
    (void)c, (void)now_ms;
    return std::nullopt;
  }
  // Asked when the child has exited, before its exit event goes out (and
  // closes the agent's hub): a flag the event waits for, raised once what
  // the adapter still has to tell the subscribers is published.
  virtual std::optional<runtime::OnceFlag> exit_hold() const { return std::nullopt; }
  // Work the adapter will start by itself, which keeps a retire waiting.
  virtual bool pending_work(const AgentChild& c) const {
    (void)c;
    return false;
  }
  virtual HarnessStatus status(const AgentChild& c) const {
    (void)c;
    return {};
  }
  // An event every subscriber must get, however far behind it is (a prompt
  // that waits for the user's answer). Both rules get the record's head:
  // the root members the adapter's StdoutHandler::head_keys names, or the
  // whole record when it names none.
  virtual bool must_deliver(const boost::json::value& payload) const {
    (void)payload;
    return false;
  }
  // The harness's echo of the sender's own message, which goes to every
  // client but that sender (the adapter forgets it once seen).
  virtual bool own_echo(const AgentChild& c, std::string_view sender_label, const boost::json::value& payload) const {
    (void)c, (void)sender_label, (void)payload;
    return false;
  }
  // The sender label of the last user record the child echoed back, when it
  // knows one: the browser relay's first choice of the agent's driver.
  virtual std::optional<std::string> user_record_sender(const AgentChild& c) const {
    (void)c;
    return std::nullopt;
  }
  // Writes a per-agent request (userMessage, the live settings, control
  // responses, MCP and configuration requests) to the child. By default an
  // agent's auto-continue choice is taken (and logged) and every other
  // request refused with harness_no_adapter.
  virtual RequestResult request(const AgentChild& c, const protocol::ClientMsg& msg, const std::string& sender_label);
};

// What a factory gets to make the adapter of one child.
struct HarnessSetup {
  boost::asio::io_context* io = nullptr;
  Publish publish;
  // The spawn's wire settings (the kind's own members); none in tests that
  // make an adapter without a spawn request.
  const protocol::WireSpawn* wire = nullptr;
};
using HarnessFactory = std::function<std::shared_ptr<Harness>(const HarnessSetup&)>;

// The refusal of a request no adapter serves.
RequestRefusal harness_no_adapter(std::string_view wire_word);

// The auto-resume switch as the app set it (none: unset), logged alike for
// every harness; `resumes` is what it comes to for the agent.
void auto_resume_setting_log(std::string_view agent_id, std::optional<bool> enabled, bool resumes);

}  // namespace quorrin::child
