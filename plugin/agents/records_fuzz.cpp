// Feeds arbitrary bytes to the plugin's record readers, the status report
// classification and the task scans. A quota window that reads must write
// back and read again to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/write.h"
#include "plugin/engine_link/busy.h"
#include "plugin/agents/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin;
  using namespace quorrin::agents;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quota_cache_record_read(text);
  (void)snapshot_doc_read(text);
  (void)json::from_text<ThreadRequest>(text);
  (void)json::from_text<ModStatus>(text);
  (void)json::from_text<DeclarationBody>(text);
  (void)json::from_text<MatrixFeature>(text);
  if (auto w = json::from_text<QuotaWindow>(text)) {
    std::string again = json::to_text(*w);
    auto back = json::from_text<QuotaWindow>(again);
    if (!back || json::to_text(*back) != again) std::abort();
  }
  auto v = json::parse_value(text);
  if (!v) return 0;
  (void)cleanup_markers_load(&*v);
  (void)json::from_value<std::vector<McpTabJson>>(*v);
  (void)engine_link::engine_busy_agents(*v);
  if (v->is_array()) {
    (void)engine_link::background_task_ids(v->get_array());
    (void)engine_link::background_bash_task_ids(v->get_array());
    (void)engine_link::task_watch_scan(v->get_array());
  }
  return 0;
}
