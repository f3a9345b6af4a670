// Client messages to an engine: the plain send of any message in an
// `Envelope`, the chat send with its size cap and trailing ping, the upload
// as an announcement and a binary body, and the bookkeeping that travels
// with them (barriers, sent uploads, requested effort).
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/client_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/errors.h"

namespace quorrin::engine_link {

inline constexpr size_t kChatEnvelopeMax = 16777216;
inline constexpr size_t kPendingBarriersMax = 256;

std::optional<Failure> engine_link_send(EngineClient& c, std::optional<std::string_view> agent_id,
                                          const protocol::ClientMsg& msg);
std::optional<Failure> engine_link_send_user_message(EngineClient& c, std::string_view agent_id,
                                                       boost::json::value content,
                                                       std::optional<std::string> message_id);
std::optional<Failure> engine_link_upload(EngineClient& c, std::string_view agent_id, std::string filename,
                                            std::string body, std::optional<std::string> upload_id);
void engine_link_upload_forget(EngineClient& c, std::string_view upload_id);
void engine_link_effort_reconcile(EngineClient& c, std::string_view agent_id, bool reused,
                                  const std::map<std::string, std::string>& env);

// The hello that opens every connection.
protocol::ClientMsg engine_link_hello(std::vector<std::string> capabilities);
// The hello of this PC's and a peer's main link: what this build can do for
// its engine, "browserRelay" among it (the app runs the tool calls the
// engine relays for its agents).
protocol::ClientMsg engine_link_hello_main();
// The answer to a browser tool call the app does not run here (no browser
// takes it, or the agent is not one this link routes): a JSON-RPC error
// with the request's id (null when it has none) that the harness shows.
boost::json::value engine_link_browser_unavailable(const boost::json::value& request, bool routed = true);
// This run of the app's id, made once per process.
const std::string& engine_link_run_id();
inline constexpr std::string_view kClientLabel = "Quorrin Daruziz";

}  // namespace quorrin::engine_link
