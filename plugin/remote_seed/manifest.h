// What a folder on a host was last given from this PC: for each copied file
// its size and modification time here when it was sent, so the next copy
// sends only what changed. The base checkout's seed manifest lives in
// "<base>/.git/quorrin-seed-manifest"; a spare records the digest of the
// manifest it was built from ("quorrin-seed-stamp"), so a spare built from
// an older seed can be told apart and thrown away.
//
// The seed manifest (`plugin/remote_seed/manifest`): the base's
// "<base>/.git/quorrin-seed-manifest" lists each seeded file as
// "<size>\t<mtime seconds>\t<relpath>" as it was on this PC when sent.
// `remote_seed_base` (`plugin/remote_seed/base_seed`, shared by the batch and
// the spare refresh) freshens the base, which prints the manifest back
// between marker lines, and sends only files whose size or time changed, one
// copy per source; a copy that fails or is refused is logged and keeps the
// old entries of its files, so they go again next time ("remote_seed.manifest
// ... planned= changed= unchanged= removed= box=" and "remote_seed.base ...
// config_files= config_sources= left_to_git= round_trips= freshen= dur_ms=");
// the setup script's "manifest" step writes the new one through a temporary
// file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::remote_seed {

// relpath -> (size, mtime); ordered by the relpath's bytes.
using SeedManifest = std::map<std::string, std::pair<uint64_t, int64_t>>;

// One "<size>\t<mtime>\t<relpath>\n" line per entry, in order.
std::string seed_manifest_text(const SeedManifest& m);

struct RemoteManifest {
  enum class Kind : uint8_t { Absent, Unparsed, Present };
  Kind kind = Kind::Absent;
  SeedManifest manifest;
  // Bytes up to and including the closing marker line; 0 when none ended it.
  size_t consumed = 0;
};
// Finds the manifest section (between the marker lines) in a script's
// output. Never fails.
RemoteManifest remote_manifest_parse(std::string_view output);

// Prints "$BASE/.git/quorrin-seed-manifest" between the marker lines, or
// the absent marker; the enclosing script sets BASE.
std::string seed_manifest_print_script();

// The manifest of files below their sources as they are here now (links
// followed, as the copy follows them; mtime in whole seconds). Files that
// cannot be read, and paths with a line break, are left out.
struct ManifestSource {
  std::filesystem::path root;
  std::vector<std::string> relpaths;
};
SeedManifest seed_manifest_local(const std::vector<ManifestSource>& sources);

}  // namespace quorrin::remote_seed
