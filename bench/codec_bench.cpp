// The app's decoding of engine frames: a 4 MiB transcript batch on the fast
// path (records kept as their own text) and on the general path (records
// parsed into trees), 100,000 small event frames, and records from the
// frame to the page's text on the line decoder against the general reader.
// Rates in MB/s.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json/tape.h"
#include "engine/protocol/server_msg.h"
#include "plugin/tillerd_io/line_decoder.h"
#include "plugin/tillerd_io/server_reader.h"
#include "plugin/tillerd_io/writers.h"

namespace {

using namespace quorrin;

// Transcript records of the usual shapes: a user prompt, an assistant reply
// with text and a tool call, a tool result.
boost::json::value record(size_t i) {
  std::string text = "Line " + std::to_string(i) + " of the conversation: ";
  while (text.size() < 300 + (i * 37) % 900) text += "the quick brown fox jumps over the lazy dog, \"quoted\"\n";
  std::string uuid = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
  switch (i % 3) {
    case 0:
      return {{"type", "user"},
              {"uuid", uuid},
              {"timestamp", "2026-01-02T03:04:05.678Z"},
              {"message", {{"role", "user"}, {"content", text}}}};
    case 1:
      return {{"type", "assistant"},
              {"uuid", uuid},
              {"message",
               {{"role", "assistant"},
                {"model", "opus-4"},
                {"content", boost::json::array{{{"type", "text"}, {"text", text}},
                                               {{"type", "tool_use"},
                                                {"id", "toolu_" + std::to_string(i)},
                                                {"name", "Bash"},
                                                {"input", {{"command", "ls -la /work"}, {"timeout", 120000}}}}}},
                {"usage", {{"input_tokens", 12345}, {"output_tokens", 678}, {"cost", 0.0123}}}}}};
    default:
      return {{"type", "user"},
              {"uuid", uuid},
              {"toolUseResult", {{"stdout", text}, {"stderr", ""}, {"interrupted", false}}},
              {"message",
               {{"role", "user"},
                {"content", boost::json::array{{{"type", "tool_result"}, {"tool_use_id", "toolu_x"}, {"content", text}}}}}}};
  }
}

const std::string& hydrated_frame() {
  static const std::string frame = [] {
    std::vector<boost::json::value> records;
    size_t total = 0;
    for (size_t i = 0; total < 4u * 1024 * 1024; ++i) {
      records.push_back(record(i));
      total += json::to_text(records.back()).size() + 1;
    }
    protocol::ServerMsg m = protocol::server::Hydrated{"session-1", {std::move(records)}, 0, 0, 0, "corr-1"};
    return protocol::protocol_encode_envelope("agent-1", m);
  }();
  return frame;
}

const std::vector<std::string>& event_frames() {
  static const std::vector<std::string> frames = [] {
    std::vector<std::string> out;
    out.reserve(100000);
    for (size_t i = 0; i < 100000; ++i) {
      auto payload = *json::parse_value(
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
          R"("text":"token )" + std::to_string(i) + R"( of the answer "}},"session_id":"s-1","parent_tool_use_id":null})");
      out.push_back(protocol::protocol_encode_envelope(
          "agent-" + std::to_string(i % 8), protocol::server::Event{protocol::make_payload(std::move(payload))}));
    }
    return out;
  }();
  return frames;
}

void rate(benchmark::State& st, size_t bytes_per_iteration) {
  double bytes = double(st.iterations()) * double(bytes_per_iteration);
  st.SetBytesProcessed(int64_t(bytes));
  st.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_HydratedFastPath(benchmark::State& st) {
  const std::string& f = hydrated_frame();
  for (auto _ : st) {
    auto env = tillerd_io::codec_decode_engine_line(f);
    if (!env || !std::holds_alternative<std::vector<std::string>>(
                    std::get<protocol::server::Hydrated>(env->msg).records.items))
      st.SkipWithError("the fast path did not take the batch");
    benchmark::DoNotOptimize(env);
  }
  rate(st, f.size());
}

void BM_HydratedGeneralPath(benchmark::State& st) {
  const std::string& f = hydrated_frame();
  for (auto _ : st) {
    auto env = tillerd_io::codec_read_envelope(f);
    if (!env) st.SkipWithError("the general path refused the batch");
    benchmark::DoNotOptimize(env);
  }
  rate(st, f.size());
}

void BM_SmallEventFrames(benchmark::State& st) {
  const auto& frames = event_frames();
  size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  for (auto _ : st) {
    for (const auto& f : frames) {
      auto env = tillerd_io::codec_decode_engine_line(f);
      benchmark::DoNotOptimize(env);
    }
  }
  rate(st, bytes);
  st.counters["frames/s"] = benchmark::Counter(double(st.iterations()) * double(frames.size()), benchmark::Counter::kIsRate);
}

// One record from the engine to the page's text, as the link does it: the
// frame decoded, then the message written for the page. The line decoder
// (a record's payload keeps its text) against the general reader (the
// payload parsed into a tree and written again), over the same frames:
// the small deltas above, and 1 KiB assistant records.
const std::vector<std::string>& kib_frames() {
  static const std::vector<std::string> frames = [] {
    std::vector<std::string> out;
    out.reserve(20000);
    for (size_t i = 0; i < 20000; ++i) {
      boost::json::value rec = record(1 + 3 * (i % 7));
      out.push_back(protocol::protocol_encode_envelope("agent-1", protocol::server::Event{protocol::make_payload(std::move(rec))}));
    }
    return out;
  }();
  return frames;
}

template <bool kLine>
void to_page(benchmark::State& st, const std::vector<std::string>& frames) {
  size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  std::string out;
  for (auto _ : st) {
    for (const auto& f : frames) {
      auto env = kLine ? tillerd_io::codec_decode_engine_line(f) : tillerd_io::codec_read_envelope(f);
      out.clear();
      if (!env || !tillerd_io::codec_server_msg_to_json(env->msg, out)) st.SkipWithError("a frame did not read");
      benchmark::DoNotOptimize(out);
    }
  }
  rate(st, bytes);
  st.counters["frames/s"] = benchmark::Counter(double(st.iterations()) * double(frames.size()), benchmark::Counter::kIsRate);
}
void BM_DeltaToPageLine(benchmark::State& st) { to_page<true>(st, event_frames()); }
void BM_DeltaToPageGeneral(benchmark::State& st) { to_page<false>(st, event_frames()); }
void BM_KibRecordToPageLine(benchmark::State& st) { to_page<true>(st, kib_frames()); }
void BM_KibRecordToPageGeneral(benchmark::State& st) { to_page<false>(st, kib_frames()); }

}  // namespace

BENCHMARK(BM_DeltaToPageLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaToPageGeneral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KibRecordToPageLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KibRecordToPageGeneral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HydratedFastPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HydratedGeneralPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallEventFrames)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
