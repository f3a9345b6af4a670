// Build-time tool: turns the web UI's build output and the fixed entries
// into the embedded asset table. Every asset is compressed with brotli; the
// compressed bytes go into one blob that the assembler includes, and a C++
// table maps each key to its place in the blob. The script hashes of the
// content security policy ("'sha256-<base64>'" of each script's
// uncompressed bytes) are listed in key order, compared without case.
//
//   asset_gen <out_dir> <dist_dir> [key=file ...]
//
// Asset pipeline: CMake runs the Vite build of `app/ui` into the build tree,
// then `asset_gen` (built in the same tree) compresses every file and the
// fixed entries (the painted favicon, the two font files) with brotli into
// one blob that an assembler `.incbin` embeds, and writes the sorted key
// table and the script hashes (SHA-256, base64, sorted by key without case)
// as C++.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/icon.h"

namespace {

namespace stdfs = std::filesystem;

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(out_size);
  return out;
}

// Standard base64 of the SHA-256 digest.
std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr)) throw std::runtime_error("sha256 failed");
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

uint32_t crc32(const std::string& data) {
  static uint32_t table[256];
  static bool init = false;
  if (!init) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    init = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PNG of RGBA pixels with stored (uncompressed) deflate blocks: the
// table compresses it with brotli anyway.
std::string png_rgba(uint32_t w, uint32_t h, const std::vector<uint8_t>& px) {
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&px[y * w * 4]), w * 4);
  }
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size() || at == 0;) {
    size_t len = std::min<size_t>(65535, raw.size() - at);
    bool last = at + len == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(len & 0xFF);
    z += static_cast<char>(len >> 8);
    z += static_cast<char>(~len & 0xFF);
    z += static_cast<char>((~len >> 8) & 0xFF);
    z.append(raw, at, len);
    at += len;
    if (last) break;
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);
  auto chunk = [](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, crc32(body));
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string cxx_string(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::cerr << "usage: asset_gen <out_dir> <dist_dir> [key=file ...]\n";
    return 2;
  }
  stdfs::path out_dir = argv[1], dist = argv[2];
  std::map<std::string, std::string> assets;  // key -> uncompressed bytes
  for (const auto& e : stdfs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    assets["/" + stdfs::relative(e.path(), dist).generic_string()] = read_all(e.path());
  }
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) throw std::runtime_error("not key=file: " + a);
    assets[a.substr(0, eq)] = read_all(a.substr(eq + 1));
  }
  assets["/favicon.png"] = png_rgba(quorrin::app::kIconSize, quorrin::app::kIconSize, quorrin::app::icon_rgba());
  if (!assets.contains("/index.html")) throw std::runtime_error("the UI build has no index.html");

  std::string blob;
  std::ostringstream table;
  std::vector<std::pair<std::string, std::string>> scripts;  // key, hash
  size_t total_raw = 0;
  table << "// Generated by asset_gen: the embedded web UI. Do not edit.\n"
        << "#include \"app/assets_table.h\"\n\nnamespace quorrin::app::generated {\n\n"
        << "extern \"C\" const char quorrin_assets_blob[];\n\n"
        << "const AssetEntry kAssets[] = {\n";
  for (const auto& [key, bytes] : assets) {
    std::string c = brotli(bytes);
    table << "    {" << cxx_string(key) << ", " << blob.size() << ", " << c.size() << ", " << bytes.size() << "},\n";
    blob += c;
    total_raw += bytes.size();
    auto ext = key.substr(key.rfind('.') + 1);
    if (ext == "js" || ext == "mjs") scripts.emplace_back(key, "'sha256-" + sha256_base64(bytes) + "'");
  }
  std::stable_sort(scripts.begin(), scripts.end(), [](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  table << "};\nconst size_t kAssetCount = " << assets.size() << ";\n\nconst std::string_view kGlobalScriptHashes[] = {\n";
  for (const auto& [k, h] : scripts) table << "    " << cxx_string(h) << ",  // " << k << "\n";
  if (scripts.empty()) table << "    \"\",\n";
  table << "};\nconst size_t kGlobalScriptHashCount = " << scripts.size() << ";\n"
        << "const size_t kBlobSize = " << blob.size() << ";\n"
        << "const char* blob() { return quorrin_assets_blob; }\n\n}  // namespace quorrin::app::generated\n";

  stdfs::create_directories(out_dir);
  std::ofstream(out_dir / "assets_blob.bin", std::ios::binary) << blob;
  std::ofstream(out_dir / "assets_table.cpp") << table.str();
  std::ofstream(out_dir / "assets_blob.S")
      << "  .section .rodata\n  .global quorrin_assets_blob\n  .type quorrin_assets_blob, @object\n"
      << "  .balign 16\nquorrin_assets_blob:\n  .incbin \"" << (out_dir / "assets_blob.bin").string() << "\"\n"
      << "  .byte 0\n  .section .note.GNU-stack,\"\",@progbits\n";
  std::printf("asset_gen: %zu assets, %zu bytes compressed, %zu uncompressed, %zu script hashes\n", assets.size(),
              blob.size(), total_raw, scripts.size());
  return 0;
} catch (const std::exception& e) {
  std::cerr << "asset_gen: " << e.what() << "\n";
  return 1;
}
