#include <gtest/gtest.h>

#include "base/json/read.h"
#include "base/testing/log_capture.h"
#include "plugin/harness_catalogue/catalogue.h"
#include "plugin/harness/effort_defaults.h"
#include "plugin/harness/facts.h"
#include "plugin/harness/feature_matrix.h"

namespace quorrin::harness {
namespace {

using vuvudazid::HarnessKind;

TEST(Catalogue, TablesCarryLabelsBadgesAndFlags) {
  auto muse = catalogue_models("muse");
  ASSERT_EQ(muse.size(), 3u);
  // Two Rere Doru models share a label and differ by id and badge.
  EXPECT_EQ(muse[1].label, muse[2].label);
  EXPECT_EQ(muse[1].badge, std::nullopt);
  EXPECT_EQ(muse[2].badge, "Full");
  auto claude_modes = catalogue_permission_modes("claude");
  const auto& bypass = claude_modes[3];
  EXPECT_EQ(bypass.id, "bypassPermissions");
  EXPECT_TRUE(bypass.hidden && bypass.relaunch && bypass.unsandboxed);
  EXPECT_EQ(bypass.key, std::nullopt);
  EXPECT_EQ(bypass.description, "");
  EXPECT_EQ(claude_modes[0].badge, "Default");
  for (auto h : {"claude", "muse", "codex"}) {
    size_t keyed = 0;
    for (const auto& m : catalogue_permission_modes(h)) keyed += m.key.has_value();
    EXPECT_EQ(keyed, std::string_view(h) == "claude" ? 3u : 4u) << h;
  }
  EXPECT_EQ(catalogue_efforts("codex")[4].description, "Slower, exhaustive");
  EXPECT_EQ(catalogue_efforts("claude")[4].description, "Slowest, most thorough");
  EXPECT_EQ(catalogue_efforts("muse")[1].description, "Fast");
  // Relaunch flags agree with Rere Doru's switching rule.
  for (const auto& m : catalogue_permission_modes("muse"))
    EXPECT_EQ(m.relaunch, m.id == "readOnly" || m.id == "unrestricted") << m.id;
  EXPECT_EQ(catalogue_default_model("unknown"), "opus");
}

TEST(EffortDefaultsFile, ParsesOrSaysWhy) {
  struct Row {
    std::string text;
    std::string want;  // empty: parses
  } rows[] = {
      {R"({"schemaVersion":1,"models":{"claude-opus-4":"high","claude-sonnet-4-5":"medium"}})", ""},
      {R"([1,{"claude-opus-4-1":"max"}])", ""},
      {R"({"schemaVersion":1,"models":{"claude-opus-4":"xhigh"},"extra":true})", ""},
      {R"({"schemaVersion":1,"models":{}})", "implausible model count 0"},
      {R"({"schemaVersion":2,"models":{"claude-opus-4":"high"}})", "unsupported schemaVersion 2"},
      {R"({"schemaVersion":1})", "not the expected JSON: missing field `models`"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4":"high"},"models":{}})",
       "not the expected JSON: duplicate field `models`"},
      {R"({"schemaVersion":1,"models":{"claude-opus":"high"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{"claude-Opus-4":"high"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4-":"high"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{"claude-3-opus":"high"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{"gpt-4":"high"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4":"ultra"}})", "unknown level for claude-opus-4"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4":"default"}})", "unknown level for claude-opus-4"},
      // The first entry in id order decides, its id before its level.
      {R"({"schemaVersion":1,"models":{"claude-zeta":"high","claude-alpha-1":"ultra"}})", "unknown level for claude-alpha-1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto m = effort_models_file_parse(r.text);
    if (r.want.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error();
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(m.error().starts_with(r.want)) << m.error();
    }
  }
  std::string many = R"({"schemaVersion":1,"models":{)";
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + std::string("\"claude-x-") + std::to_string(i) + "\":\"low\"";
  many += "}}";
  EXPECT_EQ(effort_models_file_parse(many).error(), "implausible model count 257");
  std::string big(65537, ' ');
  EXPECT_EQ(effort_models_file_parse(big).error(), "too large (65537 bytes)");
  std::string long_id = "claude-" + std::string(56, 'a') + "-1";  // 65 bytes
  EXPECT_EQ(effort_models_file_parse(R"({"schemaVersion":1,"models":{")" + long_id + R"(":"low"}})").error(),
            "malformed model id");

  EffortDefaultsCache cache;
  EffortModelMap one{{"claude-opus-4", "high"}};
  EXPECT_TRUE(effort_defaults_cache_replace(cache, one));
  EXPECT_FALSE(effort_defaults_cache_replace(cache, one));
  EXPECT_TRUE(effort_defaults_cache_replace(cache, EffortModelMap{{"claude-opus-4", "max"}}));
  EXPECT_EQ(cache.models.at("claude-opus-4"), "max");
}

TEST(FeatureMatrix, BuiltInDocumentAndLookups) {
  const auto& features = harnessMatrixInit();
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(features->size(), 51u);
  EXPECT_EQ(&harnessMatrixInit(), &features);  // parsed once
  struct Row {
    std::string_view feature;
    bool claude, muse, codex;
  } rows[] = {
      {"bare", true, false, true},        {"projectMods", true, false, false},
      {"browserDockMcp", true, false, true}, {"planMode", false, false, false},
      {"remoteControl", true, false, false}, {"workflowCancel", false, true, false},
      {"chat", true, true, true},         {"windowsNativeSandbox", false, false, false},
      {"noSuchFeature", false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.feature));
    EXPECT_EQ(harness_feature_supported(HarnessKind::claude, r.feature), r.claude);
    EXPECT_EQ(harness_feature_supported(HarnessKind::muse, r.feature), r.muse);
    EXPECT_EQ(harness_feature_supported(HarnessKind::codex, r.feature), r.codex);
    EXPECT_FALSE(harness_feature_supported(HarnessKind::unknown, r.feature));
  }
  // planMode's cell says supported; its app-wide text turns it off.
  for (const auto& f : *features)
    if (f.id == "planMode") {
      EXPECT_TRUE(f.app_disabled.has_value());
      EXPECT_EQ(f.support.at("claude").status, "supported");
    } else {
      EXPECT_FALSE(f.app_disabled.has_value()) << f.id;
    }
  // The document itself: every cell carries a note and evidence.
  auto doc = json::parse_value(kFeatureMatrixDocument);
  ASSERT_TRUE(doc.has_value());
  size_t gates = 0;
  for (const auto& f : doc->at("features").as_array()) {
    gates += f.at("gate").as_bool();
    for (const auto& [h, cell] : f.at("support").as_object()) {
      EXPECT_FALSE(cell.at("note").as_string().empty());
      EXPECT_FALSE(cell.at("evidence").as_string().empty());
    }
  }
  EXPECT_EQ(gates, 10u);
}

TEST(FeatureMatrix, DocumentsThatDoNotParseAnswerFalse) {
  const char* bad[] = {
      "not json",
      R"({"schemaVersion":1})",
      R"({"features":[{"support":{"claude":{"status":"supported"}}}]})",
      R"({"features":[{"id":"bare","id":"bare"}]})",
      R"({"features":[{"id":"bare","appDisabled":true}]})",
      R"({"features":[],"features":[]})",
  };
  for (const char* t : bad) {
    auto f = harness_matrix_parse(t);
    EXPECT_FALSE(f.has_value()) << t;
    EXPECT_FALSE(harness_feature_supported_in(f, HarnessKind::claude, "bare"));
  }
  auto ok = harness_matrix_parse(
      R"({"features":[{"id":"bare","appDisabled":null,"support":{"claude":{"status":"supported","note":"n"}}},)"
      R"({"id":"bare","support":{"codex":{"status":"supported"}}}]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(harness_feature_supported_in(ok, HarnessKind::claude, "bare"));
  // The first row of an id decides.
  EXPECT_FALSE(harness_feature_supported_in(ok, HarnessKind::codex, "bare"));
  EXPECT_FALSE(harness_feature_supported_in(std::optional<MatrixFeatures>(MatrixFeatures{}), HarnessKind::claude,
                                            "bare"));
}

TEST(FeatureMatrix, ProcessProbeSaysUnsupportedOnce) {
  test_support::LogCapture logs;
  EXPECT_EQ(probe_process_support(), std::nullopt);
  EXPECT_EQ(probe_process_support(), std::nullopt);
  EXPECT_EQ(logs.matching("platform.unsupported op=thread_requests.probe_process").size(), 1u);
}

TEST(HarnessFacts, FromDescriptorsAndMatrix) {
  auto claude = harness_facts(HarnessKind::claude);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->id, "claude");
  EXPECT_EQ(claude->default_model, "opus");
  EXPECT_EQ(claude->models, (std::vector<std::string>{"fable", "opus", "sonnet"}));
  EXPECT_EQ(claude->autonomous_mode, "auto");
  EXPECT_TRUE(claude->bare_supported);
  auto muse = harness_facts(HarnessKind::muse);
  EXPECT_EQ(muse->autonomous_mode, "unrestricted");
  EXPECT_FALSE(muse->bare_supported);
  EXPECT_EQ(muse->efforts.front(), "minimal");
  auto codex = harness_facts(HarnessKind::codex);
  EXPECT_EQ(codex->autonomous_mode, "autonomous");
  EXPECT_TRUE(codex->bare_supported);
  // The unknown kind gets Claude Code's facts.
  EXPECT_EQ(harness_facts(HarnessKind::unknown)->id, "claude");
}

}  // namespace
}  // namespace quorrin::harness
