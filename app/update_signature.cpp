// The update archive's signature: a minisign signature (prehashed or
// legacy) by the configured release key, whose trusted comment names the version
// the feed announced. OpenSSL's Ed25519 and BLAKE2b-512 do the cryptography.
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "app/updater.h"
#include "app/context.h"
#include "base/text/utf8.h"
#include "base/text/lines.h"

namespace quorrin::app {

namespace {

constexpr std::string_view kFail = "signature verification failed: ";

std::unexpected<std::string> fail(std::string_view why) { return std::unexpected(std::string(kFail) + std::string(why)); }

}  // namespace

// The key and the signature both arrive as base64 around a whole minisign file. This takes off
// that outer layer; the key and signature lines inside are base64 again and are decoded by
// update_signature_verify.
std::expected<std::string, std::string> update_signature_decode(std::string_view text) {
  auto bytes = base64_decode_strict(text);
  if (!bytes) return fail(bytes.error());
  if (!text::utf8_valid(*bytes)) return fail("key or signature is not UTF-8");
  return *bytes;
}

namespace {

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into the text passed in, so the decoded file must outlive the returned vector.
  std::vector<std::string_view> lines;
  for (auto line : text::lines(text)) lines.push_back(line);
  return lines;
}

// False covers a wrong signature and any OpenSSL failure alike, so a caller cannot take a setup
// error for a match. The digest argument is null because Ed25519 hashes within the algorithm, and
// the message goes in with a single call.
bool ed25519_verify(const std::array<uint8_t, 32>& pk, std::string_view sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Drops every leading 'v', so "v1.2.0" and "1.2.0" compare as the same version.
std::string_view strip_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

}  // namespace

// Works from the outside in: the key file, the signature file, the key id, the archive's
// signature, the trusted comment's signature, and last the version. The version is read only after
// the comment holding it has been verified, so that order must stay.
std::expected<void, std::string> update_signature_verify(std::string_view archive, std::string_view signature_text,
                                                         std::string_view key_text, std::string_view announced,
                                                         bool require_signed_version) {
  auto key_file = update_signature_decode(key_text);
  if (!key_file) return std::unexpected(key_file.error());
  auto key_lines = file_lines(*key_file);
  if (key_lines.size() < 2 || !key_lines[0].starts_with("untrusted comment: ")) return fail("the public key file is not a minisign key");
  auto key = base64_decode_strict(key_lines[1]);
  if (!key) return fail("the public key: " + key.error());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key, which is why the copy below
  // starts at offset 10.
  if (key->size() != 42 || key->substr(0, 2) != "Ed") return fail("the public key is not an Ed25519 minisign key");
  std::array<uint8_t, 32> pk{};
  std::memcpy(pk.data(), key->data() + 10, 32);

  auto sig_file = update_signature_decode(signature_text);
  if (!sig_file) return std::unexpected(sig_file.error());
  auto lines = file_lines(*sig_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines are needed: the untrusted comment, the signature, the trusted comment and the
  // signature over that comment.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(kTrusted))
    return fail("the signature file is not a minisign signature");
  auto sig = base64_decode_strict(lines[1]);
  if (!sig) return fail("the signature: " + sig.error());
  auto global = base64_decode_strict(lines[3]);
  if (!global) return fail("the trusted comment's signature: " + global.error());
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of Ed25519 signature; the comment's signature
  // is the bare 64. The fixed offsets below rest on these lengths.
  if (sig->size() != 74 || global->size() != 64) return fail("the signature has the wrong length");
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "ED" && alg != "Ed") return fail("unknown signature algorithm");
  // Comparing the ids only gives a clearer message for a wrong key; the Ed25519 checks below are
  // what decide.
  if (std::string_view(*sig).substr(2, 8) != std::string_view(*key).substr(2, 8))
    return fail("the signature was made with another key");
  // "ED" signs the archive's BLAKE2b-512 (minisign's default), the legacy
  // "Ed" the archive itself.
  std::string_view signed_bytes = archive;
  // Declared outside the branch because signed_bytes may point into it until the signature has
  // been checked.
  std::array<unsigned char, 64> digest{};
  if (alg == "ED") {
    unsigned int digest_len = 0;
    if (EVP_Digest(archive.data(), archive.size(), digest.data(), &digest_len, EVP_blake2b512(), nullptr) != 1 ||
        digest_len != 64)
      return fail("the archive could not be hashed");
    signed_bytes = std::string_view(reinterpret_cast<const char*>(digest.data()), 64);
  }
  std::string_view raw_sig = std::string_view(*sig).substr(10, 64);
  if (!ed25519_verify(pk, raw_sig, signed_bytes)) return fail("the signature does not match the update");
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 raw signature bytes followed by the comment's text. That
  // ties the comment to this archive, so a comment taken from another release's signature fails.
  std::string signed_part = std::string(raw_sig) + std::string(comment);
  if (!ed25519_verify(pk, *global, signed_part)) return fail("the trusted comment's signature does not match");

  std::optional<std::string_view> signed_version;
  // Walks the tab-separated fields and stops at the first that starts with "version:". From
  // "timestamp:1", "file:a" and "version:1.2.0" it skips two and keeps "1.2.0". When no tab is
  // left, the rest is the last field.
  for (std::string_view rest = comment;;) {
    auto tab = rest.find('\t');
    auto field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    // A signature without a version passes only when the configuration does not ask for one;
    // nothing then links the archive to the announced version.
    if (require_signed_version) return fail("the signature carries no version");
    return {};
  }
  // When both versions parse, all five parts must agree, build metadata too, so "1.2.0+1" does not
  // match "1.2.0+2". If either does not parse, the two texts must be identical, a leading 'v'
  // included.
  auto a = semver_parse(strip_v(*signed_version)), b = semver_parse(strip_v(announced));
  bool match = a && b ? a->major == b->major && a->minor == b->minor && a->patch == b->patch && a->pre == b->pre &&
                            a->build == b->build
                      : *signed_version == announced;
  if (!match) return fail("signed for " + std::string(*signed_version) + ", announced as " + std::string(announced));
  return {};
}

}  // namespace quorrin::app
