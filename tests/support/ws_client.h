// For tests: a small synchronous client of the engine's listener, on its
// own private io_context. Plain HTTP requests, and a WebSocket connection
// with the bearer token: send envelope text, read the next frame with a
// time-out, read until a predicate holds. Every call is bounded by its
// time-out; a read that timed out stays pending and the next read waits
// for the same frame, so no frame is ever lost to a time-out.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::test_support {

using namespace std::chrono_literals;

struct Endpoint {
  uint16_t port = 0;        // 127.0.0.1:port when socket_path is empty
  std::string socket_path;  // a unix socket otherwise

  static Endpoint tcp(uint16_t p) { return {p, {}}; }
  static Endpoint unix_socket(std::string path) { return {0, std::move(path)}; }
};

struct HttpAnswer {
  int status = 0;
  std::string reason;
  std::string body;
  std::string raw;  // the whole answer as received
};

// Sends `request` as given (it must end the head itself) and reads the
// answer until the peer closes; `written` runs once the request is sent.
std::expected<HttpAnswer, std::string> http_exchange(const Endpoint& ep, std::string_view request,
                                                     std::chrono::milliseconds timeout = 5s,
                                                     const std::function<void()>& written = {});
// GET with "Connection: close".
std::expected<HttpAnswer, std::string> http_get(const Endpoint& ep, std::string_view path,
                                                std::chrono::milliseconds timeout = 5s);

class WsClient {
 public:
  struct Options {
    std::optional<std::string> token;  // sent as "Authorization: Bearer <token>"
    std::string path = "/ws";
    std::chrono::milliseconds timeout{5000};
    std::optional<int> receive_buffer;  // SO_RCVBUF before connecting (slow readers)
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // A refused upgrade fails with "status <code>".
  static std::expected<std::unique_ptr<WsClient>, std::string> connect(const Endpoint& ep, Options opts);
  static std::expected<std::unique_ptr<WsClient>, std::string> connect(const Endpoint& ep, std::string token) {
    Options o;
    o.token = std::move(token);
    return connect(ep, std::move(o));
  }
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool send_text(std::string_view text, std::chrono::milliseconds timeout = 5s);
  bool send_binary(std::string_view bytes, std::chrono::milliseconds timeout = 5s);
  // The next data frame (text or binary), none at the time-out or when the
  // connection ended.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 5s);
  std::optional<boost::json::value> read_json(std::chrono::milliseconds timeout = 5s);
  // Reads envelopes until one satisfies `pred`, within one overall time-out.
  std::optional<boost::json::value> read_until(const std::function<bool(const boost::json::value&)>& pred,
                                               std::chrono::milliseconds timeout = 5s);
  // Reads until the envelope's msg.type is `type`.
  std::optional<boost::json::value> read_type(std::string_view type, std::chrono::milliseconds timeout = 5s);

  // {"v":2,"msg":{"type":"hello",...}} and its welcome.
  std::optional<boost::json::value> hello(std::string_view label = "test", std::string_view run_id = {},
                                          std::vector<std::string> capabilities = {});

  // True once the connection ended (peer close or error).
  bool ended() const { return ended_; }
  // Waits until the peer ends the connection.
  bool wait_ended(std::chrono::milliseconds timeout);
  void close();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  bool write(std::string_view data, bool binary, std::chrono::milliseconds timeout);
  std::unique_ptr<Impl> impl_;
  bool ended_ = false;
};

// An envelope's text: {"v":2,["agentId":…,]"msg":<msg>}.
std::string envelope(std::string_view msg_json, std::optional<std::string_view> agent_id = std::nullopt);
// msg.type of an envelope, "" when there is none.
std::string msg_type(const boost::json::value& env);
// A member of msg as text: a string as it stands, anything else serialized;
// "" when there is none.
std::string msg_field(const boost::json::value& env, std::string_view key);
// The payload object of an event envelope, or null.
const boost::json::object* payload_of(const boost::json::value& env);

}  // namespace quorrin::test_support
