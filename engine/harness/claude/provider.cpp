// The Claude Code provider: the stream-json adapter, resumes checked
// against the transcript store, and hydrates read from the transcripts the
// CLI writes (engine/harness/claude/history).
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "engine/harness/claude/adapter.h"
#include "engine/harness/claude/history/hydrate.h"
#include "engine/harness/claude/history/index.h"
#include "engine/harness/claude/history/reopen.h"
#include "engine/harness/claude/provider_text.h"
#include "engine/harness/provider.h"
#include "engine/runtime/runtime.h"

namespace quorrin::claude {

namespace {

namespace asio = boost::asio;
namespace srv = protocol::server;
using harness::Hydration;

struct TranscriptReadFailure {
  std::string kind;  // "noHome" or an I/O kind name
};

std::expected<history::HydrateWindow, TranscriptReadFailure> transcript_window_read(const harness::HydrateAsk& in) {
  const char* home = std::getenv("HOME");
  if (!home || !text::utf8_valid(home)) return std::unexpected(TranscriptReadFailure{"noHome"});
  std::optional<std::filesystem::path> file;
  if (in.session_id) file = history::claude_transcript_find(home, in.cwd, *in.session_id);
  else if (!in.attributed_only) file = history::find_latest_attributable(home, in.cwd);
  if (!file) return history::HydrateWindow{};
  auto w = history::hydrate_read_window(*file, history::kHydrateBudget, in.before_byte);
  if (!w) return std::unexpected(TranscriptReadFailure{std::string(fs::io_kind_name(fs::io_kind_of(w.error())))});
  return std::move(*w);
}

Hydration transcript_unreadable() {
  return Hydration{protocol::error_msg("hydrateFailed", "could not read transcript"), Hydration::Send::plain, {}};
}

// The engine-wide index of the CLI's transcripts, on its own thread.
class TranscriptIndex final : public harness::SessionIndex {
 public:
  explicit TranscriptIndex(std::shared_ptr<history::HistoryIndexer> ix) : ix_(std::move(ix)) {}
  Found search(std::string_view query, const std::vector<std::string>& cwd_prefixes, uint32_t limit) override {
    history::SearchResult r = history::history_search(*ix_, query, cwd_prefixes, limit);
    return Found{std::move(r.sessions), r.progress};
  }
  void refresh() override { history::request_pass(*ix_); }
  Reopened prepare_reopen(std::string_view session_id, std::string_view target_cwd) override {
    history::ReopenOutcome out = history::history_prepare_reopen(*ix_, session_id, target_cwd);
    return Reopened{std::move(out.branch), std::move(out.error)};
  }

 private:
  std::shared_ptr<history::HistoryIndexer> ix_;
};

class ClaudeProvider final : public harness::Provider {
 public:
  child::WireKind kind() const override { return child::WireKind::claudeStreamJson; }
  std::shared_ptr<child::Harness> make(const child::HarnessSetup& setup) const override {
    return claude_harness_make(setup);
  }
  // The CLI refuses to start on a --resume of a session it cannot find.
  std::optional<bool> session_exists(const child::EnvMap& env, const std::string& cwd,
                                     const std::string& id) const override {
    return history::claude_transcript_exists(env, cwd, id);
  }
  asio::awaitable<Hydration> hydrate(harness::HydrateAsk in) const override {
    auto job = [in]() { return transcript_window_read(in); };
    auto r = co_await runtime::run_blocking(*in.pool, std::move(job));
    if (!r) {
      log::warn("tillerd.hydrate_failed").kv("agent", in.agent_id).kv("reason", "joinFailed").kv("panic", true);
      co_return transcript_unreadable();
    }
    if (!*r) {
      log::warn("tillerd.hydrate_failed").kv("agent", in.agent_id).kv("reason", r->error().kind);
      co_return transcript_unreadable();
    }
    history::HydrateWindow w = std::move(**r);
    srv::Hydrated h;
    h.session_id = in.session_id;
    const size_t n_records = w.records.size();
    h.records.items = std::move(w.records);
    h.skipped = w.skipped;
    h.elided = w.elided;
    h.window_start = w.window_start;
    auto sent = [agent = in.agent_id, before = in.before_byte, n_records, w = std::move(w)](
                    const harness::HydrateSent& out) {
      std::string event = "hydrate agent=" + log::word(agent) + " records=" + std::to_string(n_records) +
                          " skipped=" + std::to_string(w.skipped) + " elided=" + std::to_string(w.elided) +
                          " window_start=" + std::to_string(w.window_start) +
                          " before=" + (before ? std::to_string(*before) : std::string("-")) +
                          " read_ms=" + hydrate_ms_text(w.read_time) + " prefix_ms=" + hydrate_ms_text(w.prefix_time) +
                          " parse_ms=" + hydrate_ms_text(w.parse_time) + " encode_ms=" + hydrate_ms_text(out.encode) +
                          " write_ms=" + (out.write ? hydrate_ms_text(*out.write) : std::string("-")) +
                          " bytes=" + std::to_string(out.bytes) + " corr=" + out.corr;
      log::info("tillerd." + event);
      if (w.elided > 0) {
        log::info("tillerd.hydrate_capped")
            .kv("agent", agent)
            .kv("elided", w.elided)
            .kv("records", n_records)
            .kv("budget_bytes", history::kHydrateBudget);
      }
    };
    co_return Hydration{std::move(h), Hydration::Send::flushed, std::move(sent)};
  }
  std::shared_ptr<harness::SessionIndex> session_index_open(const std::filesystem::path& folder) const override {
    const char* home = std::getenv("HOME");
    if (!home) return nullptr;
    history::IndexerConfig config;
    config.root = history::claude_projects_folder(home);
    auto store = std::make_unique<history::FolderIndexStore>(folder);
    auto ix = history::indexer_open(std::move(store), folder / "tmp", std::move(config));
    history::indexer_thread_start(ix);
    history::request_pass(*ix);
    return std::make_shared<TranscriptIndex>(std::move(ix));
  }
};

}  // namespace

std::string hydrate_ms_text(std::chrono::nanoseconds d) {
  double ms = static_cast<double>(d.count()) / 1e6;
  double r = std::round(ms * 100.0) / 100.0;  // std::round rounds half away from zero
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, r);
    if (std::strtod(buf, nullptr) == r) break;
  }
  return buf;
}

QUORRIN_HARNESS_PROVIDER(ClaudeProvider);

}  // namespace quorrin::claude
