// The generated asset table's layout (assets_table.cpp is written by
// asset_gen at build time) and the asset source over it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorrin::app::generated {

struct AssetEntry {
  std::string_view key;
  size_t offset;
  size_t compressed;
  size_t uncompressed;
};

extern const AssetEntry kAssets[];  // sorted by key (byte order)
extern const size_t kAssetCount;
extern const std::string_view kGlobalScriptHashes[];
extern const size_t kGlobalScriptHashCount;
extern const size_t kBlobSize;
const char* blob();

}  // namespace quorrin::app::generated
