/*
 * Raises Claude's transcript retention on a remote machine and keeps the latest result per host. A
 * run opens the remote settings through the given runner, changes one key in the JSON, then files
 * the result in a process-wide map that the lookup reads. One mutex guards that map, and the
 * remote work happens before it is taken, so a slow host never holds up a lookup.
 */
#include "plugin/harness/history_retention.h"

#include <map>
#include <mutex>
#include <variant>

#include <boost/json.hpp>

#include "base/json/write.h"
#include "kit/log.h"

namespace quorrin::harness {

namespace {

namespace vz = vuvudazid;
using transport::HistoryRetention;

struct RetentionOutcomes {
  std::mutex mu;
  std::map<std::string, HistoryRetention, std::less<>> by_host;
};
RetentionOutcomes& retention_outcomes() {
  static RetentionOutcomes t;
  return t;
}

HistoryRetention retention_failed(const std::string& host_id, std::string_view step) {
  kit::warn("tillerd.history_retention").kv("host", host_id).kv("outcome", "ioError").kv("step", step);
  return HistoryRetention::unknown;
}

// An absent file leaves `doc` empty, so the written file holds just this key. An existing object
// keeps its other keys.
HistoryRetention retention_apply(const std::string& host_id, SettingsScriptRunner runner) {
  auto store = remote_settings_open(std::move(runner));
  if (!store) return retention_failed(host_id, "connect");
  const std::string path = store->join(store->home(), {".claude", "settings.json"});
  if (!store->prefetch({path})) return retention_failed(host_id, "connect");
  SettingsBaseline base = store->read(path);
  boost::json::object doc;
  std::string_view outcome = "created";
  if (auto* text = std::get_if<vz::SettingsText>(&base)) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text->text, ec);
    // Returning before any write leaves a file that cannot be parsed untouched.
    if (ec || !v.is_object()) {
      kit::warn("tillerd.history_retention").kv("host", host_id).kv("outcome", "unparseable");
      return HistoryRetention::unparseable;
    }
    doc = std::move(v.as_object());
    outcome = "set";
  } else if (!std::holds_alternative<vz::SettingsAbsent>(base)) {
    return retention_failed(host_id, "read");
  }
  const auto* days = doc.if_contains("cleanupPeriodDays");
  // A larger number is kept: 40000 stays and logs "unchanged", while 30, a missing key or a text
  // value becomes 36500.
  if (days && days->is_number() && days->to_number<double>() >= static_cast<double>(kHistoryCleanupDays)) {
    outcome = "unchanged";
  } else {
    doc["cleanupPeriodDays"] = kHistoryCleanupDays;
    if (!store->write(path, json::to_pretty_text(doc) + "\n")) return retention_failed(host_id, "write");
  }
  kit::info("tillerd.history_retention").kv("host", host_id).kv("outcome", outcome);
  return HistoryRetention::enforced;
}

}  // namespace

HistoryRetention remote_settings_apply_defaults(const std::string& host_id, SettingsScriptRunner runner) {
  HistoryRetention r = retention_apply(host_id, std::move(runner));
  auto& t = retention_outcomes();
  std::lock_guard lk(t.mu);
  // A later run for the same host replaces the earlier result, a failure included.
  t.by_host[host_id] = r;
  return r;
}

HistoryRetention history_retention_for(const std::string& host_id) {
  auto& t = retention_outcomes();
  std::lock_guard lk(t.mu);
  auto it = t.by_host.find(host_id);
  return it == t.by_host.end() ? HistoryRetention::unknown : it->second;
}

}  // namespace quorrin::harness
