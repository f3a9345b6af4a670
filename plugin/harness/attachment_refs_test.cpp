#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "plugin/harness/attachment_refs.h"

namespace quorrin::harness {
namespace {

namespace vz = vuvudazid;
namespace stdfs = std::filesystem;

void touch(const stdfs::path& p, std::string_view text = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(AttachmentReferences, TasksHoldsAndHoldFiles) {
  test_support::TempDir dir("attach-refs");
  auto att = dir / "attachments";
  touch(att / "a.png");
  touch(att / "b.png");
  touch(att / "held.png");
  stdfs::create_symlink(att / "b.png", dir / "b-link.png");
  vz::Vuvudazid doc;
  vz::Task loose;
  loose.attachments.push_back(vz::Attachment{1, (att / "a.png").string(), {}});
  loose.attachments.push_back(vz::Attachment{2, (att / "gone.png").string(), {}});
  doc.tasks.push_back(loose);
  vz::Project p;
  vz::Task t;
  t.attachments.push_back(vz::Attachment{1, (dir / "b-link.png").string(), {}});
  p.tasks.push_back(t);
  doc.projects.push_back(p);
  bool store_up = true;
  auto reader = [&]() -> std::expected<vz::Vuvudazid, std::string> {
    if (!store_up) return std::unexpected(std::string("engine store down"));
    return doc;
  };
  auto holds = std::make_shared<vz::OwnHoldSet>();
  holds->paths.insert(att / "held.png");
  holds->paths.insert(att / "not-yet.png");
  auto hold_dir = att / ".holds";
  EngineStoreReferenceSource src(hold_dir, {}, reader, holds);

  ASSERT_TRUE(src.freeze());
  auto refs = src.references();
  ASSERT_TRUE(refs) << refs.error();
  // No holds folder yet: the tasks' existing files (links resolved) and every held path.
  EXPECT_EQ(*refs, (AttachmentPathSet{stdfs::canonical(att / "a.png").string(), stdfs::canonical(att / "b.png").string(),
                                      stdfs::canonical(att / "held.png").string(), (att / "not-yet.png").string()}));

  touch(hold_dir / "install-1.json", R"({"paths":[")" + (att / "peer.png").string() + R"("]})");
  touch(hold_dir / ".x.json", "not read");
  touch(hold_dir / "a.JSON", "not read");
  touch(hold_dir / "a.json.tmp", "not read");
  refs = src.references();
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_TRUE(refs->contains((att / "peer.png").string()));
  EXPECT_EQ(refs->size(), 5u);

  EngineStoreReferenceSource with_peer(hold_dir, {"install-2"}, reader, holds);
  EXPECT_EQ(with_peer.references().error(), "peerHoldsUnknown install=install-2");
  touch(hold_dir / "broken.json", "{");
  EXPECT_EQ(src.references().error(), "holdsUnparseable");
  store_up = false;
  EXPECT_EQ(src.references().error(), "storeUnavailable");
  // The freeze holds nothing, however often it is asked for.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(src.freeze());
}

}  // namespace
}  // namespace quorrin::harness
