// The harness feature matrix built into the app: for each feature of the
// chat experience, whether each harness supports it, with a note and the
// evidence (feature_matrix.json). Parsed once, on the first check; every
// later check reads the same immutable list without a lock. Beside it, two
// more process-wide values computed once: the quota folder and the process
// probe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "plugin/agents/records.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::harness {

using MatrixFeatures = std::vector<agents::MatrixFeature>;

// The built-in document, made by CMake from feature_matrix.json.
extern const std::string_view kFeatureMatrixDocument;
// Its features in document order; none when the text does not parse.
std::optional<MatrixFeatures> harness_matrix_parse(std::string_view text);
// The built-in document's features, parsed on first use.
const std::optional<MatrixFeatures>& harnessMatrixInit();

// True only for a listed feature without an "appDisabled" text whose cell
// for the kind's harness id ("unknown" for the unknown kind) is
// "supported".
bool harness_feature_supported(vuvudazid::HarnessKind kind, std::string_view feature_id);
bool harness_feature_supported_in(const std::optional<MatrixFeatures>& features, vuvudazid::HarnessKind kind,
                                  std::string_view feature_id);

// The "quota" folder of the app's data folder, made on first use; none when
// the data folder cannot be had or made. The first resolver given decides.
const std::optional<std::filesystem::path>& quota_dir(const platform::PathResolver& app);
// This platform has no process probe: always none, and the first read says
// so once.
std::optional<bool> probe_process_support();

}  // namespace quorrin::harness
