/*
 * Masks credentials and host names in remote output by walking each line word by word, and builds
 * the error texts of bounded subprocess runs. For output, transport_log_output_detail repairs the
 * bytes and trims a cut head, transport_redact_text skips ssh's own lines and hands the others to
 * a new SecretWalk, and the length limit comes last. The walk carries state from word to word,
 * because a key, its separator and its value may stand in separate words. A value under a key is
 * judged more strictly than a word standing alone. The two run functions differ in where stdin
 * comes from and share bounded_result for their errors.
 */
#include "plugin/transport/redact.h"

#include <array>

#include "base/text/ascii.h"
#include "base/text/digits.h"
#include "base/text/utf8.h"
#include "kit/log.h"

namespace quorrin::transport {

using namespace quorrin::text;

namespace {

// Peeled off both ends of a word before it is judged, so (Bearer) still counts as a scheme word.
// The equals sign is left out because it separates a key from its value.
constexpr std::string_view kPunct = "'`()[]{}<>,;:.\"";
constexpr std::string_view kQuotes = "\"'`";
// Characters that end an unquoted value. Thanks to the ampersand, a=1&token=x&b=2 loses only the
// x.
constexpr std::string_view kValueEnd = "&;,'`)]}>\"";
constexpr std::string_view kSchemeSep = ",;:";
// Looked for anywhere inside a lower-cased key, so entries must be lower case: "passw" covers
// password and passwd. The array size must equal the number of entries, since a left-over empty
// entry would be found in every key.
constexpr std::array<std::string_view, 11> kSecretWords = {"token",  "secret", "passw",     "pwd", "auth",   "cookie",
                                                           "credential", "key", "signature", "bearer", "private"};
// Compared with the start of a line after its white space, case-sensitively. Here too the size
// must match the entries: an empty view is a prefix of every line and would drop all output.
constexpr std::array<std::string_view, 12> kDroppedLines = {
    "ssh:",        "Warning:",          "Connection to ",       "Connection closed by ",
    "Connection reset by ", "Received disconnect from ", "Disconnected from ", "Shared connection to ",
    "Timeout, ",   "client_loop:",      "kex_exchange_identification:", "packet_write_wait:"};

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_key_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

std::string_view strip(std::string_view s, std::string_view set) {
  while (!s.empty() && in(set, s.front())) s.remove_prefix(1);
  while (!s.empty() && in(set, s.back())) s.remove_suffix(1);
  return s;
}
std::string_view cut_hash(std::string_view s) { return s.substr(0, s.find('#')); }

bool is_key_name(std::string_view s) {
  if (s.empty()) return false;
  bool letter = false;
  for (char c : s) {
    if (!is_key_char(c)) return false;
    letter |= is_alpha(c);
  }
  return letter;
}

bool is_secret_key(std::string_view key) {
  std::string k = ascii_lower(key);
  for (auto w : kSecretWords)
    if (k.find(w) != std::string::npos) return true;
  return false;
}

bool is_scheme_word(std::string_view s) { return ascii_iequals(s, "basic") || ascii_iequals(s, "bearer"); }

// Length of the Unicode white space at s[i], 0 when there is none.
size_t space_len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  // Reads past the end give 0, which matches no continuation byte, so a multi-byte sequence cut
  // off by the end of the line is simply not white space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
  if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
    return 3;
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// The views point into the line, which must outlive them. No word is ever empty, so the walk may
// call front() and back() without a check.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    size_t n = space_len(line, i);
    if (n) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Under a key, 16 characters of the base64 alphabet are enough, with no mix of cases or digits
// asked for; that is why path=/usr/local/bin/node gets masked while the bare path stays.
bool value_looks_secret(std::string_view v) {
  return transport_redact_looks_like_secret(v, 16) || transport_redact_base64_token(v, 16);
}

// The length of a scheme word ("basic", "bearer") that is the whole run of
// letters at w[p], 0 when there is none.
size_t scheme_at(std::string_view w, size_t p) {
  size_t e = p;
  while (e < w.size() && is_alpha(w[e])) ++e;
  // The whole run of letters must match: "Bearer:abc" gives 6, "bearers" gives 0.
  return is_scheme_word(w.substr(p, e - p)) ? e - p : 0;
}

// Where a value that starts at p ends: after its closing quote, else at the
// first terminator, else at the end of the word.
size_t value_end(std::string_view w, size_t p, bool stop_at_hash) {
  if (p < w.size() && in(kQuotes, w[p])) {
    size_t q = w.find(w[p], p + 1);
    if (q != std::string_view::npos) return q + 1;
    // With no closing quote the opening one is skipped; it is itself a terminator, and the loop
    // below would otherwise find an empty value.
    ++p;
  }
  for (size_t i = p; i < w.size(); ++i) {
    if (in(kValueEnd, w[i]) || (stop_at_hash && w[i] == '#')) return i;
  }
  return w.size();
}

// A letter or a digit, of any script: every byte of a multi-byte character
// counts as one.
bool alnum_any(unsigned char c) { return is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c >= 0x80; }

bool has_ipv4(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && !is_digit(w[i])) ++i;
  if (i == w.size()) return false;
  size_t e = i;
  while (e < w.size() && (is_digit(w[e]) || w[e] == '.')) ++e;
  std::string_view run = w.substr(i, e - i);
  int parts = 0;
  size_t s = 0;
  while (true) {
    size_t d = run.find('.', s);
    std::string_view part = run.substr(s, d == std::string_view::npos ? std::string_view::npos : d - s);
    if (part.size() > 3 || !text::digits_value(part, 255)) return false;
    ++parts;
    if (d == std::string_view::npos) break;
    s = d + 1;
  }
  return parts == 4;
}

bool is_host_like(std::string_view w) {
  if (w.find("://") != std::string_view::npos) return true;
  size_t at = w.find('@');
  // Both sides of the @ need a letter or digit, so a lone @ or one among punctuation is no
  // user-and-host pair.
  if (at != std::string_view::npos) {
    bool before = false, after = false;
    for (size_t i = 0; i < at; ++i) before |= alnum_any(static_cast<unsigned char>(w[i]));
    for (size_t i = at + 1; i < w.size(); ++i) after |= alnum_any(static_cast<unsigned char>(w[i]));
    if (before && after) return true;
  }
  return has_ipv4(w);
}

// What a word ending in a separator says about the next one: after secret it is masked whatever it
// holds, after other only when it looks like a secret.
enum class Carried : uint8_t { none, secret, other };

// The walk of one line's words, with the state kept between words.
class SecretWalk {
 public:
  // The order of the checks matters: an open quote swallows words first, then a scheme's
  // credential is masked, then a new scheme word is noticed, then a carried value is judged, and
  // only then is the word searched for keys.
  std::vector<std::string> run(std::string_view line) {
    auto words = split_words(line);
    for (size_t n = 0; n < words.size(); ++n) {
      std::string_view w = words[n];
      Carried carried_in = carried_;
      carried_ = Carried::none;
      std::optional<std::string> prev_in = std::move(prev_key_);
      // A moved-from optional still holds a value, so it has to be reset; otherwise the key would
      // live on past the next word.
      prev_key_.reset();
      // The mask was already written when the quote opened, so the words up to the closing quote
      // vanish without output.
      if (open_quote_) {
        if (w.ends_with(*open_quote_)) open_quote_.reset();
        continue;
      }
      if (pending_) {
        out_.emplace_back(kMask);
        pending_ = false;
        continue;
      }
      // Comes before the carried check: in "auth= Bearer credential" the scheme word stays
      // readable and the mask moves on to the credential. The other way round, Bearer would be
      // masked and the credential printed.
      if (is_scheme_word(strip(w, kPunct))) {
        out_.emplace_back(w);
        pending_ = true;
        continue;
      }
      if (carried_in == Carried::secret ||
          (carried_in == Carried::other && value_looks_secret(cut_hash(strip(w, kPunct))))) {
        out_.emplace_back(kMask);
        // A masked value that opens a quote without closing it, as in password = "a b c", takes
        // the following words with it. A word that is just one quote counts as opening.
        if (in(kQuotes, w.front()) && !(w.size() > 1 && w.back() == w.front())) open_quote_ = w.front();
        continue;
      }
      if (auth_prefix(w)) continue;
      bool end_line = false;
      scan(w, prev_in, end_line);
      // The scan saw a secret key ending in a colon; one mask stands for all the words left, and
      // none is written when the line ends there.
      if (end_line_mask_) {
        end_line_mask_ = false;
        if (n + 1 < words.size()) out_.emplace_back(kMask);
        break;
      }
      if (end_line) break;
    }
    return std::move(out_);
  }

 private:
  // Handles a scheme joined to its credential, Bearer:abc becoming Bearer: and the mask. Without a
  // separator from kSchemeSep it returns false and writes nothing, so Bearer=abc goes on to scan,
  // where bearer is a secret key.
  bool auth_prefix(std::string_view w) {
    size_t o = 0;
    while (o < w.size() && in(kPunct, w[o])) ++o;
    size_t len = scheme_at(w, o);
    if (len == 0) return false;
    size_t p = o + len, s = p;
    while (s < w.size() && in(kSchemeSep, w[s])) ++s;
    if (s == p || s == w.size()) return false;
    size_t e = value_end(w, s, false);
    out_.push_back(std::string(w.substr(0, s)) + std::string(kMask) + std::string(w.substr(e)));
    return true;
  }

  // Rewrites one word into res. Everything before `copied` is already in res or masked away, and
  // `i` is where the next separator is looked for, so one word may hold several key and value
  // pairs.
  void scan(std::string_view w, const std::optional<std::string>& prev_in, bool& end_line) {
    std::string res;
    size_t copied = 0, i = 0;
    bool counted_any = false;
    while (i < w.size()) {
      size_t s = w.find_first_of(":=", i);
      if (s == std::string_view::npos) break;
      // Walks back from the separator over key characters and then drops leading dashes:
      // --password= gives password, and in a=1&token=x the walk for the second key stops at the
      // ampersand.
      size_t k = s;
      while (k > 0 && is_key_char(w[k - 1])) --k;
      while (k < s && w[k] == '-') ++k;
      std::string key(w.substr(k, s - k));
      // The word starts with its separator, as in "password = x", so the key is the word before
      // it.
      if (key.empty() && s == 0 && prev_in) key = *prev_in;
      bool counted = is_key_name(key);
      if (counted && w[s] == ':') {
        if (w.substr(s + 1).starts_with("//")) counted = false;
        // A colon between the scheme and the first slash, question mark or hash belongs to
        // user:password or host:port and is not a key's. The subtraction below cannot wrap: two
        // slashes follow u, so a later colon is at u + 3 or beyond.
        size_t u = w.rfind("://", s == 0 ? 0 : s - 1);
        if (u != std::string_view::npos && u < s) {
          std::string_view between = w.substr(u + 3, s - (u + 3));
          if (between.find_first_of("/?#") == std::string_view::npos) counted = false;
        }
      }
      if (!counted) {
        i = s + 1;
        continue;
      }
      counted_any = true;
      bool secret = is_secret_key(key);
      size_t after = s + 1;
      if (after == w.size()) {
        // The value is in the next word. After an equals sign one word is enough, but a secret key
        // with a colon masks the rest of the line, since such a value may contain spaces.
        if (w[s] == '=')
          carried_ = secret ? Carried::secret : Carried::other;
        else if (!secret)
          carried_ = Carried::other;
        else
          end_line_mask_ = true;
        break;
      }
      // Value joined to the colon: the rest of the word becomes the mask and run drops the words
      // after it, so "Password:hunter2 dropped words" ends at the mask.
      if (secret && w[s] == ':') {
        res += w.substr(copied, after - copied);
        res += kMask;
        copied = w.size();
        end_line = true;
        break;
      }
      if (in(kQuotes, w[after])) {
        size_t q = w.find(w[after], after + 1);
        std::string_view content = w.substr(after + 1, q == std::string_view::npos ? std::string_view::npos : q - after - 1);
        if (secret || value_looks_secret(cut_hash(strip(content, kPunct)))) {
          res += w.substr(copied, after + 1 - copied);
          res += kMask;
          // The quote runs on into later words; open_quote_ makes run skip them up to the closing
          // one.
          if (q == std::string_view::npos) {
            open_quote_ = w[after];
            copied = w.size();
            break;
          }
          // Copying resumes at the closing quote, which stays in the output, while the search
          // resumes behind it.
          copied = q;
          i = q + 1;
        } else {
          // A harmless quoted value is searched again from its start, because it may hold a key of
          // its own.
          i = after;
        }
        continue;
      }
      // The value starts with a scheme word. If the word ends there, the credential is the next
      // word and pending_ masks it; if a separator follows, the credential is in this word.
      if (size_t len = scheme_at(w, after); len != 0) {
        size_t se = after + len;
        while (se < w.size() && in(kSchemeSep, w[se])) ++se;
        if (se == w.size() || se > after + len) {
          if (se == w.size()) {
            pending_ = true;
            if (secret) {
              res += w.substr(copied, after - copied);
              res += kMask;
            } else {
              res += w.substr(copied, se - copied);
            }
            copied = w.size();
            break;
          }
          // A secret key hides the scheme too: auth=Bearer:xyz becomes auth= and the mask, whereas
          // x=Bearer:xyz keeps x=Bearer: in front of it.
          size_t mstart = secret ? after : se;
          size_t e = value_end(w, se, false);
          res += w.substr(copied, mstart - copied);
          res += kMask;
          copied = e;
          i = e;
          continue;
        }
      }
      // A hash ends an ordinary value but is part of a secret one, so the text behind it is masked
      // as well.
      size_t e = after;
      while (e < w.size() && !in(kValueEnd, w[e]) && (secret || w[e] != '#')) ++e;
      std::string_view val = w.substr(after, e - after);
      // Catches a scheme word behind punctuation, such as x=(Bearer, which scheme_at misses
      // because the value does not start with a letter.
      if (e == w.size() && is_scheme_word(strip(val, kPunct))) pending_ = true;
      if (secret || value_looks_secret(cut_hash(strip(val, kPunct)))) {
        res += w.substr(copied, after - copied);
        res += kMask;
        copied = e;
        i = e;
      } else {
        // Only the separator is passed, so nested pairs are found: env=token=abc first yields env,
        // then token, and ends as env=token= with the mask.
        i = after;
      }
    }
    res += w.substr(copied);
    // The host test takes the original word and wins over partial masks: a URL with user, host and
    // token collapses into one host mask. A word standing alone must reach 32 characters before
    // its shape counts.
    if (is_host_like(w))
      out_.emplace_back(kHostMask);
    else if (transport_redact_looks_like_secret(strip(res, kPunct), 32))
      out_.emplace_back(kMask);
    else
      out_.push_back(std::move(res));
    // Remembers a bare word such as password or --password. It matters only if the next word
    // begins with a colon or an equals sign.
    if (!counted_any) {
      std::string_view cand = strip(w, kQuotes);
      while (!cand.empty() && cand.front() == '-') cand.remove_prefix(1);
      if (is_key_name(cand)) prev_key_ = std::string(cand);
    }
  }

  std::vector<std::string> out_;
  std::optional<char> open_quote_;
  bool pending_ = false;
  bool end_line_mask_ = false;
  Carried carried_ = Carried::none;
  std::optional<std::string> prev_key_;
};

// Keeps the last `limit` characters, never cutting inside one.
std::string keep_last_chars(std::string s, size_t limit) {
  size_t count = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
  // characters.
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++count;
  if (count <= limit) return s;
  size_t drop = count - limit, i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      // Stops only on a first byte, which keeps the result valid UTF-8 when the input is.
      if (drop == 0) break;
      --drop;
    }
    ++i;
  }
  return s.substr(i);
}

}  // namespace

// Accepts the standard and the URL-safe alphabet with at most two padding signs; the padding does
// not count towards min_len.
bool transport_redact_base64_token(std::string_view s, size_t min_len) {
  size_t eq = 0;
  while (eq < s.size() && s[s.size() - 1 - eq] == '=') ++eq;
  if (eq > 2) return false;
  s.remove_suffix(eq);
  if (s.size() < min_len) return false;
  for (char c : s)
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '/' || c == '-' || c == '_')) return false;
  return true;
}

// Any one of four shapes is enough. The UUID and the three dotted parts have fixed sizes and
// ignore min_len; the hex and the mixed shape need it.
bool transport_redact_looks_like_secret(std::string_view s, size_t min_len) {
  if (s.size() == 36) {
    bool uuid = true;
    for (size_t i = 0; i < 36 && uuid; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        uuid = s[i] == '-';
      else
        uuid = is_hex(s[i]);
    }
    if (uuid) return true;
  }
  {
    // Exactly three dot-separated parts of at least 8 characters each, the shape of a JSON Web
    // Token.
    int parts = 0;
    bool ok = true;
    size_t st = 0;
    while (ok) {
      size_t d = s.find('.', st);
      std::string_view p = s.substr(st, d == std::string_view::npos ? std::string_view::npos : d - st);
      ok = p.size() >= 8;
      for (char c : p) ok = ok && (is_alpha(c) || is_digit(c) || c == '-' || c == '_');
      ++parts;
      if (d == std::string_view::npos) break;
      st = d + 1;
    }
    if (ok && parts == 3) return true;
  }
  if (s.size() >= min_len) {
    bool hex = true;
    for (char c : s) hex = hex && is_hex(c);
    if (hex) return true;
  }
  // Lower case, upper case and a digit must all occur, which spares long ordinary words; a leading
  // slash marks a path.
  if (transport_redact_base64_token(s, min_len) && !s.starts_with('/')) {
    bool lo = false, up = false, dg = false;
    for (char c : s) {
      lo |= c >= 'a' && c <= 'z';
      up |= c >= 'A' && c <= 'Z';
      dg |= is_digit(c);
    }
    if (lo && up && dg) return true;
  }
  return false;
}

// Each line gets a new walk, since run moves the words out and may stop with state still set.
std::vector<std::string> transport_redact_secrets(std::string_view line) { return SecretWalk{}.run(line); }

std::string transport_redact_text(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    size_t lead = 0;
    while (lead < line.size()) {
      size_t n = space_len(line, lead);
      if (!n) break;
      lead += n;
    }
    std::string_view body = line.substr(lead);
    bool dropped = false;
    for (auto p : kDroppedLines) dropped |= body.starts_with(p);
    if (!dropped) {
      for (auto& w : transport_redact_secrets(line)) {
        if (!out.empty()) out += ' ';
        out += w;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Cut after masking: an earlier cut could part a value from the key that gives it away.
  return keep_last_chars(std::move(out), kDetailLimit);
}

std::string transport_log_output_detail(std::string_view bytes, bool truncated) {
  std::string text = utf8_lossy(bytes);
  if (!truncated) return transport_redact_text(text);
  // The kept part may begin inside a line, possibly inside a secret: only
  // what follows the first control character is whole.
  size_t cut = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A tab is no boundary, as it can stand inside a line.
    if ((c < 32 && c != '\t') || c == 127) {
      cut = i + 1;
      break;
    }
    // U+0080 to U+009F are control characters too, written in UTF-8 as 0xc2 and one more byte.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        cut = i + 2;
        break;
      }
    }
  }
  std::string rest = cut == std::string::npos ? std::string() : text.substr(cut);
  std::string detail = transport_redact_text(rest);
  if (!detail.empty()) return detail;
  // The class comes from the whole text, cut head and dropped lines included; only its fixed name
  // is printed, never the text.
  return "[detail withheld: output truncated, class=" + std::string(ssh_failure_classify(text)) + "]";
}

// Patterns are compared with lower-cased text and must be lower case themselves. The result points
// to a literal and outlives the argument.
std::string_view ssh_failure_classify(std::string_view text) {
  std::string t = ascii_lower(text);
  static constexpr std::array<std::string_view, 8> auth = {
      "permission denied", "authentication failed",  "too many authentication failures",
      "no supported authentication methods", "host key verification failed", "remote host identification has changed",
      "incorrect passphrase", "bad passphrase"};
  static constexpr std::array<std::string_view, 14> unreachable = {
      "could not resolve hostname", "name or service not known", "nodename nor servname",
      "temporary failure in name resolution", "connection refused", "connection timed out",
      "operation timed out", "no route to host", "network is unreachable", "host is down",
      "connection closed by", "connection reset by", "kex_exchange_identification", "timeout, server"};
  // Authentication goes first, so a text with both "connection refused" and "permission denied" is
  // "auth".
  for (auto p : auth)
    if (t.find(p) != std::string::npos) return "auth";
  for (auto p : unreachable)
    if (t.find(p) != std::string::npos) return "unreachable";
  return "other";
}

namespace {

// Any finished run passes through as a value. The label goes into error texts and the log line
// unchanged, so it should be a fixed operation name.
std::expected<kit::RunOutput, std::string> bounded_result(std::expected<kit::RunOutput, kit::RunError> r,
                                                          const kit::SubprocessOptions& opts, std::string_view label) {
  if (r) return std::move(*r);
  const auto& e = r.error();
  switch (e.kind) {
    case kit::RunError::Kind::Spawn:
      return std::unexpected("failed to start " + std::string(label) + ": " + e.error.message() + " (os error " +
                             std::to_string(e.error.value()) + ")");
    case kit::RunError::Kind::Stopped: {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout).count();
      // Whole seconds, rounded down: a budget of 2500 ms reads "2s" in the error, while the log
      // line keeps 2500.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts.timeout).count();
      kit::warn("remote.timed_out").kv("op", label).kv("budget_ms", ms);
      return std::unexpected(std::string(label) + " timed out after " + std::to_string(secs) + "s");
    }
    case kit::RunError::Kind::Wait: break;
  }
  return std::unexpected(std::string(label) + " failed: " + e.text());
}

}  // namespace

std::expected<kit::RunOutput, std::string> transport_run_bounded(const platform::Command& cmd,
                                                                 std::optional<std::string_view> stdin_bytes,
                                                                 const kit::SubprocessOptions& opts,
                                                                 std::string_view label) {
  return bounded_result(kit::subprocess_run(cmd, stdin_bytes, opts), opts, label);
}

std::expected<kit::RunOutput, std::string> transport_run_bounded_from(const platform::Command& cmd, int stdin_fd,
                                                                      const kit::SubprocessOptions& opts,
                                                                      std::string_view label) {
  return bounded_result(kit::subprocess_run_from(cmd, stdin_fd, opts), opts, label);
}

}  // namespace quorrin::transport
