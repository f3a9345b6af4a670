// A small blocking HTTP/1.1 server for clients on this machine: one
// listening socket on 127.0.0.1, one accept thread, four workers fed by a
// queue of 32 connections (a connection past that is answered 503 at once
// and closed), one request and one answer per connection. The accept thread
// reads each connection's head itself, many at once, and only a whole head
// takes a queue place (with the bytes read so far, for the handler's
// reader): a peer that sends nothing, or trickles its head, holds no worker
// and no place. Past `head_waiters` connections waiting for their heads the
// oldest is closed, one whose head has not come whole by `head_deadline` is
// answered 408 (closed, when it sent nothing), and a head the listener's
// `head_check` refuses is answered there and then. The request reader caps the head at 65,536 buffered bytes
// and the declared body at 1,049,600 bytes, waits at most 10 s in one
// receive and never past the caller's deadline; the answer writer bounds
// its sends the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/os/os.h"

namespace quorrin::agents::loopback {

using MonoClock = std::chrono::steady_clock;

struct HttpRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-cased names, the last of a name kept
  std::string body;
};
struct HttpResponse {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The request, or the error answer to send. One receive waits at most
// `slice` (10 s; shorter in tests). `received`: what was read of it already.
std::expected<HttpRequest, HttpResponse> http_read_request(int fd, MonoClock::time_point deadline,
                                                           std::chrono::milliseconds slice = std::chrono::seconds(10),
                                                           std::string received = {});
// The request line and fields of a whole head (the body left empty), or none.
std::optional<HttpRequest> http_parse_head(std::string_view bytes);
// The reader's 400 for a head whose Content-Length is not a decimal of 64
// bits, and its 413 for one that announces a body past 1,049,600 bytes,
// for a user that answers on the head alone and never reads the body.
std::optional<HttpResponse> http_declared_length_check(const HttpRequest& head);
// "HTTP/1.1 <status> <reason>", the JSON content type, the length, close.
std::string http_response_text(const HttpResponse& r);
std::optional<std::error_code> http_write_response(int fd, std::string_view bytes, std::chrono::milliseconds budget);

struct ListenerShared {
  std::string name;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> stop{false};
  std::atomic<int> live_threads{0};
  std::atomic<bool> accept_ended{false};
  std::atomic<uint64_t> dropped{0};
};

// Gives the listening socket, or none once `stop` ended its attempts.
using BindStep = std::function<std::optional<os::Fd>(const std::atomic<bool>& stop)>;
// Takes one accepted socket whose head has come, with the bytes read of it
// so far, and closes it when done; up to four at once.
using ConnectionHandler = std::function<void(os::Fd, std::string received)>;

struct ListenerOptions {
  // Run on the accept thread on a whole head: a refusal is answered there,
  // and the connection never takes a worker or a queue place.
  std::function<std::optional<HttpResponse>(const HttpRequest& head)> head_check;
  // Run on the accept thread for a head answered 408 there.
  std::function<void()> head_timed_out;
  // The text of an answer the accept thread gives (a refusal of
  // `head_check`, the reader's 400 or 408), for a user with a form of its
  // own; `http_response_text` when unset.
  std::function<std::string(const HttpResponse&)> answer_text;
  std::chrono::milliseconds head_deadline{5000};
  size_t head_waiters = 256;
};

struct ListenerHandle {
  std::shared_ptr<ListenerShared> shared;
  // Sets stop and wakes the accept thread with one connection; waits up to
  // `wait` for it to end. True when it ended.
  bool stop(std::chrono::milliseconds wait) const;
};

std::expected<ListenerHandle, std::error_code> loopback_http_listener_start(std::string name, BindStep bind,
                                                                            ConnectionHandler handler,
                                                                            ListenerOptions options = {});

// A socket bound to 127.0.0.1:port and listening (backlog 128).
std::expected<os::Fd, std::error_code> loopback_bind(uint16_t port);

}  // namespace quorrin::agents::loopback
