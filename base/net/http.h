// HTTP/1.1 as both programs' servers speak it, over Beast: a request head
// whose fields a server reads is read by Beast's request parser under a
// header limit (a head that was only peeked at is fed to it whole, so
// nothing is consumed until the route is known); the engine's accept loop
// takes only the route of a head, by a reader of its own that asks no more
// of the head than a space in its request line; every answer is one of Beast's response objects written
// out whole, one table gives the reason phrases, and one bearer check
// serves every route that asks for a token. Beast's types stay in the .cpp
// files: the callers include this header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::net {

// The reason phrase of a status code ("OK" for one the table lacks).
std::string_view http_reason(unsigned status);

// One request head as Beast's parser read it.
class RequestHead {
 public:
  struct Impl;
  RequestHead();
  explicit RequestHead(std::shared_ptr<const Impl> impl);

  std::string_view method() const;
  std::string_view target() const;
  std::string_view path() const;  // the target up to its first "?", undecoded
  unsigned version() const;       // 10 or 11
  // An Upgrade field that names "websocket" (any case, blanks around it).
  bool upgrade() const;
  // The bytes of the head through its blank line.
  size_t byte_len() const;
  // Whether the connection may carry another request after this one (the
  // version and the Connection field decide).
  bool keep_alive() const;
  // The declared Content-Length, as Beast checked it.
  std::optional<uint64_t> content_length() const;
  // A body follows the head (a length above zero, or chunks).
  bool body_follows() const;
  // The value of the first field of that name (any case), as Beast trimmed it.
  std::optional<std::string_view> field(std::string_view name) const;
  size_t field_count(std::string_view name) const;
  // Every field in the order sent: name as written, value.
  std::vector<std::pair<std::string_view, std::string_view>> fields() const;

  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

enum class HeadStatus : uint8_t {
  complete,
  needMore,  // no blank line yet, and still under the limit
  tooLarge,  // `limit` bytes and no end of the head
  bad,       // not a request head Beast accepts
};
struct HeadParse {
  HeadStatus status = HeadStatus::needMore;
  std::optional<RequestHead> head;  // when complete
};
// Reads the head at the front of `bytes` (the body, if any, is not read).
// `limit` bounds the head with its blank line.
HeadParse http_parse_request_head(std::string_view bytes, size_t limit);

// What the engine's accept loop takes from a request head (its bytes
// through the blank line) before it knows what the connection is: the path
// (the target up to its first "?", undecoded) and whether it asks for a
// WebSocket upgrade (a field line whose name before the first ":" is
// exactly "upgrade" in any case, its value "websocket" in any case with
// blanks around it). Only the request line's space is required: a missing
// version, a line without ":" or a name written with a blank before the
// colon does not make it no head. None when the request line has no space.
struct RequestRoute {
  std::string path;
  bool upgrade = false;
};
std::optional<RequestRoute> http_head_route(std::string_view head);

// The request line of a head's bytes as both readers above take it: the
// method before its first space, the target up to the next space or the
// line's end (the version is not looked at); none without a space.
struct RequestLine {
  std::string_view method, target;
};
std::optional<RequestLine> http_request_line(std::string_view head);
// Each line of a head's bytes after its request line, split at CR LF.
template <class F>
void http_field_lines(std::string_view head, F&& f) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    at += 2;
    const size_t end = head.find("\r\n", at);
    if (!f(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at))) return;
    at = end;
  }
}

// The body of a request whose head http_parse_request_head read, by Beast's
// parser (a declared length or chunks) under `limit` bytes. It is given the
// head's own bytes first, then the bytes after them as they come.
class RequestBodyReader {
 public:
  enum class Status : uint8_t { needMore, done, tooLarge, bad };
  RequestBodyReader(std::string_view head_bytes, uint64_t limit);
  ~RequestBodyReader();
  RequestBodyReader(const RequestBodyReader&) = delete;
  RequestBodyReader& operator=(const RequestBodyReader&) = delete;
  // Takes what it can of `bytes` (the rest must come again, with more
  // after it) and says how many bytes it took.
  size_t put(std::string_view bytes);
  Status status() const { return status_; }
  // The body, once done.
  std::string take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Status status_ = Status::needMore;
};

// One whole answer. Fields are written in this order: Content-Type (when
// there is one), Content-Length, "Connection: close" (when `close`), then
// `fields`, then the body.
struct HttpAnswer {
  HttpAnswer(unsigned status_ = 200, std::string body_ = {},
             std::optional<std::string> content_type_ = std::string("application/json"), bool close_ = true,
             std::vector<std::pair<std::string, std::string>> fields_ = {})
      : status(status_),
        body(std::move(body_)),
        content_type(std::move(content_type_)),
        close(close_),
        fields(std::move(fields_)) {}
  unsigned status;
  std::string body;
  std::optional<std::string> content_type;
  bool close;
  std::vector<std::pair<std::string, std::string>> fields;
};
std::string http_answer_text(const HttpAnswer& a);

// The bearer check of every route that asks for a token: "Bearer " or
// "bearer ", then the token (blanks and tabs around it allowed), compared
// in constant time over all its bytes; a value with a byte that is neither
// a tab nor printable ASCII is refused.
bool bearer_ok(std::string_view authorization, std::string_view token);
// The same on a head: exactly one Authorization field, and it passes.
bool bearer_ok(const RequestHead& head, std::string_view token);

}  // namespace quorrin::net
