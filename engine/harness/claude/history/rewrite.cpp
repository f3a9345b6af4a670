/*
 * Swaps old folder paths for new ones in plain text, JSON lines, JSONL and whole files.
 * rewrite_file_content picks the form from the file name and content. The JSON forms decode each
 * string value, pass it to rewrite_text and encode it again only if it changed. Input that fits no
 * form comes back byte for byte.
 */
#include "engine/harness/claude/history/rewrite.h"

#include <locale.h>
#include <wctype.h>

#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/text/utf8.h"
#include "engine/harness/claude/history/transcript.h"

namespace quorrin::history {

namespace {

// A text made only of separators comes back whole, so the root "/" does not become an empty path.
std::string_view trim_separators(std::string_view s) {
  std::string_view t = s;
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  return t.empty() ? s : t;
}

locale_t utf8_locale() {
  // Made once and kept for the life of the process. If the locale cannot be had it stays null, and
  // path_char then counts no character beyond ASCII as part of a path.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool path_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '/' || c == '@' || c == '\\' || c == '_' || c == '~';
  }
  // Letters and digits beyond ASCII, from the C library's Unicode tables.
  locale_t l = utf8_locale();
  return l && ::iswalnum_l(static_cast<wint_t>(c), l);
}

// The code point that ends just before byte `i`, or none at the start.
std::optional<char32_t> cp_before(std::string_view s, size_t i) {
  if (i == 0) return std::nullopt;
  size_t k = i - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
  return utf8_next(s, k);
}

std::optional<char32_t> cp_at(std::string_view s, size_t i) {
  if (i >= s.size()) return std::nullopt;
  return utf8_next(s, i);
}

bool one_json_value(std::string_view text) {
  json::ParseOptions opts;
  opts.max_depth = 128;
  thread_local json::Tape tape;
  return json::parse_tape_into(tape, text, opts).has_value();
}

}  // namespace

RewriteRules rewrite_rules_add(RewriteRules rules, std::string_view from, std::string_view to) {
  std::string_view f = trim_separators(from), t = trim_separators(to);
  // An empty search text would match without moving rewrite_text forward, and a rule from a path
  // to itself would report a change where there is none.
  if (f.empty() || f == t) return rules;
  rules.push_back({std::string(f), std::string(t)});
  return rules;
}

// Boundaries are judged on the original text and replacements are not scanned again, so one rule's
// result cannot feed another. With /a/b to /x, "/a/b/c /a/bc" becomes "/x/c /a/bc": in the second
// path 'c' continues the name. Returns none when nothing matched.
std::optional<std::string> rewrite_text(const RewriteRules& rules, std::string_view text) {
  if (rules.empty()) return std::nullopt;
  size_t p = 0;
  std::string out;
  bool changed = false;
  for (;;) {
    const RewriteRule* best = nullptr;
    size_t best_at = 0;
    for (const auto& r : rules) {
      for (size_t m = text.find(r.from, p); m != std::string_view::npos; m = text.find(r.from, m + 1)) {
        auto before = cp_before(text, m);
        if (before && path_char(*before)) continue;
        auto after = cp_at(text, m + r.from.size());
        if (after && *after != '/' && *after != '\\' && path_char(*after)) continue;
        // The earliest match wins; at the same place the longer one does, so a rule for /a/b goes
        // before one for /a.
        if (!best || m < best_at || (m == best_at && r.from.size() > best->from.size())) {
          best = &r;
          best_at = m;
        }
        break;
      }
    }
    if (!best) {
      if (!changed) return std::nullopt;
      out.append(text.substr(p));
      return out;
    }
    out.append(text.substr(p, best_at - p));
    out.append(best->to);
    p = best_at + best->from.size();
    changed = true;
  }
}

std::string rewrite_json_line(const RewriteRules& rules, std::string_view line) {
  if (rules.empty() || !one_json_value(line)) return std::string(line);
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '"') {
      out += line[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
    size_t end = std::min(line.size(), j + 1);
    std::string_view lit = line.substr(i, end - i);
    size_t k = end;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\n' || line[k] == '\f' || line[k] == '\r'))
      ++k;
    bool key = k < line.size() && line[k] == ':';
    std::optional<std::string> fresh;
    if (!key) {
      // Decoding first lets a rule with single backslashes match a path whose backslashes are
      // doubled in JSON.
      auto v = json::parse_value(lit);
      if (v && v->is_string()) fresh = rewrite_text(rules, std::string_view(v->as_string().data(), v->as_string().size()));
    }
    // An unchanged literal is copied as written, so its escapes keep their spelling.
    if (fresh) json::append_json(out, *fresh);
    else out.append(lit);
    i = end;
  }
  return out;
}

std::string rewrite_jsonl_text(const RewriteRules& rules, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    size_t len = nl == std::string_view::npos ? bytes.size() : nl + 1;
    out += rewrite_json_line(rules, bytes.substr(0, len));
    bytes.remove_prefix(len);
  }
  return out;
}

std::string rewrite_file_content(const RewriteRules& rules, const std::filesystem::path& path, std::string_view bytes) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "jsonl") return rewrite_jsonl_text(rules, bytes);
  // JSON is tried before plain text so that a document's keys are left alone.
  if (one_json_value(bytes)) return rewrite_json_line(rules, bytes);
  if (text::utf8_valid(bytes)) {
    if (auto r = rewrite_text(rules, bytes)) return *r;
  }
  return std::string(bytes);
}

}  // namespace quorrin::history
