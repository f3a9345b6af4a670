/*
 * Answers request paths from a table of brotli-compressed assets. asset_answer drives the work: it
 * decodes the path, tries up to four keys in order, decompresses the first one the table holds,
 * then derives the content type, the immutable mark and, for HTML, the extended policy from the
 * key that answered. The functions share no state and work on their arguments alone.
 * percent_encode and page_sections_apply stand apart from that path.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>

#include "base/log/log.h"
#include "base/text/ascii.h"

namespace quorrin::platform::shell {

// The whole stream is handed over at once, so a decoder that asks for more input has met a
// truncated stream: the loop ends and the answer is none.
std::optional<std::string> brotli_decode(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = compressed.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  BrotliDecoderResult r;
  do {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Bytes left over behind a finished stream also count as a failure, so an entry must be exactly
  // one stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  // Without a dot the extension is empty and the type falls to octet-stream, as it does for a dot
  // in a folder name: "/a.b/c" yields "b/c". Upper-case extensions do not match.
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ttf") return "font/ttf";
  if (ext == "woff2") return "font/woff2";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

std::string csp_with_hashes(std::string_view csp, std::span<const std::string_view> global,
                            std::span<const std::string_view> page) {
  std::string extra;
  for (auto h : global) (extra += ' ') += h;
  for (auto h : page) (extra += ' ') += h;
  std::string out(csp);
  constexpr std::string_view dir = "script-src";
  size_t at = 0;
  while ((at = out.find(dir, at)) != std::string::npos) {
    // A hit counts only as a whole word: "script-src-elem" is passed over because "-" follows, and
    // the search goes on behind it.
    bool starts = at == 0 || out[at - 1] == ' ' || out[at - 1] == ';';
    if (starts && at + dir.size() <= out.size() && (at + dir.size() == out.size() || out[at + dir.size()] == ' ' || out[at + dir.size()] == ';')) break;
    at += dir.size();
  }
  if (at == std::string::npos) {
    if (!out.empty()) out += "; ";
    out += "script-src 'self'" + extra;
    return out;
  }
  // The hashes go in at the directive's end: "script-src 'self'; img-src x" with the hash h
  // becomes "script-src 'self' h; img-src x".
  size_t end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  out.insert(end, extra);
  return out;
}

bool asset_is_immutable(std::string_view key) {
  constexpr std::string_view dir = "/assets/";
  constexpr size_t kHash = 8;
  if (!key.starts_with(dir)) return false;
  std::string_view name = key.substr(dir.size());
  if (name.find('/') != std::string_view::npos) return false;
  size_t dot = name.rfind('.');
  // The shortest stem has its dot at 10, as in "a-12345678.js": one character, the dash, eight of
  // hash. This also keeps the subtractions below from wrapping under zero.
  if (dot == std::string_view::npos || dot == name.size() - 1 || dot < kHash + 2) return false;
  std::string_view hash = name.substr(dot - kHash, kHash);
  // The dash is checked at a fixed place, not searched for, because the hash may itself contain
  // dashes.
  if (name[dot - kHash - 1] != '-') return false;
  for (char c : hash)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string o;
  // Unsigned, so that bytes from 128 up still give a table index of 0 to 15 after the shift; "/"
  // (0x2F) becomes "%2F".
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (plain) {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += kHex[c >> 4];
      o += kHex[c & 15];
    }
  }
  return o;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "%41" has 0 + 2 < 3 and becomes "A", while "%4" is copied as it stands. Decoded output is
    // not scanned again, so "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = text::hex_value(s[i + 1]), b = text::hex_value(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string page_sections_apply(std::string html, const std::function<bool(std::string_view)>& shown) {
  constexpr std::string_view open = "<!--quorrin-if:";
  std::string out;
  size_t at = 0;
  for (;;) {
    auto start = html.find(open, at);
    if (start == std::string::npos) break;
    auto name_at = start + open.size();
    auto name_end = name_at;
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; };
    while (name_end < html.size() && word(html[name_end])) ++name_end;
    // The first "-->" ends the section, so sections cannot nest. A marker without an end stops the
    // loop, and the rest is copied unchanged.
    auto end = html.find("-->", name_end);
    if (end == std::string::npos) break;
    out.append(html, at, start - at);
    const std::string_view name(html.data() + name_at, name_end - name_at);
    // Showing "<!--quorrin-if:a <b>-->" leaves " <b>". A hidden or nameless section is copied with
    // its marks.
    if (!name.empty() && shown(name)) out.append(html, name_end, end - name_end);
    else out.append(html, start, end + 3 - start);
    at = end + 3;
  }
  // Handling one section moves `at` past 0, so 0 means that nothing was changed.
  if (at == 0) return html;
  out.append(html, at);
  return out;
}

AssetResponse asset_answer(const AssetSource& assets, std::string_view csp, std::string_view request_path) {
  std::string_view p = request_path;
  // Stripped before decoding, so an encoded "%2F" at the end is not taken for the trailing slash.
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) path = "/index.html";
  // The exact key comes first, so a stored file wins over a page of a similar name. The last entry
  // gives an unknown path the UI's page with status 200.
  std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (auto& key : candidates) {
    auto c = assets.compressed(key);
    if (!c) continue;
    auto body = brotli_decode(*c);
    // An entry that does not decode ends the search with 500; trying the next key would hide the
    // failure behind another page.
    if (!body) {
      log::error("shell.asset").kv("key", log::single_line(key)).kv("err", "brotliDecodeFailed");
      return {500, "asset could not be decoded", "text/plain", std::nullopt, key};
    }
    AssetResponse r{200, std::move(*body), std::string(content_type_for(key)), std::nullopt, key};
    // Only the file asked for: a missing hashed name answered by the page
    // must not be kept under that name.
    r.immutable = key == path && asset_is_immutable(key);
    if (r.content_type == "text/html") {
      // The hashes belong to the key that answered, not to the path asked for: "/about" served
      // from "/about.html" needs the hashes of "/about.html".
      r.csp = csp_with_hashes(csp, assets.global_script_hashes(), assets.page_script_hashes(key));
    }
    return r;
  }
  // Reached only when the table lacks "/index.html" as well.
  log::warn("shell.asset_not_found").kv("path", log::single_line(path));
  return {404, "not found", "text/plain", std::nullopt, {}};
}

}  // namespace quorrin::platform::shell
