// The parsed head behind net::RequestHead, for base/net's own files.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <optional>

#include "base/net/http.h"

namespace quorrin::net {

struct RequestHead::Impl {
  boost::beast::http::request<boost::beast::http::empty_body> req;
  size_t byte_len = 0;
  std::string path;
  bool upgrade = false;
  std::optional<uint64_t> content_length;
  bool body_follows = false;
};

}  // namespace quorrin::net
