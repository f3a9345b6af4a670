// Reading client frames and writing server messages, against
// boost::json::parse and boost::json::serialize on the same bytes and values.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/write.h"
#include "engine/protocol/client_msg.h"
#include "engine/protocol/server_msg.h"

namespace {

using namespace quorrin;

// A space at every 61st place, from index 0, breaks the text into words of 60 letters. Nothing in
// it needs escaping, so it can be pasted straight into the JSON.
std::string user_message_frame() {
  std::string text(4096, 'x');
  for (size_t i = 0; i < text.size(); i += 61) text[i] = ' ';
  return R"({"v":2,"agentId":"agent-1","msg":{"type":"userMessage","content":[{"type":"text","text":")" + text +
         R"("}],"messageId":"m-1"}})";
}

// The comma goes before each operation but the first, since JSON allows none after the last.
std::string store_apply_frame() {
  std::string ops;
  for (int i = 0; i < 50; ++i) {
    if (i) ops += ',';
    ops += R"({"op":"threadPatch","id":"thread-)" + std::to_string(i) +
           R"(","field":"title","value":{"value":"A thread title )" + std::to_string(i) +
           R"(","hlc":"0000001700000-0001-abcdef12"}})";
  }
  return R"({"v":2,"msg":{"type":"storeApply","requestId":"req-1","expectRevision":41,"ops":[)" + ops + "]}}";
}

// The frames are built once, on the first call, which comes before the timed loop. The index is
// not checked and must be 0 to 2, as the registered ranges give.
const std::string& frame(int which) {
  static const std::string frames[] = {R"({"v":2,"msg":{"type":"ping"}})", user_message_frame(), store_apply_frame()};
  return frames[which];
}

// The envelope is destroyed inside the loop, so freeing it is timed too, as it is for the Boost
// tree below.
void BM_ReadOurs(benchmark::State& st) {
  const std::string& f = frame(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto env = protocol::protocol_read_envelope(f);
    benchmark::DoNotOptimize(env);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.size()));
}

void BM_ReadBoost(benchmark::State& st) {
  const std::string& f = frame(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto v = boost::json::parse(f);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.size()));
}

// Adds items until the content array alone reaches the size; the wrapper comes on top. An item
// takes 135 bytes plus a comma, so 1024 stops at 8 items and 1089 bytes. Serializing again each
// round is slow but happens only in setup.
protocol::ServerMsg event_of(size_t bytes) {
  boost::json::array content;
  std::string piece(100, 'y');
  while (boost::json::serialize(content).size() < bytes) {
    content.push_back(boost::json::object{{"type", "text"}, {"text", piece}, {"n", 12345}});
  }
  boost::json::value payload = boost::json::object{
      {"type", "assistant"}, {"message", boost::json::object{{"role", "assistant"}, {"content", content}}}};
  return protocol::server::Event{protocol::make_payload(std::move(payload))};
}

protocol::ServerMsg hydrated_batch() {
  std::vector<boost::json::value> records;
  size_t total = 0;
  std::string text(900, 'z');
  // The margin leaves room for the last record and the wrapper. A record counts 987 bytes with its
  // separator, so the total ends over 3,000 bytes short of 16 MiB.
  while (total < 16u * 1024 * 1024 - 4096) {
    boost::json::value r = boost::json::object{
        {"type", "user"}, {"uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"message", {{"content", text}}}};
    // Must come before the move below, which empties r.
    total += boost::json::serialize(r).size() + 1;
    records.push_back(std::move(r));
  }
  return protocol::server::Hydrated{"s", {std::move(records)}, 0, 0, 0, "c"};
}

const protocol::ServerMsg& message(int which) {
  static const protocol::ServerMsg msgs[] = {event_of(1024), event_of(64 * 1024), hydrated_batch()};
  return msgs[which];
}

// Made from the same messages, ahead of the timed loop, so the Boost run pays only for writing
// text, not for building the tree.
const boost::json::value& message_value(int which) {
  static const boost::json::value values[] = {json::to_value(message(0)), json::to_value(message(1)),
                                              json::to_value(message(2))};
  return values[which];
}

void BM_WriteOurs(benchmark::State& st) {
  const auto& m = message(static_cast<int>(st.range(0)));
  size_t n = 0;
  for (auto _ : st) {
    std::string out = protocol::protocol_encode_envelope("agent-1", m);
    // The size is known only after encoding. Every round encodes the same message, so the last
    // size stands for all of them.
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

// Sets no byte count, so compare this one by time per iteration.
void BM_WriteOursDirect(benchmark::State& st) {
  const auto& m = message(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto out = protocol::protocol_write_envelope("agent-1", m, protocol::kHydrateFrameLimit);
    benchmark::DoNotOptimize(out);
  }
}

void BM_WriteBoost(benchmark::State& st) {
  const auto& v = message_value(static_cast<int>(st.range(0)));
  size_t n = 0;
  for (auto _ : st) {
    std::string out = boost::json::serialize(v);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

}  // namespace

// 0: ping, 1: userMessage with 4 KiB content, 2: storeApply with 50 operations
BENCHMARK(BM_ReadOurs)->DenseRange(0, 2);
// DenseRange includes both ends, giving arguments 0, 1 and 2, which are the indexes that frame()
// and message() accept.
BENCHMARK(BM_ReadBoost)->DenseRange(0, 2);
// 0: 1 KiB event, 1: 64 KiB event, 2: 16 MiB hydrated batch
BENCHMARK(BM_WriteOurs)->DenseRange(0, 2);
BENCHMARK(BM_WriteOursDirect)->DenseRange(0, 2);
BENCHMARK(BM_WriteBoost)->DenseRange(0, 2);
BENCHMARK_MAIN();
