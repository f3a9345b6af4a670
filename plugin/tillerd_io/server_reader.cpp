#include "plugin/tillerd_io/server_reader.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/read.h"

namespace quorrin::tillerd_io {

namespace {

namespace server = protocol::server;

// A count of the platform's size type: read like a u64, named "usize" in
// errors. Only the app's reading tells it apart from a u64, so the two
// records that hold one are read through mirrors of their own.
struct Usize {
  uint64_t value = 0;
};

template <class C>
json::Result json_read(const C& c, Usize& out) {
  return json::detail::read_unsigned(c, out.value, "usize");
}

struct UnparsedLineRead {
  Usize len;
  server::UnparsedLine take() { return {len.value}; }
};

struct HydratedRead {
  std::optional<std::string> session_id;
  protocol::HydratedRecords records;
  Usize skipped;
  uint64_t elided = 0;
  uint64_t window_start = 0;
  std::optional<std::string> corr;
  server::Hydrated take() {
    return {std::move(session_id), std::move(records), skipped.value, elided, window_start, std::move(corr)};
  }
};

constexpr auto json_record(std::type_identity<UnparsedLineRead>) {
  return json::record<UnparsedLineRead>("struct variant ServerMsg::UnparsedLine",
                                        json::field("len", &UnparsedLineRead::len));
}

constexpr auto json_record(std::type_identity<HydratedRead>) {
  using namespace json;
  using T = HydratedRead;
  return record<T>("struct variant ServerMsg::Hydrated", field("sessionId", &T::session_id, defaulted),
                   field("records", &T::records), field("skipped", &T::skipped), field("elided", &T::elided, defaulted),
                   field("windowStart", &T::window_start, defaulted), field("corr", &T::corr, defaulted));
}

// ServerMsg with the two mirrors in place of their kinds.
template <class M>
struct Mirrored;
template <class... A>
struct Mirrored<std::variant<A...>> {
  template <class T>
  using swap = std::conditional_t<std::is_same_v<T, server::UnparsedLine>, UnparsedLineRead,
                                  std::conditional_t<std::is_same_v<T, server::Hydrated>, HydratedRead, T>>;
  using type = std::variant<swap<A>...>;
};
using ReadMsg = Mirrored<ServerMsg>::type;

constexpr auto json_union(std::type_identity<ReadMsg>) {
  return json::tagged_union<ReadMsg>("internally tagged enum ServerMsg", "type", protocol::kServerMsgWords);
}

template <class A>
ServerMsg to_server(A&& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, UnparsedLineRead> || std::is_same_v<std::decay_t<A>, HydratedRead>) {
    return a.take();
  } else {
    return ServerMsg(std::forward<A>(a));
  }
}

// The "msg" member of an envelope.
struct MsgSlot {
  ServerMsg msg;
};

template <class C>
json::Result json_read(const C& c, MsgSlot& out) {
  auto m = codec_server_msg_from_json(c);
  if (!m) return std::unexpected(std::move(m.error()));
  out.msg = std::move(*m);
  return {};
}

struct EnvelopeRead {
  uint32_t v = 0;
  std::optional<std::string> agent_id;
  MsgSlot msg;
};

constexpr auto json_record(std::type_identity<EnvelopeRead>) {
  using namespace json;
  return record<EnvelopeRead>("struct Envelope", field("v", &EnvelopeRead::v),
                              field("agentId", &EnvelopeRead::agent_id, defaulted), field("msg", &EnvelopeRead::msg));
}

// The position just past the envelope: where the reader stood when it
// finished, before the blanks after it.
json::Pos end_of_envelope(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  return json::position_of(text.substr(0, n), n);
}

}  // namespace

std::expected<ServerMsg, json::Error> codec_server_msg_from_json(const json::TapeCursor& c) {
  ReadMsg m;
  if (auto r = json::read_into(c, m); !r) return std::unexpected(std::move(r.error()));
  return std::visit([](auto&& a) { return to_server(std::move(a)); }, std::move(m));
}

const json::ParseOptions& server_envelope_parse_options() {
  static const json::TagWatch watch{"msg", "type", [](const json::Tape& t, size_t i) -> std::optional<json::Error> {
                                      auto k = json::union_tag_index<ReadMsg>(json::TapeCursor(t, i));
                                      if (!k) return std::move(k.error());
                                      return std::nullopt;
                                    }};
  // Envelope members other than these are passed over with their syntax
  // checked but not kept and not held to the nesting limit, as the fast
  // path and the engine's own envelope reader pass over them.
  static constexpr std::string_view keys[] = {"v", "agentId", "msg"};
  static const json::ParseOptions opts{.root_keys = keys, .tag = &watch};
  return opts;
}

std::expected<Envelope, json::Error> codec_read_envelope(std::string_view text) {
  // Frames come one after another on each connection's thread: keep the
  // tape's buffers between them, but not a huge one.
  thread_local json::Tape tape;
  struct Trim {
    ~Trim() {
      if (tape.chars.capacity() > (1u << 20) || tape.toks.capacity() > (1u << 17)) tape = json::Tape{};
    }
  } trim;
  if (auto parsed = json::parse_tape_into(tape, text, server_envelope_parse_options()); !parsed)
    return std::unexpected(std::move(parsed.error()));
  auto env = json::read_as<EnvelopeRead>(json::TapeCursor(tape, 0));
  if (!env) return std::unexpected(std::move(env.error().at(end_of_envelope(text))));
  return Envelope{env->v, std::move(env->agent_id), std::move(env->msg.msg)};
}

}  // namespace quorrin::tillerd_io
