/*
 * Serves asset lookups from the table and blob built into the program without copying: each view
 * handed out points straight into that data. The source object holds no state; it and the icon are
 * built on first use, then shared by later calls.
 */
#include <algorithm>
#include <span>

#include "app/assets_table.h"
#include "app/context.h"
#include "app/icon.h"

namespace quorrin::app {

namespace {

class EmbeddedAssets final : public platform::shell::AssetSource {
 public:
  std::optional<std::string_view> compressed(std::string_view key) const override {
    std::span<const generated::AssetEntry> all(generated::kAssets, generated::kAssetCount);
    // The search needs kAssets in byte order of key. It may stop at a larger neighbour, hence the
    // equality check.
    auto it = std::lower_bound(all.begin(), all.end(), key, [](const auto& e, std::string_view k) { return e.key < k; });
    if (it == all.end() || it->key != key) return std::nullopt;
    return std::string_view(generated::blob() + it->offset, it->compressed);
  }
  std::span<const std::string_view> global_script_hashes() const override {
    return {generated::kGlobalScriptHashes, generated::kGlobalScriptHashCount};
  }
  std::span<const std::string_view> page_script_hashes(std::string_view) const override {
    return {};  // the page carries no inline script
  }
};

}  // namespace

const platform::shell::AssetSource& embedded_assets() {
  static const EmbeddedAssets assets;
  return assets;
}

const platform::shell::Image& default_window_icon() {
  static const platform::shell::Image icon{kIconSize, kIconSize, icon_rgba()};
  return icon;
}

}  // namespace quorrin::app
