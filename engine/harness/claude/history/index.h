// The history index: one entry per Claude Code transcript under the projects
// root, kept in memory by the indexer and saved whole as "index.json" in the
// engine's cache folder. Passes (one thread, "tillerd-history") bring the
// entries up to date from the transcripts' stamps, reading only what was
// appended; searches read the entries under a shared lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "engine/harness/claude/history/file_entry.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::history {

namespace stdfs = std::filesystem;

using Entries = std::map<std::string, FileEntry>;

inline constexpr uint64_t kDefaultSizeCap = 256ull * 1024 * 1024;
inline constexpr uint64_t kDefaultReadRate = 32ull * 1024 * 1024;

struct IndexerConfig {
  stdfs::path root;  // the projects folder
  uint64_t size_cap = kDefaultSizeCap;
  std::function<void()> pass_hook;  // called before each transcript of a pass
  uint64_t read_rate = kDefaultReadRate;  // bytes per second; 0: unpaced
  // How long a pass goes between checkpoint saves.
  std::chrono::milliseconds checkpoint_every{30000};
};

// Where index.json lives.
class HistoryIndexStore {
 public:
  virtual ~HistoryIndexStore() = default;
  virtual std::expected<std::string, std::error_code> load() = 0;
  virtual std::expected<void, std::error_code> save(std::string_view bytes) = 0;
  virtual bool exists() = 0;
};

// index.json in a folder. The file holds prompts: it and its temporary file
// are created 0600.
class FolderIndexStore : public HistoryIndexStore {
 public:
  explicit FolderIndexStore(stdfs::path folder) : folder_(std::move(folder)) {}
  std::expected<std::string, std::error_code> load() override;
  std::expected<void, std::error_code> save(std::string_view bytes) override;
  bool exists() override;
  stdfs::path file() const { return folder_ / "index.json"; }

 private:
  stdfs::path folder_;
};

struct PassSummary {
  std::string outcome = "ok";  // "ok" or "ioError"
  uint64_t bytes = 0;
  uint64_t duration_ms = 0;
  uint32_t files = 0;
  uint32_t sessions = 0;
  uint32_t skipped = 0;
};

struct WakeSignal {
  std::mutex mu;
  bool pending = false;
  std::condition_variable cv;
};

struct HistoryIndexer {
  stdfs::path tmp_folder;
  std::unique_ptr<HistoryIndexStore> store;
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();

  std::mutex config_mu;
  IndexerConfig config;

  mutable std::shared_mutex entries_mu;
  Entries entries;

  std::mutex last_mu;
  std::optional<PassSummary> last_pass;
  uint64_t pass_count = 0;

  std::mutex pass_mu;

  std::mutex progress_mu;
  protocol::HistoryProgress progress{0, 0, true};

  bool saved = false;  // written only under the pass lock

  IndexerConfig config_copy() {
    std::lock_guard l(config_mu);
    return config;
  }
  stdfs::path root() {
    std::lock_guard l(config_mu);
    return config.root;
  }
  protocol::HistoryProgress progress_copy() {
    std::lock_guard l(progress_mu);
    return progress;
  }
};

std::shared_ptr<HistoryIndexer> indexer_open(std::unique_ptr<HistoryIndexStore> store, stdfs::path tmp_folder,
                                             IndexerConfig config);
std::expected<void, std::error_code> index_save(HistoryIndexer& ix, uint64_t size_cap);
// The index file's version: 2 reads a message given as blocks as a prompt,
// so an index of version 1 lacks the prompts of such transcripts and is
// made again.
inline constexpr int64_t kIndexVersion = 2;
std::string index_file_encode(const Entries& entries);
// The entries of an index file, or none when the file is unusable or of
// another version.
std::optional<Entries> index_file_decode(std::string_view text);

PassSummary index_pass(HistoryIndexer& ix);
void indexer_thread_main(std::shared_ptr<WakeSignal> wake, std::weak_ptr<HistoryIndexer> ix);
// Starts the detached "tillerd-history" thread.
void indexer_thread_start(const std::shared_ptr<HistoryIndexer>& ix);
void request_pass(HistoryIndexer& ix);

// A transcript file name: a UUID (either case) and ".jsonl", 42 bytes.
bool transcript_file_name(std::string_view name);

struct SearchResult {
  std::vector<protocol::HistorySession> sessions;
  protocol::HistoryProgress progress;
};
SearchResult history_search(HistoryIndexer& ix, std::string_view query, const std::vector<std::string>& cwd_prefixes,
                            uint32_t limit);
bool ascii_ci_match_at(std::string_view text, size_t pos, std::string_view term);
std::string prompt_excerpt(std::string_view text, size_t pos);

}  // namespace quorrin::history
