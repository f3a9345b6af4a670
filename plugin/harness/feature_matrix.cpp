/*
 * Answers whether a harness supports a feature, using a built-in document parsed on first use and
 * shared afterwards. Function-local statics hold the matrix, the quota folder and the process
 * probe, so each is worked out once, under the language's thread-safe initialization, and a
 * failure is kept as firmly as a success.
 */
#include "plugin/harness/feature_matrix.h"

#include <mutex>

#include "base/json/read.h"
#include "kit/dirs.h"
#include "kit/log.h"

namespace quorrin::harness {

namespace {

// Only the feature list is read; the rest of the document is for people.
struct MatrixDocument {
  MatrixFeatures features;
};

constexpr auto json_record(std::type_identity<MatrixDocument>) {
  using namespace json;
  return record<MatrixDocument>("struct MatrixDocument", field("features", &MatrixDocument::features));
}

}  // namespace

std::optional<MatrixFeatures> harness_matrix_parse(std::string_view text) {
  auto doc = json::from_text<MatrixDocument>(text);
  if (!doc) return std::nullopt;
  return std::move(doc->features);
}

const std::optional<MatrixFeatures>& harnessMatrixInit() {
  static const std::optional<MatrixFeatures> features = harness_matrix_parse(kFeatureMatrixDocument);
  return features;
}

bool harness_feature_supported_in(const std::optional<MatrixFeatures>& features, vuvudazid::HarnessKind kind,
                                  std::string_view feature_id) {
  // An unreadable matrix supports nothing.
  if (!features) return false;
  for (const auto& f : *features) {
    // The first row with this id decides; later duplicates are not consulted.
    if (f.id != feature_id) continue;
    // Tests presence, not content: even an empty text switches the feature off for every harness.
    if (f.app_disabled) return false;
    auto cell = f.support.find(std::string(vuvudazid::harness_kind_text(kind)));
    // A harness without a cell, or with any other status, counts as unsupported.
    return cell != f.support.end() && cell->second.status == "supported";
  }
  return false;
}

bool harness_feature_supported(vuvudazid::HarnessKind kind, std::string_view feature_id) {
  return harness_feature_supported_in(harnessMatrixInit(), kind, feature_id);
}

const std::optional<std::filesystem::path>& quota_dir(const platform::PathResolver& app) {
  // Only the first call's resolver is used; later calls get the same folder, or the same empty
  // result, whatever they pass.
  static const std::optional<std::filesystem::path> dir = [&]() -> std::optional<std::filesystem::path> {
    auto data = kit::kit_create_data_dir(app);
    if (!data) return std::nullopt;
    std::error_code ec;
    std::filesystem::path q = *data / "quota";
    std::filesystem::create_directories(q, ec);
    if (ec) return std::nullopt;
    return q;
  }();
  return dir;
}

std::optional<bool> probe_process_support() {
  // The value is empty, meaning unknown rather than false.
  static const std::optional<bool> value = [] {
    kit::kit_warn_unsupported_once("thread_requests.probe_process");
    return std::optional<bool>{};
  }();
  return value;
}

}  // namespace quorrin::harness
