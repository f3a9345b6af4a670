// Plain HTTP probes of an engine (/health, /ready) over a fresh connection
// that carries one request, with one time budget for the whole exchange and
// a 4 MiB cap on what is read; the build id of an engine executable; the
// port base; and the small readers of /ready answers and event records.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/connection.h"

namespace quorrin::engine_link {

// A member of a probe's JSON document (none when there is no document or it
// is not an object), and a member read as a whole number (a negative or
// non-integer value is none).
const boost::json::value* probe_doc_member(const std::optional<boost::json::value>& doc, std::string_view key);
std::optional<uint64_t> probe_doc_whole(const boost::json::value* v);

inline constexpr size_t kProbeCap = 4194304;

struct EngineHttpReply {
  uint16_t status = 0;
  std::string body;
};

std::optional<EngineHttpReply> engine_link_http_get(const EngineEndpoint& target, std::string_view path,
                                                    std::chrono::nanoseconds budget, const RelayConnect& relay = {});
// The same GET to several engines of this PC at once on the calling thread
// (non-blocking sockets and one poll), each within `budget`: one answer per
// port, in order, none where that engine gave no whole answer. The same cap
// as a single GET.
std::vector<std::optional<EngineHttpReply>> engine_link_http_get_many(const std::vector<uint16_t>& ports,
                                                                      std::string_view path,
                                                                      std::chrono::nanoseconds budget);
// The status line and body of a whole answer; none when it is not HTTP.
std::optional<EngineHttpReply> engine_http_status_parse(std::string_view response);

// The status code of a raw HTTP answer (first line "HTTP/x CODE ..."), none
// when it is not one.
std::optional<uint16_t> response_status_parse(std::string_view response);
// GET /ready with the caller's budget: the body as JSON whatever the status;
// none without an answer or for a body that is not JSON.
std::optional<boost::json::value> engine_get_ready(uint16_t port, std::chrono::nanoseconds budget);
// GET /health (1.5 s): the body as JSON of a 200 answer only.
std::optional<boost::json::value> engine_health_get(uint16_t port);
// The trimmed "flavor" text of a /health body, none when it is not a JSON
// object with a non-blank string there.
std::optional<std::string> engine_health_flavor_check(std::string_view body);

// Whose engine answers on a port: none, this app's (no flavour, or the
// app's flavour word byte for byte) or another's (with its flavour).
struct HealthProbeOutcome {
  enum Kind : uint8_t { NoAnswer, Ours, Foreign } kind = NoAnswer;
  std::string flavor;
  bool operator==(const HealthProbeOutcome&) const = default;
};
HealthProbeOutcome engine_health_classify(const std::optional<EngineHttpReply>& reply, std::string_view flavor_word);
HealthProbeOutcome engine_health_probe_port(uint16_t port, std::string_view flavor_word);

struct ProbeResult {
  std::optional<boost::json::value> health, ready;
};
ProbeResult engine_link_health(uint16_t port);

std::optional<std::string> engine_binary_build_id(const std::string& path);
uint16_t engine_port_base(std::optional<std::string_view> value);

std::optional<std::vector<std::string>> engine_link_children_parse(const boost::json::value& ready);
std::vector<std::string> engine_link_children_alive(const boost::json::value* ready, std::vector<std::string> known,
                                                    std::vector<std::string> fallback);
bool engine_ready_has_busy_count(const boost::json::value& ready);
std::optional<uint32_t> engine_link_ready_child_pid(const EngineClient& c, std::string_view agent);
bool engine_event_is_ambient(const boost::json::value& record);
bool engine_event_is_tool_result(const boost::json::value& record);
bool engine_event_has_status(const boost::json::value& record);

}  // namespace quorrin::engine_link
