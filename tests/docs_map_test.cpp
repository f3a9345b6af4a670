// The folder map in docs/design.md held to the tree it runs on: every
// folder the map names exists, and every folder that holds sources is
// named. The map's folder lines are those of its "## Folders" section that
// begin with "- `<path>/`". The rooms' order the map states ("the rooms, in
// one order, lowest first: `a` < `b` ...") is the one scripts/include_layers.sh
// checks (its layers between "kernel" and the root).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = QUORRIN_SOURCE_DIR;

// The folders the map names, relative to the root, without their slash.
std::set<std::string> map_folders(const fs::path& map) {
  std::ifstream in(map);
  std::set<std::string> out;
  bool in_folders = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) in_folders = line == "## Folders";
    if (!in_folders || !line.starts_with("- `")) continue;
    auto end = line.find('`', 3);
    if (end == std::string::npos) continue;
    std::string path = line.substr(3, end - 3);
    if (!path.ends_with('/')) continue;
    path.pop_back();
    out.insert(path);
  }
  return out;
}

bool source_file(const fs::path& p) {
  static const std::set<std::string> kExt{".cpp", ".h", ".inc", ".ts", ".tsx", ".mjs"};
  return kExt.contains(p.extension().string());
}

// Folders that are not sources of their own: the build trees at the root,
// dependencies, outputs, the fuzz corpora.
bool skipped(const fs::path& dir) {
  const std::string name = dir.filename().string();
  static const std::set<std::string> kSkip{"node_modules", "dist", "corpus", "generated"};
  if (dir.parent_path() == kRoot && name.starts_with("build")) return true;
  return name.starts_with('.') || kSkip.contains(name);
}

// Every folder under the root that holds a source file itself.
std::set<std::string> source_folders() {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(kRoot); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && !it->is_symlink() && skipped(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || !it->is_regular_file() || !source_file(it->path())) continue;
    fs::path rel = fs::relative(it->path().parent_path(), kRoot);
    if (rel != ".") out.insert(rel.generic_string());
  }
  return out;
}

TEST(DocsMap, NamesEveryFolderThatExistsAndEverySourceFolder) {
  const auto named = map_folders(kRoot / "docs" / "design.md");
  ASSERT_GT(named.size(), 20u) << "no folder lines read from docs/design.md";
  std::vector<std::string> missing, unnamed;
  for (const auto& f : named) {
    if (!fs::is_directory(kRoot / f)) missing.push_back(f);
  }
  for (const auto& f : source_folders()) {
    if (!named.contains(f)) unnamed.push_back(f);
  }
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += "\n  " + x + "/";
    return s;
  };
  EXPECT_TRUE(missing.empty()) << "the map names folders the tree lacks:" << list(missing);
  EXPECT_TRUE(unnamed.empty()) << "source folders the map does not name:" << list(unnamed);
}

// The rooms named in order after "lowest first:" on the map's line.
std::vector<std::string> map_room_order(const fs::path& map) {
  std::ifstream in(map);
  const std::string marker = "the rooms, in one order, lowest first: ";
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + marker.size());
    rest = rest.substr(0, rest.find('.'));
    std::vector<std::string> out;
    const std::regex word("`([a-z_]+)`");
    for (std::sregex_iterator it(rest.begin(), rest.end(), word), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  return {};
}

// The folders of the layer order between "kernel" and "@root", lowest first.
std::vector<std::string> script_room_order(const fs::path& script) {
  std::ifstream in(script);
  std::vector<std::string> out;
  bool in_layers = false, past_kernel = false;
  const std::regex entry(R"re(^\s*"([^"]*)"\s*$)re");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("LAYERS=(")) { in_layers = true; continue; }
    if (!in_layers) continue;
    if (line.starts_with(")")) break;
    std::smatch m;
    if (!std::regex_match(line, m, entry)) continue;
    const std::string layer = m[1];
    if (layer == "kernel") { past_kernel = true; continue; }
    if (!past_kernel || layer == "@root") continue;
    std::istringstream words(layer);
    for (std::string w; words >> w;) out.push_back(w);
  }
  return out;
}

TEST(DocsMap, TheRoomOrderIsTheLayerCheckOrder) {
  const auto script = script_room_order(kRoot / "scripts" / "include_layers.sh");
  ASSERT_GT(script.size(), 5u) << "no rooms read from scripts/include_layers.sh";
  EXPECT_EQ(map_room_order(kRoot / "docs" / "design.md"), script);
}

// The reader itself: only the Folders section's path lines count.
TEST(DocsMap, ReadsOnlyTheFolderLines) {
  const fs::path dir = fs::temp_directory_path() / ("docs_map_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path map = dir / "design.md";
  std::ofstream(map) << "# Map\n- `outside/` not a folder line\n## Folders\n\n- `a/` one\n- `a/b/` two\n"
                        "- `file.h` no slash\n  - `indented/` no\n- plain words\n## Next\n- `after/` no\n";
  EXPECT_EQ(map_folders(map), (std::set<std::string>{"a", "a/b"}));
  fs::remove_all(dir);
}

}  // namespace
