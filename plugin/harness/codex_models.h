// The models a Codex installation offers, asked of `codex app-server` (on
// this PC as a child of the app, on a host as a bash co-process) and turned
// into the rows the UI lists: a family of "gpt-<version>-<word>" models is
// one row named by the word, carrying its newest member. The rows are kept
// per (host, Codex version) for the life of the process, so each
// installation is asked once per version.
//
// `codex_models`: the three JSON-RPC lines to `codex app-server` (a child
// here, read by `pipe_lines_forward` on a detached thread so a grandchild
// holding the pipe cannot hold the caller; at most 64 MiB kept, SIGPIPE held
// back while writing), or a bash co-process on a host through
// `transport_run_script`; rows grouped by family; the per-process cache keyed
// by (host, version), its lock never held across a fetch;
// `codex_catalogue_source()` fills the document layer's
// `CodexCatalogueSource`, and `codex_models_local_provider` (what
// `gui_set_model` hands `harness_model_lookup`) answers through the document
// layer's `codex_models_local` over it, so this PC's list has one road.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/fields.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/codex_models_local.h"

namespace quorrin::harness {

struct HarnessModelRow {
  std::string value;
  std::string label;
  std::optional<std::string> sublabel;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool operator==(const HarnessModelRow&) const = default;
};
constexpr auto json_record(std::type_identity<HarnessModelRow>) {
  using namespace json;
  using R = HarnessModelRow;
  return record<R>("harness model row", field("value", &R::value), field("label", &R::label),
                   field("sublabel", &R::sublabel, optional, null_absent), field("efforts", &R::efforts),
                   field("defaultEffort", &R::default_effort, optional, null_absent));
}
// {"value","label","sublabel","efforts","defaultEffort"}, null for an absent optional.
boost::json::value harness_model_row_to_json(const HarnessModelRow& row);

enum class CodexModelsFailure : uint8_t { notInstalled, unreachable, spawnFailed, timeout, protocol, rpc };
std::string_view codex_models_failure_word(CodexModelsFailure f);

struct CodexModelEntry {
  std::string model;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool hidden = false;
};

std::string codex_models_initialize_request();
std::string codex_models_list_request();
inline constexpr std::string_view kCodexModelsInitialized = R"({"method":"initialized"})";

struct CodexExchangeOptions {
  std::string program = "codex";
  std::chrono::milliseconds deadline{20000};
  // What the exchange keeps of the child's output before the reply; past
  // it the exchange gives up as a protocol failure, as a host run does past
  // the transport's cap, so a child that floods its output cannot fill the
  // app's memory in the 20 seconds it is given.
  size_t output_cap = 64ull << 20;
};

std::expected<std::vector<std::string>, CodexModelsFailure> codex_models_exchange_local(
    const CodexExchangeOptions& opts = {});
std::optional<CodexModelEntry> codex_model_entry_read(const boost::json::value& element);
std::expected<std::vector<CodexModelEntry>, CodexModelsFailure> codex_models_reply_entries(
    const std::vector<std::string>& lines);
std::vector<HarnessModelRow> codex_models_build_rows(const std::vector<CodexModelEntry>& entries);

std::optional<std::vector<HarnessModelRow>> codex_models_fetch_local(const CodexExchangeOptions& opts = {});
// The one-line bash script of a host exchange.
std::string codex_models_host_script();
std::optional<std::vector<HarnessModelRow>> codex_models_probe_script(const transport::HostTransport& target);

// "codex --version" here: its version word, or notInstalled / spawnFailed.
std::expected<std::string, CodexModelsFailure> codex_version_local(const std::string& program = "codex");
// The last word when it is three dot-separated runs of digits, else "unparsed".
std::string codex_version_word(std::string_view output);

struct CodexModelCache {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::vector<HarnessModelRow>> rows;  // (host key, version)
};
CodexModelCache& codex_model_cache();

using CodexModelsFetch = std::function<std::optional<std::vector<HarnessModelRow>>()>;
struct CachedModels {
  std::vector<HarnessModelRow> rows;
  bool cached = false;
};
// The lock is held only to look up and to store, never across the fetch; a
// fetch that gives nothing stores nothing.
std::optional<CachedModels> codex_models_cached(const std::string& host_key, const std::string& version,
                                                const CodexModelsFetch& fetch,
                                                CodexModelCache& cache = codex_model_cache());

class ModelListProvider {
 public:
  virtual ~ModelListProvider() = default;
  virtual std::optional<std::vector<HarnessModelRow>> models(const std::optional<std::string>& host_id) const = 0;
};
// This PC's Codex through the cache; nothing for a host.
const ModelListProvider& codex_models_local_provider();

// The concrete Codex model for a stored model id: a family row's chosen
// member, a standalone row's own id; none when the list or the row is missing.
std::optional<std::string> harness_model_lookup(const ModelListProvider& provider,
                                                const std::optional<std::string>& host_id, std::string_view model_id);
std::string harness_models_failed_line(std::string_view harness_id, std::string_view host_key);

// The document layer's view of this PC's Codex models: the local version,
// and the cached rows keyed by value.
vuvudazid::CodexCatalogueSource codex_catalogue_source();

}  // namespace quorrin::harness
