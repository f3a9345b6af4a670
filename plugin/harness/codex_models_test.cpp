#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "plugin/harness/codex_models.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::harness {
namespace {

using namespace std::chrono_literals;

// Wraps a bare JSON array in a reply with id 2 and reads it. The function returns a value, so
// gtest's ASSERT macros cannot be used here; on a failed read it records the failure and returns
// an empty list, and the caller's own size check has to stop the test.
std::vector<CodexModelEntry> entries_of(const std::string& data) {
  auto e = codex_models_reply_entries({R"({"id":2,"result":{"data":)" + data + "}}"});
  EXPECT_TRUE(e.has_value());
  return e ? *e : std::vector<CodexModelEntry>{};
}

// The texts are compared as strings, not as parsed JSON, so a changed key order or an added space
// fails too.
TEST(CodexModels, RequestLinesAreTheExactCompactTexts) {
  EXPECT_EQ(codex_models_initialize_request(),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quorrin","title":"Quorrin","version":"0.1.0"}}})");
  // Id 2 is the id the reply reader looks for, so the request and the reader must change together.
  EXPECT_EQ(codex_models_list_request(), R"({"id":2,"method":"model/list","params":{"limit":50}})");
  EXPECT_EQ(harness_models_failed_line("codex", "local"),
            "[vuvudazid] WARN harness_models.failed harness=codex host=local reason=exchange");
}

// Only the integer id 2 marks the reply: "2" and 2.0 are passed over, and the row ends as
// protocol. An "error" key wins even when it is null or stands beside a valid result. The first
// match decides, which is why the row with a good reply followed by an error succeeds. A
// "nextCursor" does not turn the one entry received into a failure.
TEST(CodexModels, ReplyCheck) {
  struct Row {
    std::vector<std::string> lines;
    // None means that the row must succeed; only then is `entries` compared.
    std::optional<CodexModelsFailure> failure;
    size_t entries;
  } rows[] = {
      {{"noise that is not json", R"({"method":"x"})", R"({"id":1,"result":{}})",
        R"({"id":2,"result":{"data":[{"model":"a"}],"nextCursor":"c"}})"},
       std::nullopt, 1},
      {{R"({"id":"2","result":{"data":[]}})", R"({"id":2.0,"result":{"data":[]}})"},
       CodexModelsFailure::protocol, 0},
      {{R"({"id":2,"error":{"code":1},"result":{"data":[]}})"}, CodexModelsFailure::rpc, 0},
      {{R"({"id":2,"error":null})"}, CodexModelsFailure::rpc, 0},
      {{R"({"id":2,"result":{"data":{}}})"}, CodexModelsFailure::protocol, 0},
      {{R"({"id":2,"result":[]})"}, CodexModelsFailure::protocol, 0},
      {{R"({"id":2,"result":{"data":[]}})", R"({"id":2,"error":{}})"}, std::nullopt, 0},
      {{}, CodexModelsFailure::protocol, 0},
  };
  for (const auto& r : rows) {
    // `back()` on an empty vector is undefined, and the last row has no lines.
    SCOPED_TRACE(r.lines.empty() ? "" : r.lines.back());
    auto got = codex_models_reply_entries(r.lines);
    if (r.failure) {
      // The fatal check comes first because `error()` may only be read when no value is held.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *r.failure);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), r.entries);
    }
  }
}

// Five items go in and three come out. The number 1 is no object, and a "model" that is not a
// string drops its item even though an "id" is there; "id" serves only when "model" is absent.
// Efforts may be bare strings or objects with "reasoningEffort", and 7 and {"x":1} are left out
// without losing the rest.
TEST(CodexModels, EntryReader) {
  auto e = entries_of(
      R"([1,{"model":3,"id":"skipped"},{"id":"only-id"},)"
      R"({"model":"m","supportedReasoningEfforts":[{"reasoningEffort":"low"},"high",7,{"x":1},{"reasoningEffort":"max"}],)"
      R"("hidden":"yes","defaultReasoningEffort":"high"},{"model":"h","hidden":true,"defaultReasoningEffort":5}])");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].model, "only-id");
  EXPECT_TRUE(e[0].efforts.empty());
  EXPECT_EQ(e[1].model, "m");
  EXPECT_EQ(e[1].efforts, (std::vector<std::string>{"low", "high", "max"}));
  // Only the JSON value true hides a model; the string "yes" does not.
  EXPECT_FALSE(e[1].hidden);
  EXPECT_EQ(e[1].default_effort, "high");
  EXPECT_TRUE(e[2].hidden);
  // A default effort of the wrong type reads as none, and the entry itself stays.
  EXPECT_EQ(e[2].default_effort, std::nullopt);
}

TEST(CodexModels, RowsGroupFamiliesByTheirNewestMember) {
  // Gives each model the same effort, no default and no hidden mark, so that the name alone
  // decides the rows.
  auto rows_for = [](std::vector<std::string> models) {
    std::vector<CodexModelEntry> es;
    for (auto& m : models) es.push_back(CodexModelEntry{m, {"low"}, std::nullopt, false});
    return codex_models_build_rows(es);
  };
  // The two sol models fold into one row that shows 5.2, the newer. That row stays ahead of
  // "o-mini" although 5.2 comes after it in the input.
  auto r = rows_for({"gpt-5.1-sol", "o-mini", "gpt-5.2-sol"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (HarnessModelRow{"sol", "Sol", "gpt-5.2-sol", {"low"}, std::nullopt}));
  EXPECT_EQ(r[1], (HarnessModelRow{"o-mini", "o-mini", std::nullopt, {"low"}, std::nullopt}));
  // The newest wins whichever order the models arrive in.
  EXPECT_EQ(rows_for({"gpt-5.2-sol", "gpt-5.1-sol"})[0].sublabel, "gpt-5.2-sol");
  // Version parts compare as numbers: 10 is above 9, while a text comparison would pick 5.9.
  EXPECT_EQ(rows_for({"gpt-5.9-sol", "gpt-5.10-sol"})[0].sublabel, "gpt-5.10-sol");
  // When one version is the beginning of the other, the longer is newer: 5.1.1 beats 5.1.
  EXPECT_EQ(rows_for({"gpt-5.1-sol", "gpt-5.1.1-sol"})[0].sublabel, "gpt-5.1.1-sol");
  // A dash parts version numbers as a dot does, so this compares 5, 2025 with 5, 1.
  EXPECT_EQ(rows_for({"gpt-5-2025-sol", "gpt-5-1-sol"})[0].sublabel, "gpt-5-2025-sol");
  // Same version: the first stays.
  std::vector<CodexModelEntry> same = {{"gpt-5.1-sol", {"a"}, std::nullopt, false},
                                       {"gpt-5.1-sol", {"b"}, std::nullopt, false}};
  EXPECT_EQ(codex_models_build_rows(same)[0].efforts, (std::vector<std::string>{"a"}));
  // Names that do not split into version and family keep their full text as the value: a capital
  // in the family, no family at all, a letter or an empty part in the version, and a number too
  // large for a signed 64-bit integer.
  for (std::string standalone : {"gpt-5-Sol", "gpt-5", "gpt-x.1-sol", "gpt-5..1-sol", "gpt-99999999999999999999-sol"}) {
    auto one = rows_for({standalone});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].value, standalone);
    EXPECT_EQ(one[0].sublabel, std::nullopt);
  }
  // Repeated names give one row even when they belong to no family.
  EXPECT_EQ(rows_for({"x", "x"}).size(), 1u);
  std::vector<CodexModelEntry> hidden = {{"gpt-5.1-sol", {}, std::nullopt, true}};
  // A family whose members are all hidden gives no row, not an empty one.
  EXPECT_TRUE(codex_models_build_rows(hidden).empty());
  // A hidden newer member does not replace the visible one.
  std::vector<CodexModelEntry> mixed = {{"gpt-5.1-sol", {}, std::nullopt, false},
                                        {"gpt-5.3-sol", {}, std::nullopt, true}};
  EXPECT_EQ(codex_models_build_rows(mixed)[0].sublabel, "gpt-5.1-sol");
  // Absent values are written as null, so the keys are present in the text either way.
  EXPECT_EQ(boost::json::serialize(harness_model_row_to_json(r[1])),
            R"({"value":"o-mini","label":"o-mini","sublabel":null,"efforts":["low"],"defaultEffort":null})");
}

TEST(CodexModels, VersionWordCacheAndLookup) {
  struct Row {
    std::string_view out, word;
  } words[] = {{"codex-cli 1.2.3\n", "1.2.3"}, {"1.2.3-beta", "unparsed"}, {"1.2", "unparsed"},
               {"1..3", "unparsed"},          {"1.2.3a", "unparsed"},   {"1.2.3 and more", "unparsed"},
               {"", "unparsed"},              {"  \n", "unparsed"}};
  // The version has to be three dotted numbers at the end of the trimmed output. "1.2.3 and more"
  // therefore fails although a version stands in it, and a suffix such as "-beta" is not cut off.
  for (const auto& w : words) EXPECT_EQ(codex_version_word(w.out), w.word) << w.out;

  CodexModelCache cache;
  // Counts both lambdas' calls, so a cache hit shows as a count that does not move.
  int fetches = 0;
  std::vector<HarnessModelRow> rows = {{"sol", "Sol", "gpt-5.2-sol", {"high"}, "high"},
                                       {"o-mini", "o-mini", std::nullopt, {}, std::nullopt}};
  auto fetch = [&]() -> std::optional<std::vector<HarnessModelRow>> {
    ++fetches;
    return rows;
  };
  auto fail = [&]() -> std::optional<std::vector<HarnessModelRow>> {
    ++fetches;
    return std::nullopt;
  };
  // A failed fetch must leave nothing behind: the next call with the same key has to fetch again
  // and report `cached` as false.
  EXPECT_FALSE(codex_models_cached("local", "1.0.0", fail, cache));
  auto first = codex_models_cached("local", "1.0.0", fetch, cache);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->cached);
  // Passing the failing fetch proves the hit: had it been called, there would be no rows to
  // return.
  auto second = codex_models_cached("local", "1.0.0", fail, cache);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->rows, rows);
  // One failed call and one successful call; the hit added none.
  EXPECT_EQ(fetches, 2);
  EXPECT_FALSE(codex_models_cached("h1", "1.0.0", fetch, cache)->cached);  // a host is its own key
  EXPECT_FALSE(codex_models_cached("h1", "1.1.0", fetch, cache)->cached);  // and so is a new version
  // The keys are local with 1.0.0, h1 with 1.0.0 and h1 with 1.1.0; a new version does not push
  // out the old one.
  EXPECT_EQ(cache.rows.size(), 3u);

  // Has rows for this machine only and none for a named host, which lets the lookup be tested on
  // both answers.
  struct Fixed final : ModelListProvider {
    std::vector<HarnessModelRow> rows;
    std::optional<std::vector<HarnessModelRow>> models(const std::optional<std::string>& host) const override {
      if (host) return std::nullopt;
      return rows;
    }
  } provider;
  provider.rows = rows;
  // The lookup turns a row's value into the model to launch: the sublabel when there is one,
  // otherwise the value itself.
  EXPECT_EQ(harness_model_lookup(provider, std::nullopt, "sol"), "gpt-5.2-sol");
  EXPECT_EQ(harness_model_lookup(provider, std::nullopt, "o-mini"), "o-mini");
  // "Sol" is the label; only the value is matched, with its case.
  EXPECT_EQ(harness_model_lookup(provider, std::nullopt, "Sol"), std::nullopt);
  EXPECT_EQ(harness_model_lookup(provider, std::string("h1"), "sol"), std::nullopt);
  EXPECT_EQ(harness_model_lookup(codex_models_local_provider(), std::string("h1"), "sol"), std::nullopt);
}

// A stand-in `codex` whose app-server side is a shell script.
std::string fake_codex(const test_support::TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is run; executing a file still open for writing can fail on Linux.
  std::ofstream(p) << "#!/bin/bash\n" << body;
  ::chmod(p.c_str(), 0755);
  return p.string();
}

TEST(CodexModels, LocalExchangeWithStandIns) {
  test_support::TempDir dir("codex-standin");
  const std::string reply =
      R"({"id":2,"result":{"data":[{"model":"gpt-5.1-sol"},{"model":"gpt-5.2-sol","defaultReasoningEffort":"high"}]}})";
  // Noise before the reply; the reply is the last line kept.
  auto chatty = fake_codex(dir, "chatty",
                           "read l1; read l2; read l3\n[ \"$l3\" = '" + codex_models_list_request() +
                               "' ] || exit 9\necho 'starting up'\necho '{\"method\":\"configWarning\"}'\necho '" +
                               reply + "'\nsleep 30\n");
  CodexExchangeOptions o;
  o.program = chatty;
  o.deadline = 5s;
  auto t0 = std::chrono::steady_clock::now();
  auto lines = codex_models_exchange_local(o);
  ASSERT_TRUE(lines.has_value()) << codex_models_failure_word(lines.error());
  // Four seconds lies below both the 5 s deadline and the script's 30 s sleep, so neither of them
  // can have ended the exchange.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // the child is ended, not waited out
  EXPECT_EQ(lines->size(), 3u);
  EXPECT_EQ(lines->back(), reply);
  // Runs the exchange again with a new child and goes on to rows: the two sol entries become one.
  auto rows = codex_models_fetch_local(o);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].sublabel, "gpt-5.2-sol");

  struct Row {
    std::string name, body;
    CodexModelsFailure failure;
  } failing[] = {
      {"silent", "sleep 30\n", CodexModelsFailure::protocol},
      {"quits", "echo '{\"id\":1,\"result\":{}}'\n", CodexModelsFailure::protocol},
      // Lines keep coming past the deadline: the exchange stops at it.
      {"ticking", "while :; do echo tick; done\n", CodexModelsFailure::timeout},
      // A flood without a line break is cut at the cap, not kept whole.
      {"flood", "head -c 100000000 /dev/zero | tr '\\0' x\n", CodexModelsFailure::protocol},
      {"floodlines", "yes '{\"id\":3}'\n", CodexModelsFailure::protocol},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.name);
    o.program = fake_codex(dir, f.name, f.body);
    // The floods get 20 s so that the output cap ends them, not the clock; the others get 300 ms
    // to keep the test short.
    o.deadline = f.name.starts_with("flood") ? 20s : 300ms;
    // "ticking" gets 64 MiB so that the deadline comes before the cap. The others get 1 MiB, which
    // the 100,000,000 bytes of "flood" pass many times over.
    o.output_cap = f.name == "ticking" ? 64ull << 20 : 1 << 20;
    auto t = std::chrono::steady_clock::now();
    auto r = codex_models_exchange_local(o);
    ASSERT_FALSE(r.has_value());
    // Past the deadline with no line waiting is the end of a wait, a
    // protocol failure; with one waiting, a time-out: which of the two a
    // chatty child gets depends on where the deadline falls.
    if (f.name == "ticking" && r.error() == CodexModelsFailure::protocol) continue;
    // Compares the words rather than the enum values so that a failure prints readable names.
    EXPECT_EQ(codex_models_failure_word(r.error()), codex_models_failure_word(f.failure));
    // Ten seconds is under the floods' 20 s deadline and the silent child's 30 s sleep, so running
    // to either one fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t, 10s);
  }
  o.program = (dir / "no-such-codex").string();
  // A program that is not there has its own failure, apart from one that starts and answers badly.
  EXPECT_EQ(codex_models_exchange_local(o).error(), CodexModelsFailure::notInstalled);
  EXPECT_EQ(codex_version_local(o.program).error(), CodexModelsFailure::notInstalled);
  EXPECT_EQ(codex_version_local(fake_codex(dir, "v", "echo 'codex-cli 0.9.1'\n")).value(), "0.9.1");
  // A version command that exits with an error counts as not installed, unlike odd output, which
  // gives "unparsed".
  EXPECT_EQ(codex_version_local(fake_codex(dir, "vbad", "exit 3\n")).error(), CodexModelsFailure::notInstalled);
}

// The pinned Codex CLI answers the real exchange offline.
TEST(CodexModels, RealCliListsItsModels) {
  if (!test_support::codex_cli_available()) GTEST_SKIP() << "the Codex CLI is not installed (scripts/setup.sh)";
  test_support::TempDir home("codex-cli-home");
  test_support::FakeModelServer model(R"({"rules":[],"default":{"text":"ok"}})");
  ASSERT_TRUE(model.ok());
  auto env = test_support::codex_cli_env(home.path(), model);
  // The settings go into this process's environment, which a child inherits; the exchange options
  // here name only the program.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  CodexExchangeOptions o;
  o.program = test_support::codex_cli_path();
  auto version = codex_version_local(o.program);
  ASSERT_TRUE(version.has_value());
  EXPECT_NE(*version, "unparsed");
  auto rows = codex_models_fetch_local(o);
  ASSERT_TRUE(rows.has_value());
  ASSERT_FALSE(rows->empty());
  // The real list changes with the CLI, so no model is named. One row of family shape is enough,
  // such as value "sol" with sublabel "gpt-5.2-sol".
  bool family = false;
  for (const auto& r : *rows) {
    EXPECT_FALSE(r.value.empty());
    family |= r.sublabel.has_value() && r.sublabel->starts_with("gpt-") && r.sublabel->ends_with("-" + r.value);
  }
  EXPECT_TRUE(family);
  for (const auto& [k, v] : env) ::unsetenv(k.c_str());
}

// The host exchange: the one-line co-process script through a real bash on
// this PC's Linux side (the wsl.exe stand-in), with a stand-in `codex` there.
TEST(CodexModels, HostScriptThroughTheTransport) {
  test_support::WslSandbox wsl;
  auto bin = wsl.distro_dir() / "usr/local/bin";
  std::filesystem::create_directories(bin);
  // Called twice: the second call replaces the script in place, so the same transport meets a
  // different `codex`.
  auto write_codex = [&](const std::string& body) {
    std::ofstream(bin / "codex") << "#!/bin/bash\n" << body;
    ::chmod((bin / "codex").c_str(), 0755);
  };
  const std::string reply = R"({"id":2,"result":{"data":[{"model":"gpt-5.2-sol"},{"id":"o-mini"}]}})";
  // Here the first line is checked, against the initialize request; the local test checks the
  // third.
  write_codex("read l1; read l2; read l3\n[ \"$l1\" = '" + codex_models_initialize_request() +
              "' ] || exit 9\necho noise\necho '" + reply + "'\nsleep 30\n");
  transport::HostTransport t = transport::Wsl{wsl.distro()};
  auto t0 = std::chrono::steady_clock::now();
  auto rows = codex_models_probe_script(t);
  ASSERT_TRUE(rows.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the co-process is killed after the reply
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].sublabel, "gpt-5.2-sol");
  EXPECT_EQ((*rows)[1].value, "o-mini");
  // A line that mentions "id":2 inside another message stops the script early.
  write_codex("read l1; read l2; read l3\necho '{\"method\":\"item\",\"params\":{\"id\":2}}'\necho '" + reply +
              "'\n");
  // The good reply comes one line later but is never reached, and the line kept has no id of its
  // own, so the probe fails.
  EXPECT_FALSE(codex_models_probe_script(t).has_value());
  // The probe is for hosts only; the local transport gets no rows from it.
  EXPECT_FALSE(codex_models_probe_script(transport::Local{}).has_value());
}

// Over a real SSH host: the host's `codex` answers once per version; the
// second ask of the same (host, version) comes from the cache.
TEST(CodexModels, HostFetchOverSshIsCachedPerVersion) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir("quorrin-sshd");
  test_support::LocalSshd sshd(sshd_dir.path());
  // The name "box" must be the same here, in the control folder and in the transport.
  sshd.write_client_config(wsl.home(), {"box"});
  auto control = transport::transport_ssh_control_dir("box");
  ASSERT_TRUE(control) << control.error();
  // The session's shell reads its rc file from the host's HOME: that is
  // where the host's own codex comes on PATH.
  auto bin = sshd_dir / "bin";
  std::filesystem::create_directories(bin);
  // `$PATH` is written as it stands, for the host's shell to expand, so the new folder is put in
  // front of that shell's own path.
  std::ofstream(sshd_dir / "home/.bashrc") << "export PATH=" << bin.string() << ":$PATH\n";
  auto calls = sshd_dir / "calls";
  const std::string reply = R"({"id":2,"result":{"data":[{"model":"gpt-5.2-sol"}]}})";
  // Each start appends one "x" line to `calls`, so the file counts the real runs on the host.
  std::ofstream(bin / "codex") << "#!/bin/bash\necho x >> " << calls.string()
                               << "\nread l1; read l2; read l3\necho '" << reply << "'\nsleep 30\n";
  ::chmod((bin / "codex").c_str(), 0755);
  transport::HostTransport t = transport::Ssh{"box", *control};
  CodexModelCache cache;
  auto fetch = [&] { return codex_models_probe_script(t); };
  auto first = codex_models_cached("h1", "0.9.1", fetch, cache);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->cached);
  ASSERT_EQ(first->rows.size(), 1u);
  EXPECT_EQ(first->rows[0].sublabel, "gpt-5.2-sol");
  auto second = codex_models_cached("h1", "0.9.1", fetch, cache);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->cached);
  // Two asks, one run. The `cached` flag alone would not show that the host was left alone.
  EXPECT_EQ(fs::read_file(calls).value_or(""), "x\n");
  // The new version misses the cache and starts `codex` a second time.
  EXPECT_FALSE(codex_models_cached("h1", "0.9.2", fetch, cache)->cached);
  EXPECT_EQ(fs::read_file(calls).value_or(""), "x\nx\n");
}

}  // namespace
}  // namespace quorrin::harness
