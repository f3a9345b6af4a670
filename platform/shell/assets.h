// The asset protocol: answers the page's requests from the embedded asset
// table (brotli-compressed, keyed by URL path), with the fallback to the
// UI's page, the content type and, for HTML, the content security policy
// extended by the table's script hashes.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorrin::platform::shell {

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The compressed bytes stored under `key`, exact match.
  virtual std::optional<std::string_view> compressed(std::string_view key) const = 0;
  virtual std::span<const std::string_view> global_script_hashes() const = 0;
  // Hashes of the inline scripts of one page (none for pages not listed).
  virtual std::span<const std::string_view> page_script_hashes(std::string_view page) const = 0;
};

struct AssetResponse {
  int status = 200;
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // set for HTML pages
  std::string key;                 // the table key that answered
  bool immutable = false;          // the asked file itself, named by its content's hash
};

// Decompresses a brotli stream; none when it is not one.
std::optional<std::string> brotli_decode(std::string_view compressed);

std::string_view content_type_for(std::string_view key);

// A file of the page's build under "/assets/" whose name ends in its
// content's hash ("name-XXXXXXXX.ext", eight letters of the bundler's
// base64url alphabet): every build names changed files anew, so the file
// under such a name never changes and a browser may keep it.
bool asset_is_immutable(std::string_view key);

// "%xx" escapes decoded; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view s);
// Every byte but ASCII letters, digits, "-" and "_" as "%XX": fit for one
// path segment or a form's address.
std::string percent_encode(std::string_view s);

// The policy with `script-src` extended by the global hashes, then the
// page's own ('self' stays first).
std::string csp_with_hashes(std::string_view csp, std::span<const std::string_view> global,
                            std::span<const std::string_view> page);

// The page's optional sections, `<!--quorrin-if:NAME ...-->` (NAME of
// letters, digits and "-"), shown by taking their comment marks away where
// `shown(NAME)` holds; left as comments otherwise.
std::string page_sections_apply(std::string html, const std::function<bool(std::string_view)>& shown);

// Resolves a request path (without query) as the shell does: drop one
// trailing "/", percent-decode, "" is "/index.html"; then the key, key +
// ".html", key + "/index.html", "/index.html".
AssetResponse asset_answer(const AssetSource& assets, std::string_view csp, std::string_view request_path);

}  // namespace quorrin::platform::shell
