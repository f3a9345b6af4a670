/*
 * Reads HTTP/1.1 request heads and bodies, writes whole answers and checks bearer tokens. A head
 * goes either through Beast's parser, which yields a RequestHead, or through http_head_route, a
 * lighter scan that yields just the path and the upgrade flag. For a body, RequestBodyReader
 * parses the head's bytes again in a parser of its own, because the message it fills has to know
 * the declared length or chunking, and then takes body bytes through put until its status leaves
 * needMore. The views that RequestHead returns point into its shared Impl and last only while some
 * copy of the head holds it.
 */
#include "base/net/http.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/crypto/crypto.h"
#include "base/net/head_impl.h"
#include "base/text/ascii.h"

namespace quorrin::net {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Gives a view of the same bytes, not a copy, so the Beast object behind it must outlive the
// result.
std::string_view sv_of(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::string_view http_reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";  // the current name of "Payload Too Large"
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: break;
  }
  // Beast answers an unknown code with a placeholder in angle brackets, which must not reach the
  // status line.
  auto known = http::obsolete_reason(static_cast<http::status>(status));
  if (known.empty() || known.starts_with("<")) return "OK";
  return sv_of(known);
}

// ---- Request heads

RequestHead::RequestHead() : impl_(std::make_shared<Impl>()) {}
RequestHead::RequestHead(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

std::string_view RequestHead::method() const { return sv_of(impl_->req.method_string()); }
std::string_view RequestHead::target() const { return sv_of(impl_->req.target()); }
std::string_view RequestHead::path() const { return impl_->path; }
unsigned RequestHead::version() const { return impl_->req.version(); }
bool RequestHead::upgrade() const { return impl_->upgrade; }
size_t RequestHead::byte_len() const { return impl_->byte_len; }
bool RequestHead::keep_alive() const { return impl_->req.keep_alive(); }
std::optional<uint64_t> RequestHead::content_length() const { return impl_->content_length; }
bool RequestHead::body_follows() const { return impl_->body_follows; }

std::optional<std::string_view> RequestHead::field(std::string_view name) const {
  auto it = impl_->req.find(beast::string_view(name.data(), name.size()));
  if (it == impl_->req.end()) return std::nullopt;
  return sv_of(it->value());
}

size_t RequestHead::field_count(std::string_view name) const {
  return impl_->req.count(beast::string_view(name.data(), name.size()));
}

std::vector<std::pair<std::string_view, std::string_view>> RequestHead::fields() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& f : impl_->req) out.emplace_back(sv_of(f.name_string()), sv_of(f.value()));
  return out;
}

HeadParse http_parse_request_head(std::string_view bytes, size_t limit) {
  http::request_parser<http::empty_body> parser;
  // Beast takes a 32-bit limit; without the clamp a larger size would wrap to a small one.
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
  // Only the head is read here; what the body declares is the route's to judge.
  parser.body_limit(boost::none);
  // With eager off the parser stops after the blank line, so the count it returns is the length of
  // the head alone, even when body bytes are already in the buffer.
  parser.eager(false);
  // Beast applies its header limit to the request line and to the fields
  // apart, so a head could pass it by the length of its first line: the
  // parser is given no more than the limit.
  bytes = bytes.substr(0, limit);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  // The input was cut to the limit above, so a full-length input without an end can never become a
  // valid head. With a limit of 8192, 100 unfinished bytes ask for more and 8192 are too large.
  if (ec == http::error::need_more) return {bytes.size() >= limit ? HeadStatus::tooLarge : HeadStatus::needMore, {}};
  if (ec == http::error::header_limit) return {HeadStatus::tooLarge, {}};
  if (ec || !parser.is_header_done()) return {HeadStatus::bad, {}};
  auto impl = std::make_shared<RequestHead::Impl>();
  impl->byte_len = used;
  if (auto n = parser.content_length()) impl->content_length = *n;
  // A request without a body is done as soon as its head is. This and the length are read before
  // release() moves the message out of the parser.
  impl->body_follows = !parser.is_done();
  impl->req = parser.release();
  std::string_view target = sv_of(impl->req.target());
  // The target /a/b?x=1 gives /a/b; without a question mark the whole target is the path.
  impl->path = std::string(target.substr(0, target.find('?')));
  // Upgrade may appear in several fields and one match is enough, but the whole trimmed value must
  // match: a list such as "websocket, h2c" does not.
  for (auto [it, end] = impl->req.equal_range(http::field::upgrade); it != end; ++it) {
    if (text::ascii_iequals(text::trim_ascii(sv_of(it->value())), "websocket")) {
      impl->upgrade = true;
      break;
    }
  }
  return {HeadStatus::complete, RequestHead(std::move(impl))};
}

std::optional<RequestLine> http_request_line(std::string_view head) {
  // "GET /a?b HTTP/1.1" gives GET and /a?b. Both results are views into the caller's bytes, and a
  // missing line end or version simply lets the piece run to the end.
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view target = line.substr(sp + 1);
  return RequestLine{line.substr(0, sp), target.substr(0, target.find(' '))};
}

std::optional<RequestRoute> http_head_route(std::string_view head) {
  auto line = http_request_line(head);
  if (!line) return std::nullopt;
  RequestRoute r{std::string(line->target.substr(0, line->target.find('?'))), false};
  http_field_lines(head, [&](std::string_view piece) {
    // The colon must stand right after the seven letters of the name, so "Upgrade : websocket"
    // does not count. Returning false ends the walk at the first match.
    r.upgrade = piece.find(':') == 7 && text::ascii_iequals(piece.substr(0, 7), "upgrade") &&
                text::ascii_iequals(text::trim_ascii(piece.substr(8)), "websocket");
    return !r.upgrade;
  });
  return r;
}

// ---- Request bodies

struct RequestBodyReader::Impl {
  http::request_parser<http::string_body> parser;
};

RequestBodyReader::RequestBodyReader(std::string_view head_bytes, uint64_t limit) : impl_(std::make_unique<Impl>()) {
  auto& p = impl_->parser;
  // One more than the head's own size, so that this limit cannot refuse a head that was already
  // accepted.
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(head_bytes.size() + 1, UINT32_MAX)));
  p.body_limit(limit);
  p.eager(true);
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(head_bytes.data(), head_bytes.size()), ec);
  // Running out of input after the head is the normal case here: the body is still to come, and
  // status_ stays needMore.
  if (ec == http::error::need_more && p.is_header_done()) ec = {};
  // A declared length past the limit is refused with the head.
  if (ec == http::error::body_limit) status_ = Status::tooLarge;
  else if (ec || used != head_bytes.size() || !p.is_header_done()) status_ = Status::bad;
  else if (p.is_done()) status_ = Status::done;
}

RequestBodyReader::~RequestBodyReader() = default;

size_t RequestBodyReader::put(std::string_view bytes) {
  // Once the body is done or refused nothing more is taken, so bytes after it stay with the
  // caller.
  if (status_ != Status::needMore) return 0;
  auto& p = impl_->parser;
  size_t total = 0;
  // Beast stops at the end of each chunk: go on while it takes bytes.
  while (total < bytes.size()) {
    boost::system::error_code ec;
    size_t used = p.put(boost::asio::buffer(bytes.data() + total, bytes.size() - total), ec);
    // Counted before the error is looked at, because the parser may have used bytes and still want
    // more. The caller must drop exactly this many and offer the rest again.
    total += used;
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) {
      status_ = Status::tooLarge;
      break;
    }
    if (ec) {
      status_ = Status::bad;
      break;
    }
    if (p.is_done()) {
      status_ = Status::done;
      break;
    }
    // Without progress the same bytes would be offered forever.
    if (used == 0) break;
  }
  return total;
}

// Moves the body out of the parser, so it is to be called once, after status() says done.
std::string RequestBodyReader::take() { return std::move(impl_->parser.get().body()); }

// ---- Answers

std::string http_answer_text(const HttpAnswer& a) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(a.status);
  res.reason(beast::string_view(http_reason(a.status).data(), http_reason(a.status).size()));
  if (a.content_type) res.set(http::field::content_type, *a.content_type);
  res.content_length(a.body.size());
  if (a.close) res.set(http::field::connection, "close");
  // insert adds a field where set would replace one, so a name given twice in the list is written
  // twice.
  for (const auto& [k, v] : a.fields) res.insert(k, v);
  res.body() = a.body;
  std::string out;
  out.reserve(128 + a.body.size());
  http::response_serializer<http::string_body> sr(res);
  boost::system::error_code ec;
  do {
    // The serializer hands out the answer in pieces that point into res; consume() tells it they
    // are copied, and without that call it would never reach its end.
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  } while (!ec && !sr.is_done());
  return out;
}

// ---- Bearer tokens

bool bearer_ok(std::string_view value, std::string_view token) {
  // Checks the whole value, scheme included, before any of it is compared.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  if (value.size() < 7) return false;
  std::string_view scheme = value.substr(0, 7);
  if (scheme != "Bearer " && scheme != "bearer ") return false;
  std::string_view rest = value.substr(7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  // An empty token is never matched, and the comparison below always gets two views of equal
  // length.
  if (rest.empty() || rest.size() != token.size()) return false;
  return crypto::constant_time_equal(rest, token);
}

// The first Authorization field decides; a later one is not looked at.
bool bearer_ok(const RequestHead& head, std::string_view token) {
  std::optional<std::string_view> value = head.field("authorization");
  return value && bearer_ok(*value, token);
}

}  // namespace quorrin::net
