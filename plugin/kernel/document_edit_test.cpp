/*
 * Runs document edits through an AppState wired to a test app and checks both sides of each one:
 * the text of the stored file and the in-memory document. The steps of the first test build on one
 * another: "p-kept" has to be stored before the refused and unkept edits, which are judged by
 * whether it survives, and the newer-schema backup comes last because the edits after it fail. The
 * path test needs no app at all.
 */
#include "plugin/kernel/document_edit.h"

#include <gtest/gtest.h>

#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents {
namespace {

namespace vz = vuvudazid;

struct DocumentEdit : testing::Test {
  vz::testing::TestApp app;
  AppState st;
  void SetUp() override {
    // The folders are a member of `app`, so this pointer gets a deleter that does nothing; `app`
    // is declared before `st` and so outlives it.
    st.folders = std::shared_ptr<vz::AppFolders>(&app.folders, [](vz::AppFolders*) {});
    st.vuvudazid = app.state;
    st.notifier = app.notifier;
  }
  bool stored(std::string_view id) { return app.read(app.document()).find(id) != std::string::npos; }
  bool held(std::string_view id) {
    // The mutex is not recursive, so a caller must not already hold it.
    std::lock_guard lk(st.vuvudazid->document.mutex);
    for (const auto& p : st.vuvudazid->document.doc.projects)
      if (p.id == id) return true;
    return false;
  }
  static auto add(std::string id) {
    // The id is captured by value because the returned lambda outlives the parameter.
    return [id](vz::Vuvudazid& doc) -> std::expected<int, std::string> {
      doc.projects.push_back(vz::testing::doc_with(id).projects.front());
      return 7;
    };
  }
};

// A change is stored and held; a refused one, a change its body does not
// keep and one whose store fails are neither, and the failure is the answer.
TEST_F(DocumentEdit, StoresTheChangeOrPutsTheDocumentBack) {
  EXPECT_EQ(document_edit(st, add("p-kept")), 7);
  EXPECT_TRUE(stored("p-kept"));
  EXPECT_TRUE(held("p-kept"));

  auto refused = document_edit(st, [](vz::Vuvudazid& doc) -> std::expected<int, std::string> {
    // Emptying the list before refusing gives the check its force: "p-kept" is held afterwards
    // only if the document was put back.
    doc.projects.clear();
    return std::unexpected("project not found");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "project not found");
  EXPECT_TRUE(held("p-kept"));

  auto unkept = document_edit(st, [](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    doc.projects.clear();
    persist = false;
    return {};
  });
  EXPECT_TRUE(unkept);
  EXPECT_TRUE(held("p-kept"));

  // A backup of a newer schema makes the store refuse every save.
  app.write(app.backup(), R"({"schemaVersion":99})");
  auto failed = document_edit(st, add("p-lost"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "vuvudazidNewerSchema");
  EXPECT_FALSE(held("p-lost"));
  EXPECT_FALSE(stored("p-lost"));
  // The failure itself, for a caller that logs its causes.
  auto as_failure = document_edit(st, [](vz::Vuvudazid&) -> std::expected<void, vz::Failure> { return {}; });
  // The body itself succeeds, so this error can only come from document_edit.
  ASSERT_FALSE(as_failure);
  EXPECT_EQ(as_failure.error().message, "vuvudazidNewerSchema");
}

TEST_F(DocumentEdit, WithoutTheAppsFoldersNothingRunsAndAPoisonedLookIsRefused) {
  AppState bare;
  bool ran = false;
  auto r = document_edit(bare, [&](vz::Vuvudazid&) -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "resolve vuvudazid path for locking");
  EXPECT_FALSE(ran);
  // The returned lock is a temporary and is released within this statement, which lets the next
  // look lock again.
  EXPECT_TRUE(lock_document(bare));
  bare.vuvudazid->document.poisoned = true;
  EXPECT_EQ(lock_document(bare).error(), "vuvudazid mutex poisoned");
}

// The last row shows that a drive letter folds its case only as the first component; in "/a/c:"
// that place is taken by "/".
TEST(PathEqual, ComponentsDecideAndTheKeyIsTheirJoin) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"/a/b", "/a/b/", true},  {"/a//b", "/a/./b", true}, {"C:\\x\\y", "C:/x/y", true},
      {"/a/b", "a/b", false},   {"/a/b", "/a/c", false},   {"/", "//", true},
      {"c:\\x", "C:/x", true},  {"C:/X", "C:/x", false},   {"/a/c:", "/a/C:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_EQ(path_key("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(path_key("\\\\srv\\share"), "/srv/share");
  EXPECT_EQ(path_key("rel/x"), "rel/x");
}

}  // namespace
}  // namespace quorrin::agents
