// The HTTP side of base/net: request heads through Beast's parser and its
// limit, the answers byte for byte, and the one bearer check.
#include "base/net/http.h"

#include <gtest/gtest.h>

#include "base/net/loopback_host.h"
#include "base/net/ws_upgrade.h"

namespace quorrin::net {
namespace {

// What the engine's accept loop routes: only the request line's space is
// required; the Upgrade name must stand exactly before its colon.
TEST(RequestRoute, Table) {
  struct Case {
    std::string head;
    std::optional<std::pair<std::string, bool>> want;  // none: no head
  } cases[] = {
      {"GET /mcp/a1?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", {{"/mcp/a1", false}}},
      {"GET\r\n\r\n", std::nullopt},
      {"\r\nUpgrade: websocket\r\n\r\n", std::nullopt},
      {"GET /ws HTTP/1.1\r\nUPGRADE:   WebSocket   \r\n\r\n", {{"/ws", true}}},
      {"GET /ws HTTP/1.1\r\nUpgrade : websocket\r\n\r\n", {{"/ws", false}}},
      {"GET /ws HTTP/1.1\r\n Upgrade: websocket\r\n\r\n", {{"/ws", false}}},
      {"GET /ws HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", {{"/ws", false}}},
      {"GET /ws HTTP/1.1\r\nUpgrade: websocket, h2c\r\n\r\n", {{"/ws", false}}},
      {"GET /a%20b?q HTTP/1.1\r\nUpgrade: h2c\r\nUpgrade: websocket\r\n\r\n", {{"/a%20b", true}}},
      // Routed all the same: no version, a line without a colon, a folded
      // field (its continuation is a line of its own), any method.
      {"GET /health\r\n\r\n", {{"/health", false}}},
      {"GET /ws HTTP/1.1\r\nno colon here\r\nUpgrade: websocket\r\n\r\n", {{"/ws", true}}},
      {"GET /ws HTTP/1.1\r\nUpgrade:\r\n websocket\r\n\r\n", {{"/ws", false}}},
      {std::string("G\0T /x?y HTTP/1.1\r\n\r\n", 21), {{"/x", false}}},
      {" /lead HTTP/1.1\r\n\r\n", {{"/lead", false}}},
      {"GET  HTTP/1.1\r\n\r\n", {{"", false}}},
  };
  for (const auto& c : cases) {
    auto r = http_head_route(c.head);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.head;
    if (!r) continue;
    EXPECT_EQ(r->path, c.want->first) << c.head;
    EXPECT_EQ(r->upgrade, c.want->second) << c.head;
  }
}

// Beast's reading of a head, for the servers that read its fields.
TEST(RequestHead, ParseTable) {
  struct Case {
    std::string head;
    std::optional<std::pair<std::string, bool>> want;  // none: not a head
  } cases[] = {
      {"GET /mcp/a1?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", {{"/mcp/a1", false}}},
      {"GET\r\n\r\n", std::nullopt},
      {"GET /ws HTTP/1.1\r\nUPGRADE:   WebSocket   \r\n\r\n", {{"/ws", true}}},
      {"GET /ws HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", {{"/ws", false}}},
      {"GET /a%20b?q HTTP/1.1\r\nUpgrade: h2c\r\nUpgrade: websocket\r\n\r\n", {{"/a%20b", true}}},
      // A folded field is unfolded.
      {"GET /ws HTTP/1.1\r\nUpgrade:\r\n websocket\r\n\r\n", {{"/ws", true}}},
      // What Beast's parser refuses is no head at all: a field without a
      // colon, a blank before the colon, a request line without a version,
      // a NUL in the method.
      {"GET /ws HTTP/1.1\r\nX-Upgrade: websocket\r\nno colon here\r\n\r\n", std::nullopt},
      {"GET /ws HTTP/1.1\r\nUpgrade : websocket\r\n\r\n", std::nullopt},
      {"POST /health\r\n\r\n", std::nullopt},
      {std::string("G\0T / HTTP/1.1\r\n\r\n", 18), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = http_parse_request_head(c.head, 8192);
    ASSERT_EQ(r.status == HeadStatus::complete, c.want.has_value()) << c.head;
    if (!c.want) {
      EXPECT_EQ(r.status, HeadStatus::bad) << c.head;
      continue;
    }
    EXPECT_EQ(r.head->path(), c.want->first) << c.head;
    EXPECT_EQ(r.head->upgrade(), c.want->second) << c.head;
    EXPECT_EQ(r.head->byte_len(), c.head.size()) << c.head;
  }
}

TEST(RequestHead, LimitPiecesAndFields) {
  // Exactly the limit with its blank line is a head; the limit without one is not.
  std::string head = "GET /nope HTTP/1.1\r\nX: ";
  head.append(8192 - head.size() - 4, 'a');
  head.append("\r\n\r\n");
  ASSERT_EQ(head.size(), 8192u);
  std::string with_body = head;
  with_body.append("body");
  EXPECT_EQ(http_parse_request_head(with_body, 8192).status, HeadStatus::complete);
  EXPECT_EQ(http_parse_request_head(std::string(8192, 'b'), 8192).status, HeadStatus::tooLarge);
  EXPECT_EQ(http_parse_request_head(std::string(9000, 'b'), 8192).status, HeadStatus::tooLarge);
  EXPECT_EQ(http_parse_request_head(head.substr(0, 8191), 8192).status, HeadStatus::needMore);
  EXPECT_EQ(http_parse_request_head("", 8192).status, HeadStatus::needMore);
  // The limit bounds the whole head, its first line too (Beast's own limit
  // counts the fields alone).
  std::string over = "GET /a-long-request-target-of-some-length HTTP/1.1\r\nX: ";
  over.append(200 - over.size() - 4, 'a');
  over.append("\r\n\r\n");
  EXPECT_EQ(http_parse_request_head(over, 200).status, HeadStatus::complete);
  EXPECT_EQ(http_parse_request_head(over, 199).status, HeadStatus::tooLarge);

  // Every prefix of a head waits for more; the body is left unread, even
  // one that declares more than any body limit.
  std::string post = "POST /mcp/a1 HTTP/1.1\r\ncontent-LENGTH:  99999999999 \r\nX: 1\r\nx: 2\r\n\r\n{}";
  for (size_t n = 0; n + 2 < post.size(); ++n)
    EXPECT_EQ(http_parse_request_head(post.substr(0, n), 8192).status, HeadStatus::needMore) << n;
  auto r = http_parse_request_head(post, 8192);
  ASSERT_EQ(r.status, HeadStatus::complete);
  const RequestHead& h = *r.head;
  EXPECT_EQ(h.byte_len(), post.size() - 2);
  EXPECT_EQ(h.method(), "POST");
  EXPECT_EQ(h.target(), "/mcp/a1");
  EXPECT_EQ(h.field("Content-Length"), "99999999999");
  EXPECT_EQ(h.field("x"), "1");
  EXPECT_EQ(h.field_count("X"), 2u);
  EXPECT_EQ(h.field("absent"), std::nullopt);
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[2].first, "x");
  EXPECT_FALSE(ws_upgrade_valid(h));

  auto up = http_parse_request_head(
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      8192);
  ASSERT_EQ(up.status, HeadStatus::complete);
  EXPECT_TRUE(ws_upgrade_valid(*up.head));
}

// Every answer, byte for byte: the JSON probes and 404, the refused
// upgrade (no content type, the connection kept for the client to close),
// and an answer with its own fields.
// A body after its head, by declared length or chunks, fed whole or a
// byte at a time: the same body, or the same refusal.
TEST(RequestBody, LengthChunksLimitsAndPieces) {
  struct Case {
    std::string name, fields, rest;
    RequestBodyReader::Status want;
    std::string body;
  } cases[] = {
      {"length", "Content-Length: 5\r\n", "hello", RequestBodyReader::Status::done, "hello"},
      {"length then more", "Content-Length: 2\r\n", "hiGET / HTTP/1.1\r\n", RequestBodyReader::Status::done, "hi"},
      {"chunks", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
       RequestBodyReader::Status::done, "abcde"},
      {"length past limit", "Content-Length: 9\r\n", "123456789", RequestBodyReader::Status::tooLarge, ""},
      {"chunks past limit", "Transfer-Encoding: chunked\r\n", "5\r\n12345\r\n5\r\n12345\r\n0\r\n\r\n",
       RequestBodyReader::Status::tooLarge, ""},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n", RequestBodyReader::Status::bad, ""},
      {"short", "Content-Length: 5\r\n", "hel", RequestBodyReader::Status::needMore, ""},
  };
  for (const auto& c : cases) {
    std::string head = "POST /ipc/x HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n";
    auto parsed = http_parse_request_head(head + c.rest, 1024);
    ASSERT_EQ(parsed.status, HeadStatus::complete) << c.name;
    EXPECT_TRUE(parsed.head->body_follows()) << c.name;
    for (size_t piece : {size_t(1), c.rest.size()}) {
      RequestBodyReader r(head, 8);
      std::string pending;
      for (size_t i = 0; i < c.rest.size() && r.status() == RequestBodyReader::Status::needMore; i += piece) {
        pending += c.rest.substr(i, piece);
        pending.erase(0, r.put(pending));
      }
      EXPECT_EQ(r.status(), c.want) << c.name << " piece " << piece;
      if (c.want == RequestBodyReader::Status::done) {
        EXPECT_EQ(r.take(), c.body) << c.name;
      }
    }
  }
  auto none = http_parse_request_head("GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 1024);
  ASSERT_EQ(none.status, HeadStatus::complete);
  EXPECT_FALSE(none.head->body_follows());
  EXPECT_EQ(none.head->content_length(), 0u);
  EXPECT_TRUE(none.head->keep_alive());
}

TEST(HttpAnswer, BothForms) {
  EXPECT_EQ(http_answer_text({503, R"({"a":1})"}),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "Connection: close\r\n\r\n{\"a\":1}");
  EXPECT_EQ(http_answer_text({404, ""}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http_answer_text({401, "unauthorized", std::nullopt, false}),
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nunauthorized");
  EXPECT_EQ(http_answer_text({405, "{}", "application/json", true, {{"Allow", "POST"}}}),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\nAllow: POST\r\n\r\n{}");
  EXPECT_EQ(http_reason(413), "Content Too Large");
  EXPECT_EQ(http_reason(408), "Request Timeout");
  EXPECT_EQ(http_reason(999), "OK");
}

TEST(BearerToken, Table) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"Bearer tok", true},       {"bearer tok", true},    {"Bearer  \ttok \t", true}, {"BEARER tok", false},
      {"Bearer ", false},         {"Bearer to", false},    {"Bearer toke", false},     {"Basic tok", false},
      {"Bearer t\x01k", false},   {"Bearertok", false},    {"Bearer tok\x7f", false},  {"Bearer t\xc3\xb6k", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_ok(c.value, "tok"), c.ok) << c.value;

  // On a head: one Authorization field, whatever its case; two are refused
  // even when one of them is right.
  auto head = [](std::string fields) {
    return *http_parse_request_head("GET /ws HTTP/1.1\r\n" + fields + "\r\n", 8192).head;
  };
  EXPECT_TRUE(bearer_ok(head("authorization: Bearer tok\r\n"), "tok"));
  EXPECT_FALSE(bearer_ok(head(""), "tok"));
  EXPECT_TRUE(bearer_ok(head("Authorization: Bearer tok\r\nAuthorization: Bearer bad\r\n"), "tok"));
  EXPECT_FALSE(bearer_ok(head("Authorization: Bearer bad\r\nAuthorization: Bearer tok\r\n"), "tok"));
}

// Every spelling of a loopback host a browser connects to there, and the
// IPv4 forms it reads (one to four parts, decimal, octal, hex).
TEST(LoopbackHost, EverySpellingOfThisMachine) {
  struct Case {
    std::string_view host;
    bool loopback;
    std::optional<uint32_t> v4;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1", true, 0x7f000001}, {"127.0.0.1.", true, 0x7f000001}, {"2130706433", true, 0x7f000001},
           {"0x7f.1", true, 0x7f000001}, {"0X7F.0.0.1", true, 0x7f000001}, {"0177.0.0.01", true, 0x7f000001},
           {"127.1", true, 0x7f000001}, {"127.0.1", true, 0x7f000001}, {"0x7F000001", true, 0x7f000001},
           {"0x7f.0x0.0.0x1", true, 0x7f000001}, {"127.255.255.255", true, 0x7fffffff}, {"0", true, 0},
           {"0.0.0.0", true, 0}, {"0x", true, 0}, {"1.2.3.4", false, 0x01020304}, {"128.0.0.1", false, 0x80000001},
           {"2147483648", false, 0x80000000}, {"1.127", false, 0x0100007f}, {"4294967295", false, 0xffffffff},
           {"4294967296", false, std::nullopt}, {"256.0.0.1", false, std::nullopt}, {"127.0.0.256", false, std::nullopt},
           {"127.0.0.1.1", false, std::nullopt}, {"08", false, std::nullopt}, {"0x7g", false, std::nullopt},
           {"127..1", false, std::nullopt}, {"127.example.com", false, std::nullopt}, {"example.com", false, std::nullopt},
           {"localhost", true, std::nullopt}, {"LocalHost.", true, std::nullopt}, {"a.localhost", true, std::nullopt},
           {"[::1]", true, std::nullopt}, {"[::]", true, std::nullopt}, {"[0:0:0:0:0:0:0:1]", true, std::nullopt},
           {"[::ffff:127.0.0.1]", true, std::nullopt}, {"[::FFFF:7F00:1]", true, std::nullopt},
           {"[0:0:0:0:0:ffff:7f01:203]", true, std::nullopt}, {"[::ffff:0.0.0.0]", true, std::nullopt},
           {"[::2]", false, std::nullopt}, {"[::ffff:8.8.8.8]", false, std::nullopt}, {"[fe80::1]", false, std::nullopt},
           {"[not an address]", false, std::nullopt}, {"", false, std::nullopt},
       }) {
    EXPECT_EQ(loopback_host(c.host), c.loopback) << c.host;
    if (c.host.starts_with('[') || !host_ends_in_number(c.host)) continue;
    EXPECT_EQ(host_ipv4(c.host), c.v4) << c.host;
  }
  EXPECT_FALSE(host_ends_in_number("127.example.com"));
  EXPECT_TRUE(host_ends_in_number("example.0x1"));
  EXPECT_TRUE(host_ends_in_number("a.08"));  // a number, though no valid one
  EXPECT_EQ(ipv4_text(0x7f000001), "127.0.0.1");
}

}  // namespace
}  // namespace quorrin::net
