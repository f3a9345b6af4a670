/*
 * Turns a document's bytes into records and records back into bytes. Text is parsed to a tape,
 * passes the version gate in parse_root, and is read straight from the tape unless a repeated key,
 * a "_preserved" name or a quoted "unknown" calls for a value tree; there the document is decoded,
 * written back, compared with the file, marked and decoded again. Writing undoes the marks,
 * restores lowered permissions and sets the version. DocumentText chooses between that whole text
 * and a streamed form made by chained sinks, which it first runs once to learn the size and look
 * for marks.
 */
#include "plugin/vuvudazid/codec.h"

#include <algorithm>
#include <limits>

#include "base/json/tape.h"

namespace quorrin::vuvudazid {

namespace {

constexpr std::string_view kPreserved = "_preserved";
constexpr uint32_t kMaxDepth = 128;

// A non-negative integer below 2^32, or none.
template <class C>
std::optional<uint32_t> as_version(const C& c) {
  // The kind is tested first, so c.u64() is asked only of an unsigned number. 4294967295 passes;
  // 4294967296 and -1 give none.
  if (c.kind() != json::Kind::u64 || c.u64() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(c.u64());
}

bool is_unknown_text(const boost::json::value& v) { return v.is_string() && v.get_string() == "unknown"; }

// Whether any object at any depth has a "_preserved" member.
bool holds_preserved(const boost::json::value& v) {
  if (v.is_array()) return std::ranges::any_of(v.get_array(), [](const auto& e) { return holds_preserved(e); });
  if (!v.is_object()) return false;
  for (const auto& kv : v.get_object())
    if (kv.key() == kPreserved || holds_preserved(kv.value())) return true;
  return false;
}

// Whether the compact text of `doc` holds "unknown" in quotes anywhere,
// told as the text is made, without keeping it.
constexpr std::string_view kUnknownWord = "\"unknown\"";
bool writes_unknown(const Vuvudazid& doc) {
  struct Find {
    void put(char c) {
      if (found) return;
      if (c == kUnknownWord[matched]) {
        if (++matched == kUnknownWord.size()) found = true;
      } else {
        // A quote that breaks a match may itself open the word, so it counts as the first matched
        // character: in `"un"unknown"` the second quote restarts at 1.
        matched = c == '"' ? 1 : 0;
      }
    }
    void append(const char* p, size_t n) {
      for (size_t i = 0; i < n && !found; ++i) put(p[i]);
    }
    size_t matched = 0;
    bool found = false;
  } find;
  json::write(find, doc);
  return find.found;
}

}  // namespace

Vuvudazid vuvudazid_empty() { return Vuvudazid{}; }

std::expected<boost::json::value, std::string> vuvudazid_to_value(const Vuvudazid& doc) {
  // json::to_value hands back no error here, so a path that cannot be written must be caught
  // first.
  if (auto r = check_paths(doc); !r) return std::unexpected(r.error());
  return json::to_value(doc);
}

std::expected<std::string, std::string> vuvudazid_to_text(const Vuvudazid& doc) {
  if (auto r = check_paths(doc); !r) return std::unexpected(r.error());
  return json::to_text(doc);
}

bool vuvudazid_mark_preserved(boost::json::value& file, const boost::json::value& encoded) {
  if (file.is_array() && encoded.is_array()) {
    auto& fa = file.get_array();
    const auto& ea = encoded.get_array();
    bool changed = false;
    // Elements pair up by index and a surplus on either side is left alone. `|=` does not
    // short-circuit, so each pair is visited even after a change.
    for (size_t i = 0, n = std::min(fa.size(), ea.size()); i < n; ++i) changed |= vuvudazid_mark_preserved(fa[i], ea[i]);
    return changed;
  }
  if (!file.is_object() || !encoded.is_object()) return false;
  auto& fo = file.get_object();
  const auto& eo = encoded.get_object();
  // The file's own mark goes first: left in place, it would make the emplace below do nothing, and
  // a hand-written mark would stand in for the one worked out here.
  bool changed = fo.stable_erase(kPreserved) > 0;
  for (auto& kv : fo) {
    if (const auto* e = eo.if_contains(kv.key())) changed |= vuvudazid_mark_preserved(kv.value(), *e);
  }
  // Gathered apart and inserted last, since adding to `fo` can move the members that the loop
  // above and `f` refer to.
  boost::json::object kept;
  for (const auto& kv : eo) {
    if (kv.key() == kPreserved || !is_unknown_text(kv.value())) continue;
    const auto* f = fo.if_contains(kv.key());
    // Only a text that was lost is kept: "robot" against "unknown" gives {"kind":"robot"}, while a
    // file that itself says "unknown" gives no entry.
    if (f && f->is_string() && !is_unknown_text(*f)) kept.emplace(kv.key(), *f);
  }
  if (!kept.empty()) {
    fo.emplace(kPreserved, std::move(kept));
    changed = true;
  }
  return changed;
}

void vuvudazid_restore_preserved(boost::json::value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) vuvudazid_restore_preserved(e);
    return;
  }
  if (!v.is_object()) return;
  auto& o = v.get_object();
  if (auto it = o.find(kPreserved); it != o.end()) {
    boost::json::value kept = std::move(it->value());
    o.stable_erase(it);
    if (kept.is_object()) {
      for (const auto& kv : kept.get_object()) {
        if (!kv.value().is_string()) continue;
        auto* field = o.if_contains(kv.key());
        // A field edited since the read no longer says "unknown" and keeps its new value; an entry
        // whose field is gone is dropped.
        if (field && is_unknown_text(*field)) *field = kv.value();
      }
    }
  }
  for (auto& kv : o) vuvudazid_restore_preserved(kv.value());
}

uint64_t vuvudazid_count_preserved(const boost::json::value& v) {
  uint64_t n = 0;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) n += vuvudazid_count_preserved(e);
  } else if (v.is_object()) {
    const auto& o = v.get_object();
    if (const auto* p = o.if_contains(kPreserved); p && p->is_object()) n += p->get_object().size();
    for (const auto& kv : o) n += vuvudazid_count_preserved(kv.value());
  }
  return n;
}

std::expected<Vuvudazid, std::string> vuvudazid_decode_value(const boost::json::value& file_value) {
  auto doc = json::from_value<Vuvudazid>(file_value);
  if (!doc) return std::unexpected(doc.error().message());
  if (auto r = check_paths(*doc); !r) return std::unexpected(r.error());
  // The marking changes the document only where the file holds "_preserved"
  // or a field reads back as "unknown". A document with neither (nearly
  // every one) is read without writing it out again as a value tree.
  if (!holds_preserved(file_value) && !writes_unknown(*doc)) return std::move(*doc);
  auto encoded = vuvudazid_to_value(*doc);
  if (!encoded) return std::unexpected(encoded.error());
  boost::json::value marked = file_value;
  if (!vuvudazid_mark_preserved(marked, *encoded)) return std::move(*doc);
  // The records take up the marks only by being read again from the marked tree.
  auto again = json::from_value<Vuvudazid>(marked);
  if (!again) return std::unexpected(again.error().message());
  return std::move(*again);
}

namespace {

// The schema gate over a parsed root (a value's or a tape's), then the
// document as `decode` reads it.
template <class C, class Decode>
std::expected<Vuvudazid, VuvudazidParseError> parse_root(const C& root, const Decode& decode) {
  // A root that is not an object skips the gate, and `decode` reports it; a missing version passes
  // as well.
  if (root.kind() == json::Kind::object) {
    std::optional<C> sv;
    (void)root.each_member([&](std::string_view key, const C& v) -> json::Result {
      if (key == "schemaVersion") sv = v;
      return {};
    });
    if (sv) {
      auto version = as_version(*sv);
      if (!version) return std::unexpected(Unparseable{"schemaVersion is not a non-negative integer"});
      if (*version > VUVUDAZID_READABLE_SCHEMA_VERSION) {
        NewerSchema newer{*version, VUVUDAZID_READABLE_SCHEMA_VERSION, std::nullopt};
        // A failed decode is dropped: a version 3 file is reported as newer, found 3 and readable
        // 2, whether or not its records can be read.
        if (auto doc = decode()) newer.document = std::move(*doc);
        return std::unexpected(std::move(newer));
      }
    }
  }
  auto doc = decode();
  if (!doc) return std::unexpected(Unparseable{std::move(doc.error())});
  return std::move(*doc);
}

bool names_preserved(const json::Tape& tape) {
  return std::ranges::any_of(tape.toks, [&](const json::Tok& t) { return t.k == json::Tk::key && tape.str(t) == kPreserved; });
}

// Parses a document's text. Nearly every document is read straight off the
// parse's tape; one that names a key twice (the value keeps the last) or
// holds preservation marks is read through a value tree as the marking
// needs. `owned`, when given, is the text, let go once it is parsed.
std::expected<Vuvudazid, VuvudazidParseError> parse_text(std::string_view bytes, std::string* owned) {
  auto tape = json::parse_tape(bytes, json::ParseOptions{.max_depth = kMaxDepth, .note_duplicate_keys = true});
  // Swapping with an empty string gives the buffer back, which clear() need not do. `bytes` views
  // that buffer when `owned` is set, so it must not be used from here on.
  if (owned) std::string().swap(*owned);
  if (!tape) return std::unexpected(Unparseable{tape.error().text()});
  if (tape->duplicate_keys != false || names_preserved(*tape)) {
    auto value = json::tape_value(*tape, 0);
    // The tree now holds the document; dropping the tape keeps the two from being in memory
    // together while records are read.
    tape = {};
    return parse_root(json::ValueCursor(value), [&] { return vuvudazid_decode_value(value); });
  }
  return parse_root(json::TapeCursor(*tape, 0), [&]() -> std::expected<Vuvudazid, std::string> {
    auto doc = json::read_as<Vuvudazid>(json::TapeCursor(*tape, 0));
    if (!doc) return std::unexpected(doc.error().message());
    if (auto r = check_paths(*doc); !r) return std::unexpected(r.error());
    if (!writes_unknown(*doc)) return std::move(*doc);
    return vuvudazid_decode_value(json::tape_value(*tape, 0));
  });
}

}  // namespace

std::expected<Vuvudazid, VuvudazidParseError> vuvudazid_parse(std::string_view bytes) { return parse_text(bytes, nullptr); }

std::expected<Vuvudazid, VuvudazidParseError> vuvudazid_parse_taking(std::string&& bytes) {
  // The local owns the text that both arguments refer to, and parse_text empties it once the tape
  // is made.
  std::string text = std::move(bytes);
  return parse_text(text, &text);
}


std::expected<std::string, Failure> vuvudazid_serialize(const Vuvudazid& doc) {
  // Membership in bypass_decayed_agents is not enough: once the mode is edited away from "auto",
  // the edit is what gets written.
  auto lowered = [&](const Agent& a) {
    return a.permission_mode == "auto" && doc.bypass_decayed_agents.contains(a.id);
  };
  bool any = std::ranges::any_of(doc.projects, [&](const Project& p) { return std::ranges::any_of(p.agents, lowered); });
  std::optional<Vuvudazid> restored;
  if (any) {
    restored = doc;
    for (auto& p : restored->projects) {
      for (auto& a : p.agents) {
        if (lowered(a)) a.permission_mode = "bypassPermissions";
      }
    }
  }
  auto value = vuvudazid_to_value(restored ? *restored : doc);
  if (!value) return std::unexpected(Failure("serialize vuvudazid", {value.error()}));
  vuvudazid_restore_preserved(*value);
  // Assigning to a key that exists keeps its position, so "schemaVersion" stays first; a document
  // read as 2 is written as 1.
  if (value->is_object()) value->get_object()["schemaVersion"] = VUVUDAZID_SCHEMA_VERSION;
  return json::to_pretty_text(*value);
}

namespace {

// Passes the compact text of a document on with its root's leading
// "schemaVersion" set to the version this program writes. Any other start
// marks the text as not this shape (`off`).
template <class S>
class VersionSink {
 public:
  explicit VersionSink(S& out) : out_(out) {}
  void put(char c) { append(&c, 1); }
  void append(const char* p, size_t n) {
    // Progress lives in members, so the prefix or the number may be split over calls.
    // `{"schemaVersion":2,"projects"` goes out as `{"schemaVersion":1,"projects"`.
    while (n > 0 && state_ != done) {
      char c = *p;
      if (state_ == prefix) {
        if (c != kPrefix[matched_]) {
          off = true;
          state_ = done;
          break;
        }
        out_.put(c);
        if (++matched_ == kPrefix.size()) state_ = digits;
      } else if (c >= '0' && c <= '9') {
        // the number held is dropped
      } else {
        // The first character after the digits triggers the number; it is not consumed, so it goes
        // out with the rest below.
        auto v = std::to_string(VUVUDAZID_SCHEMA_VERSION);
        out_.append(v.data(), v.size());
        state_ = done;
        break;
      }
      ++p;
      --n;
    }
    if (n > 0) out_.append(p, n);
  }
  bool off = false;

 private:
  static constexpr std::string_view kPrefix = R"({"schemaVersion":)";
  enum { prefix, digits, done } state_ = prefix;
  size_t matched_ = 0;
  S& out_;
};

// Counts the indented text and tells whether any object in it has a
// "_preserved" member.
class ScanSink {
 public:
  void put(char c) { append(&c, 1); }
  void append(const char* p, size_t n) {
    size += n;
    for (size_t i = 0; i < n; ++i) step(p[i]);
  }
  uint64_t size = 0;
  bool preserved = false;

 private:
  // closed_ lives for one character: a string equal to the name counts only if a colon follows at
  // once, which tells a key from a value with the same text.
  void step(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        match_ = false;
      } else if (c == '\\') {
        escaped_ = true;
        match_ = false;
      } else if (c == '"') {
        in_string_ = false;
        closed_ = match_ && seen_ == kPreserved.size();
      } else {
        match_ = match_ && seen_ < kPreserved.size() && kPreserved[seen_] == c;
        ++seen_;
      }
      return;
    }
    if (closed_ && c == ':') preserved = true;
    closed_ = false;
    if (c == '"') {
      in_string_ = true;
      match_ = true;
      seen_ = 0;
    }
  }
  bool in_string_ = false, escaped_ = false, match_ = false, closed_ = false;
  size_t seen_ = 0;
};

// Gathers bytes into pieces for `chunk`, fingerprinting them on the way.
class ChunkSink {
 public:
  // The fingerprint stream takes the total size before the first byte, so the text has to be
  // counted beforehand. `chunk` is held by reference and must outlive the sink.
  ChunkSink(const std::function<std::expected<void, std::error_code>(std::string_view)>& chunk, uint64_t size)
      : chunk_(chunk), fp_(size) {
    buf_.reserve(kPiece);
  }
  void put(char c) {
    buf_.push_back(c);
    if (buf_.size() >= kPiece) flush();
  }
  void append(const char* p, size_t n) {
    while (n > 0) {
      // Never 0, since a full buffer is flushed at once: with 65530 bytes held and 10 to add, 6 go
      // in, the piece is flushed and 4 follow.
      size_t k = std::min(n, kPiece - buf_.size());
      buf_.append(p, k);
      p += k;
      n -= k;
      if (buf_.size() >= kPiece) flush();
    }
  }
  void flush() {
    if (buf_.empty()) return;
    fp_.feed(buf_);
    // After the first failure `chunk` is not called again, but the writer is not stopped: the
    // remaining text is still made and discarded.
    if (!error) {
      if (auto w = chunk_(buf_); !w) error = w.error();
    }
    buf_.clear();
  }
  Fingerprint finish() { return fp_.finish(); }
  std::optional<std::error_code> error;

 private:
  static constexpr size_t kPiece = 64 * 1024;
  const std::function<std::expected<void, std::error_code>(std::string_view)>& chunk_;
  FingerprintStream fp_;
  std::string buf_;
};

template <class Out>
bool write_file_form(const Vuvudazid& doc, Out& out) {
  json::PrettySink<Out> pretty(out);
  // The version is replaced in the compact text, before indentation, so VersionSink sees the
  // prefix without spaces.
  VersionSink<json::PrettySink<Out>> versioned(pretty);
  json::write(versioned, doc);
  return !versioned.off;
}

}  // namespace

std::expected<DocumentText, Failure> DocumentText::of(const Vuvudazid& doc) {
  // The streamed route bypasses vuvudazid_to_value and its path check, so the check is made here
  // for both.
  if (auto r = check_paths(doc); !r) return std::unexpected(Failure("serialize vuvudazid", {r.error()}));
  DocumentText t;
  const bool lowered = std::ranges::any_of(doc.projects, [&](const Project& p) {
    return std::ranges::any_of(p.agents, [&](const Agent& a) {
      return a.permission_mode == "auto" && doc.bypass_decayed_agents.contains(a.id);
    });
  });
  if (!lowered) {
    ScanSink scan;
    if (write_file_form(doc, scan) && !scan.preserved) {
      t.doc_ = &doc;
      t.size_ = scan.size;
      return t;
    }
  }
  auto whole = vuvudazid_serialize(doc);
  if (!whole) return std::unexpected(whole.error());
  t.size_ = whole->size();
  t.text_ = std::move(*whole);
  return t;
}

std::expected<Fingerprint, std::error_code> DocumentText::write(
    const std::function<std::expected<void, std::error_code>(std::string_view)>& chunk) const {
  if (text_) {
    if (auto w = chunk(*text_); !w) return std::unexpected(w.error());
    return vuvudazid_fingerprint(*text_);
  }
  ChunkSink sink(chunk, size_);
  // `of` has already tried this form on the same document, so the result is not looked at.
  write_file_form(*doc_, sink);
  sink.flush();
  if (sink.error) return std::unexpected(*sink.error);
  return sink.finish();
}

std::optional<uint32_t> vuvudazid_probe_schema(std::string_view bytes) {
  static constexpr std::string_view keys[] = {"schemaVersion"};
  auto tape = json::parse_tape(bytes, json::ParseOptions{.max_depth = kMaxDepth, .root_keys = keys});
  if (!tape || tape->toks.empty() || tape->toks[0].k != json::Tk::object) return std::nullopt;
  std::optional<uint32_t> found = 0;
  size_t seen = 0;
  (void)json::TapeCursor(*tape, 0).each_member([&](std::string_view key, const json::TapeCursor& v) -> json::Result {
    if (key != "schemaVersion") return {};
    ++seen;
    if (v.kind() == json::Kind::u64 && v.u64() <= std::numeric_limits<uint32_t>::max())
      found = static_cast<uint32_t>(v.u64());
    else
      found = std::nullopt;
    return {};
  });
  // A repeated key gives none, while vuvudazid_parse goes by the last one.
  if (seen > 1) return std::nullopt;
  return found;
}

}  // namespace quorrin::vuvudazid
