/*
 * Turns a named call from the page into one answer from its handler. Declarations fill a map of
 * entries that own their texts. `invoke` looks the name up there and picks the thread, and `run`
 * then extracts and checks the arguments, calls the handler and answers through the invocation's
 * responder. Argument conversion works on the invocation's own JSON and moves values out of it, so
 * an invocation serves one run. While the store decision is pending, main-thread commands pass
 * through a mutex-guarded queue that keeps their order. Queued and spawned tasks hold the
 * dispatcher and its specs by address, so both must outlive them.
 */
#include "plugin/kernel/dispatcher.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "plugin/kernel/answer_ts.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/mcp_op.h"
#include "base/json/cursor.h"
#include "base/json/read.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

namespace bj = boost::json;
using platform::shell::arg_invalid;
using platform::shell::arg_missing;
using platform::shell::Invocation;

namespace {

// Names the value as well as its kind for scalars, so a refusal shows what was sent: 7 reads
// "integer `7`", while arrays and objects are named by kind alone.
std::string type_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean `" + std::string(v.get_bool() ? "true" : "false") + "`";
    case bj::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case bj::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case bj::kind::double_: return "floating point `" + std::to_string(v.get_double()) + "`";
    case bj::kind::string: return "string \"" + std::string(v.get_string()) + "\"";
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  return "value";
}

// For example, the text "on" given for a boolean reads: invalid type: string "on", expected a
// boolean.
std::string wrong(const bj::value& v, std::string_view expected) {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

// A JSON integer may be stored signed or unsigned, so both forms are accepted. A negative one
// gives nothing, and so does any floating point value, even 3.0.
std::optional<uint64_t> whole(const bj::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return std::nullopt;
}

// A value that is no integer is an invalid type; an integer that is negative or above `max` is an
// invalid value. As a U16, 70000 is refused with "invalid value: integer `70000`, expected u16".
// An accepted number comes back in unsigned form whichever way it was stored.
std::expected<bj::value, std::string> unsigned_in(const bj::value& v, uint64_t max, std::string_view name) {
  if (!v.is_int64() && !v.is_uint64()) return std::unexpected(wrong(v, name));
  auto n = whole(v);
  if (!n || *n > max) return std::unexpected("invalid value: " + type_name(v) + ", expected " + std::string(name));
  return bj::value(*n);
}

// Copies the texts in order and stops at the first element that is not one. With `collapse` the
// first of equal texts stays: ["b", "a", "b"] becomes ["b", "a"]. Some callers use it purely as a
// check and drop the copy.
std::expected<bj::value, std::string> strings(const bj::value& v, bool collapse) {
  if (!v.is_array()) return std::unexpected(wrong(v, "a sequence"));
  bj::array out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return std::unexpected(wrong(e, "a string"));
    if (collapse && !seen.insert(std::string(e.get_string())).second) continue;
    out.push_back(e);
  }
  return bj::value(std::move(out));
}

// The short-array text of a record that also takes its fields as an array.
std::string short_array(size_t found, std::string_view record, size_t count) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(record) + " with " +
         std::to_string(count) + (count == 1 ? " element" : " elements");
}

// A record may come as the array of its fields in order; it is read on as
// the object of those fields.
std::optional<std::string> array_form(bj::value& v, std::string_view record, std::initializer_list<const char*> fields) {
  // `v` must already be an array here; both callers test that first. On an error it is left as it
  // was.
  const auto& a = v.get_array();
  // Three numbers for a rectangle give "invalid length 3, expected struct CssRect with 4
  // elements"; five give the other wording, "expected 4 elements in sequence".
  if (a.size() < fields.size()) return short_array(a.size(), record, fields.size());
  if (a.size() > fields.size())
    return "invalid length " + std::to_string(a.size()) + ", expected " + std::to_string(fields.size()) +
           " elements in sequence";
  bj::object o;
  size_t i = 0;
  for (auto f : fields) o[f] = a[i++];
  // `a` refers to the array inside `v`, so this assignment ends its life and has to follow the
  // last read from it.
  v = std::move(o);
  return std::nullopt;
}

// Accepts {x, y, width, height} or the four values in that order, and yields an object either way.
// Members beyond the four are kept, and the numbers' range is not looked at.
std::expected<bj::value, std::string> rect(bj::value& v, std::string_view record) {
  if (v.is_array())
    if (auto e = array_form(v, record, {"x", "y", "width", "height"})) return std::unexpected(*e);
  // An array was rewritten as an object just above, so both forms go through the same field checks
  // below.
  if (!v.is_object()) return std::unexpected(wrong(v, record));
  for (auto k : {"x", "y", "width", "height"}) {
    const bj::value* m = v.get_object().if_contains(k);
    if (!m) return std::unexpected(std::string("missing field `") + k + "`");
    if (!m->is_number()) return std::unexpected(wrong(*m, "f64"));
  }
  return std::move(v);
}

// A list of records; with `array_ok` each may also come as the array of its
// fields in order.
std::expected<bj::value, std::string> objects(bj::value& v, std::string_view record,
                                              std::initializer_list<const char*> fields, bool array_ok) {
  // Looks only at the presence of each field, not at its type. Elements in array form are
  // rewritten in place, so the list that is returned holds objects alone.
  if (!v.is_array()) return std::unexpected(wrong(v, "a sequence"));
  for (auto& e : v.get_array()) {
    if (array_ok && e.is_array())
      if (auto err = array_form(e, record, fields)) return std::unexpected(*err);
    if (!e.is_object()) return std::unexpected(wrong(e, record));
    // An empty field list, as attachments pass, leaves just the test that each element is an
    // object.
    for (auto f : fields)
      if (!e.get_object().contains(f)) return std::unexpected(std::string("missing field `") + f + "`");
  }
  return std::move(v);
}

// Converts a present, non-null member; optional kinds already took null.
// A member kept as it is is moved out of the invocation, not copied.
std::expected<bj::value, std::string> convert(ArgKind kind, bj::value& v) {
  // An explicit null for a required argument does reach this switch: a text kind refuses it as
  // "invalid type: null", while Json and OwnRecord hand it on as null.
  switch (kind) {
    case ArgKind::Text: case ArgKind::TextOpt: case ArgKind::Harness: case ArgKind::HarnessOpt:
    case ArgKind::UiModeOpt:
      // An unknown harness or mode word passes: the handler refuses it.
      if (!v.is_string()) return std::unexpected(wrong(v, "a string"));
      return std::move(v);
    case ArgKind::Bool: case ArgKind::BoolOpt:
      if (!v.is_bool()) return std::unexpected(wrong(v, "a boolean"));
      return std::move(v);
    case ArgKind::U16: return unsigned_in(v, std::numeric_limits<uint16_t>::max(), "u16");
    case ArgKind::U32: return unsigned_in(v, std::numeric_limits<uint32_t>::max(), "u32");
    // The limit is the largest 64-bit value, so among integers only negative ones are refused.
    case ArgKind::IntOpt: return unsigned_in(v, std::numeric_limits<uint64_t>::max(), "u64");
    case ArgKind::Number:
      if (!v.is_number()) return std::unexpected(wrong(v, "a number"));
      return std::move(v);
    case ArgKind::Texts: case ArgKind::TextsOpt: return strings(v, false);
    case ArgKind::TextSetOpt: return strings(v, true);
    case ArgKind::Json: case ArgKind::OwnRecord: return std::move(v);
    case ArgKind::CssRect: case ArgKind::RectOpt: return rect(v, "struct CssRect");
    case ArgKind::Bounds: return rect(v, "struct Bounds");
    // `args_extract` takes byte arrays itself and moves on to the next argument before it would
    // call this function.
    case ArgKind::Bytes: return std::unexpected("byte arrays are read by args_extract");
    case ArgKind::McpOp: {
      // The operation is read here only to find out whether it is valid; the handler still
      // receives the original JSON.
      auto op = mcp_op_read(v);
      if (!op) return std::unexpected(op.error());
      return std::move(v);
    }
    case ArgKind::Record:
      if (!v.is_object()) return std::unexpected(wrong(v, "a map"));
      return std::move(v);
    case ArgKind::TextPathsOpt:
      if (!v.is_object()) return std::unexpected(wrong(v, "a map"));
      // `strings` serves as a check on each member's value; its copy is dropped and the object
      // passes on unchanged.
      for (const auto& kv : v.get_object())
        if (auto r = strings(kv.value(), false); !r) return r;
      return std::move(v);
    case ArgKind::TextPairs:
      if (!v.is_array()) return std::unexpected(wrong(v, "a sequence"));
      for (const auto& e : v.get_array()) {
        if (!e.is_array()) return std::unexpected(wrong(e, "a tuple of 2 elements"));
        // The length is tested before the contents, so ["a"] is refused for its length and ["a",
        // 1] for the 1, which is not a string.
        if (e.get_array().size() != 2)
          return std::unexpected("invalid length " + std::to_string(e.get_array().size()) + ", expected a tuple of 2 elements");
        if (auto r = strings(e, false); !r) return r;
      }
      return std::move(v);
    case ArgKind::Tabs: return objects(v, "struct McpTabJson", {"id", "active", "title", "url"}, true);
    case ArgKind::Holders: return objects(v, "struct HolderId", {"pid", "start"}, true);
    case ArgKind::Attachments: return objects(v, "struct Attachment", {}, false);
  }
  return std::unexpected("unknown argument kind");
}

// A rectangle's field given twice, found in its text: the first in order,
// unless a field that is no number comes before it (the converter names
// that one).
std::expected<void, std::string> rect_fields_once(const json::TapeCursor& v) {
  // The array form has no field names that could repeat, so it passes here and is left to the
  // converter.
  if (v.kind() != json::Kind::object) return {};
  std::set<std::string_view> seen;
  bool stop = false;
  std::expected<void, std::string> out;
  (void)v.each_member([&](std::string_view k, const json::TapeCursor& m) -> json::Result {
    // The callback reports success throughout, so `stop` is what makes the remaining members count
    // for nothing once the outcome is settled.
    if (stop || (k != "x" && k != "y" && k != "width" && k != "height")) return {};
    const json::Kind n = m.kind();
    if (n != json::Kind::u64 && n != json::Kind::i64 && n != json::Kind::f64) {
      // With {"x": "a", "y": 1, "y": 2} the walk settles at x and reports no duplicate; `convert`
      // then refuses x as not a number.
      stop = true;
    } else if (!seen.insert(k).second) {
      out = std::unexpected("duplicate field `" + std::string(k) + "`");
      stop = true;
    }
    return {};
  });
  return out;
}

// The arguments' member `key` read again from the text itself (the
// arguments are the root object, or its member `under`), so that a field
// given twice in an attachment or a rectangle is found where it stands.
std::expected<void, std::string> read_again(ArgKind kind, std::string_view text, std::string_view under,
                                            std::string_view key) {
  auto tape = json::parse_tape(text);
  // Text that yields no tokens brings no refusal from here; the converter still checks the folded
  // value afterwards.
  if (!tape || tape->toks.empty()) return {};
  std::expected<void, std::string> out;
  auto read = [&](const json::TapeCursor& args) {
    if (args.kind() != json::Kind::object) return;
    (void)args.each_member([&](std::string_view k, const json::TapeCursor& v) -> json::Result {
      if (k != key) return {};
      // The caller asks for attachments and the two rectangle kinds only, so whatever is not an
      // attachment list is a rectangle.
      if (kind != ArgKind::Attachments) {
        if (auto r = rect_fields_once(v); !r) out = std::unexpected(r.error());
      } else if (auto r = json::read_as<std::vector<vuvudazid::Attachment>>(v); !r) {
        out = std::unexpected(r.error().message());
      }
      return {};
    });
  };
  json::TapeCursor root(*tape, 0);
  if (under.empty()) {
    read(root);
  } else if (root.kind() == json::Kind::object) {
    (void)root.each_member([&](std::string_view k, const json::TapeCursor& v) -> json::Result {
      if (k == under) read(v);
      return {};
    });
  }
  return out;
}

}  // namespace


const std::string& Args::bytes(std::string_view key) const {
  // Static, so that the reference returned for an unknown key stays valid after the call.
  static const std::string kNone;
  auto it = bytes_.find(key);
  return it == bytes_.end() ? kNone : it->second;
}

// Replaces the text with null but keeps the key, so `at` and `object` still work for it. A member
// of another kind is left alone.
void Args::release_text(std::string_view key) {
  bj::value* v = o_.if_contains(bj::string_view(key.data(), key.size()));
  if (v && v->is_string()) *v = nullptr;
}

// A key that is missing and one that holds null look the same to the caller. The reference points
// into this object, so it must not be kept beyond it.
const bj::value& Args::at(std::string_view key) const {
  static const bj::value kNull;
  const bj::value* v = o_.if_contains(bj::string_view(key.data(), key.size()));
  return v ? *v : kNull;
}
// Goes through the declared arguments in order and stops at the first one it refuses. Values taken
// before that have already been moved out of `inv`, so a failed extraction cannot be repeated on
// the same invocation.
std::expected<Args, std::string> args_extract(const CommandSpec& spec, Invocation& inv) {
  bj::object out;
  Args::ByteArgs bytes;
  std::string name(spec.name);
  for (size_t i = 0; i < spec.arg_count(); ++i) {
    const ArgSpec& a = spec.args[i];
    if (a.key.empty()) return std::unexpected("command " + name + " has an argument with no name with a non-optional value");
    // Tested inside the loop, so a command that declares no arguments accepts a raw body.
    if (inv.raw_body)
      return std::unexpected("command " + name + " expected a value for key " + std::string(a.key) +
                             " but the IPC call used a bytes payload");
    // Bytes that were read apart from the JSON are moved over directly. Clearing `byte_member`
    // along with them keeps the emptied buffer from being taken for an argument again.
    if (a.kind == ArgKind::Bytes && !inv.byte_member.empty() && inv.byte_member == a.key) {
      bytes[std::string(a.key)] = std::move(inv.bytes);
      inv.byte_member.clear();
      continue;
    }
    // Arguments that are not an object count as having no members: optional ones then read as null
    // and a required one is refused as missing.
    auto* body = inv.args.if_object();
    bj::value* v = body ? body->if_contains(bj::string_view(a.key.data(), a.key.size())) : nullptr;
    bj::string_view k(a.key.data(), a.key.size());
    // Null stands for absence only with an optional kind. A required argument sent as null goes on
    // to the converter, which refuses it by type rather than as missing.
    if (!v || (v->is_null() && kind_is_optional(a.kind))) {
      if (!kind_is_optional(a.kind)) return std::unexpected(arg_missing(name, a.key));
      out[k] = nullptr;
      continue;
    }
    if (a.kind == ArgKind::Bytes) {
      // Checked as the table says, then kept as one char a byte.
      if (!v->is_array()) return std::unexpected(arg_invalid(name, a.key, wrong(*v, "a sequence")));
      std::string b;
      b.reserve(v->get_array().size());
      for (const auto& e : v->get_array()) {
        // [72, 105] becomes the two chars "Hi". 256, -1 and 1.5 are invalid values, while a text
        // element is an invalid type.
        auto n = whole(e);
        if (!n || *n > 255)
          return std::unexpected(arg_invalid(name, a.key, e.is_number() ? "invalid value: " + type_name(e) + ", expected u8"
                                                                          : wrong(e, "u8")));
        b.push_back(static_cast<char>(*n));
      }
      bytes[std::string(a.key)] = std::move(b);
      continue;
    }
    // A field given twice in an attachment or a rectangle is refused,
    // which the folded value no longer shows: those are read again from
    // the text.
    const bool twice_refused =
        a.kind == ArgKind::Attachments || a.kind == ArgKind::CssRect || a.kind == ArgKind::RectOpt;
    // Comes before `convert`, so a repeated field is refused even when the folded value would
    // convert without complaint.
    if (twice_refused && !inv.repeated_keys_text.empty())
      if (auto twice = read_again(a.kind, inv.repeated_keys_text, inv.repeated_keys_under, a.key); !twice)
        return std::unexpected(arg_invalid(name, a.key, twice.error()));
    auto c = convert(a.kind, *v);
    if (!c) return std::unexpected(arg_invalid(name, a.key, c.error()));
    out[k] = std::move(*c);
  }
  return Args(std::move(out), std::move(bytes));
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

namespace {

// The word of the first argument marked as a path or a name that holds a
// NUL, in itself or in one of its texts; none when there is none.
std::optional<std::string_view> nul_refusal(const CommandSpec& spec, const Args& args) {
  auto nul_in = [](const bj::value& e) {
    return e.is_string() && holds_nul(std::string_view(e.get_string().data(), e.get_string().size()));
  };
  // Arguments are checked in declared order, so when several hold a NUL the first one decides the
  // word. An absent optional argument is null, holds no text and passes.
  for (size_t i = 0, n = spec.arg_count(); i < n; ++i) {
    const ArgSpec& a = spec.args[i];
    if (a.nul == NulGuard::None) continue;
    const bj::value& v = args.at(a.key);
    bool bad = nul_in(v);
    if (const auto* list = v.if_array()) bad = std::ranges::any_of(*list, nul_in);
    if (bad) return a.nul == NulGuard::Path ? kInvalidPath : kInvalidName;
  }
  return std::nullopt;
}

}  // namespace

// Validates before it touches the map, so a declaration that throws leaves an earlier one of the
// same name in place.
Dispatcher::Entry& Dispatcher::entry(const CommandSpec& spec) {
  if (spec.name.empty()) throw std::logic_error("a command is declared without a name");
  for (size_t i = 0; i < spec.arg_count(); ++i) {
    const ArgSpec& a = spec.args[i];
    bool text = a.kind == ArgKind::Text || a.kind == ArgKind::TextOpt || a.kind == ArgKind::Texts ||
                a.kind == ArgKind::TextsOpt;
    if (a.nul != NulGuard::None && !text)
      throw std::logic_error("command " + std::string(spec.name) + " marks " + std::string(a.key) +
                             " as a path or a name, which only a text or a list of texts can be");
  }
  auto [it, fresh] = commands_.try_emplace(std::string(spec.name));
  Entry& e = it->second;
  // A repeated declaration starts from an empty entry, which also drops the join fallback;
  // `set_join_fallback` has to be called again after it.
  if (!fresh) e = Entry{};
  e.name = spec.name;
  e.spec = CommandSpec{};
  e.spec.name = e.name;
  e.spec.run = spec.run;
  size_t n = spec.arg_count();
  // The spec's keys are views into these strings. All of them are stored before the first view is
  // taken, because growing the vector later could move the characters.
  e.keys.reserve(n);
  for (size_t i = 0; i < n; ++i) e.keys.emplace_back(spec.args[i].key);
  for (size_t i = 0; i < n; ++i) e.spec.args[i] = ArgSpec{e.keys[i], spec.args[i].kind, spec.args[i].page, spec.args[i].nul};
  e.result = spec.result;
  e.spec.result = e.result;
  return e;
}

namespace {

CommandSpec spec_of(std::string_view name, RunOn run, std::initializer_list<ArgSpec> args) {
  CommandSpec spec{name, run};
  // Checked before copying, since `args` is a fixed array of six.
  if (args.size() > std::size(spec.args))
    throw std::logic_error("command " + std::string(name) + " declares more arguments than a command takes");
  size_t i = 0;
  for (const auto& a : args) {
    // `arg_count` stops at the first empty key, so a nameless argument would hide those declared
    // after it.
    if (a.key.empty()) throw std::logic_error("command " + std::string(name) + " declares an argument with no name");
    spec.args[i++] = a;
  }
  return spec;
}

}  // namespace

Dispatcher::Declared Dispatcher::declare(const CommandSpec& spec, Handler h, Body body) {
  if (!h) throw std::logic_error("command " + std::string(spec.name) + " is declared without a handler");
  Entry& e = entry(spec);
  // `entry` has cleared or created the slot by now; the handler and body are filled in last.
  e.handler = std::move(h);
  e.body = body;
  return Declared(*this, e.name);
}

Dispatcher::Declared Dispatcher::declare(std::string_view name, RunOn run, std::initializer_list<ArgSpec> args,
                                         Handler h, Body body) {
  return declare(spec_of(name, run, args), std::move(h), body);
}

Dispatcher::Declared& Dispatcher::Declared::returns_one_of(std::initializer_list<std::string_view> words) {
  return result_ts(ts_words(words));
}

Dispatcher::Declared& Dispatcher::Declared::result_ts(std::string ts_type) {
  // The lookup is not checked: `name_` comes from a declaration just made, and commands are not
  // removed from the map.
  Entry& e = d_.commands_.find(name_)->second;
  e.result = std::move(ts_type);
  // The view is taken again after the assignment, because the string may now keep its characters
  // elsewhere.
  e.spec.result = e.result;
  return *this;
}

std::vector<const CommandSpec*> Dispatcher::commands() const {
  std::vector<const CommandSpec*> out;
  out.reserve(commands_.size());
  // The map's order gives the sorting. The pointers lead into its nodes, which stay put when
  // further commands are added.
  for (const auto& [name, e] : commands_) out.push_back(&e.spec);
  return out;
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second.spec;
}

bool Dispatcher::has_handler(std::string_view name) const {
  auto it = commands_.find(name);
  return it != commands_.end() && it->second.handler;
}

bool Dispatcher::set_join_fallback(std::string_view name, JoinFallback f) {
  auto it = commands_.find(name);
  if (it == commands_.end()) return false;
  it->second.join_fallback = std::move(f);
  return true;
}

namespace {

// Tests make a blocking body fail as a task that cannot be joined, by the
// command's name.
bool join_failure_injected(std::string_view name) {
  const char* v = std::getenv("QUORRIN_TEST_TASK_JOIN_FAIL");
  return v && std::string_view(v) == name;
}

}  // namespace

// Each refusal answers and returns at once. The order decides which one the page sees: state, then
// arguments, then a missing handler, then a NUL in a path or name. Bad arguments are therefore
// reported even for a command that has no handler.
void Dispatcher::run(const CommandSpec& spec, Invocation& inv) {
  AppState* state = hooks_.state ? hooks_.state() : nullptr;
  CommandRuns* runs = hooks_.runs ? hooks_.runs() : nullptr;
  if (!state || !runs) {
    inv.responder.reject("state not managed for field `state` on command `" + std::string(spec.name) +
                         "`: register the state before the page can call the command");
    return;
  }
  auto args = args_extract(spec, inv);
  if (!args) {
    inv.responder.reject(args.error());
    return;
  }
  auto it = commands_.find(spec.name);
  if (it == commands_.end() || !it->second.handler) {
    inv.responder.reject(kNotAvailable);
    return;
  }
  const Entry& e = it->second;
  if (auto word = nul_refusal(e.spec, *args)) {
    inv.responder.reject(*word);
    return;
  }
  if (e.body == Body::Blocking) {
    // The body moves to the blocking pool with everything it reads.
    auto moved = std::make_shared<Invocation>(std::move(inv));
    // `std::function` needs a copyable task, so the arguments and the invocation are held through
    // shared pointers.
    auto taken = std::make_shared<Args>(std::move(*args));
    // The task works on its own copy of the handler and fallback, not on those in the entry.
    Handler h = e.handler;
    JoinFallback fallback = e.join_fallback;
    // `spec`, `state` and `runs` are captured by address and must still exist when the pool gets
    // to the task.
    auto task = [&spec, moved, taken, h, fallback, state, runs] {
      CommandResult r;
      Call call{spec, *moved, *taken, *state, *runs};
      try {
        // Thrown inside the try, so the injected failure takes the same path as a handler that
        // throws.
        if (join_failure_injected(spec.name)) throw std::runtime_error("task cancelled");
        r = h(call);
      } catch (const std::exception& e) {
        // The frame logs nothing of its own: the answer says it.
        std::string text = std::string(spec.name) + " task failed to join: " + e.what();
        // The fallback receives only the exception's own text; the default refusal puts the
        // command's name and "task failed to join" before it.
        r = fallback ? fallback(e.what()) : CommandResult(std::unexpected(std::move(text)));
      }
      // Raw bytes win over JSON text, and that over the plain value. All three need a successful
      // result: an error rejects even if the handler had already set one of them.
      if (r && *call.raw_answer) moved->responder.resolve_raw(std::move(**call.raw_answer));
      else if (r && *call.json_answer) moved->responder.resolve_json_text(std::move(**call.json_answer));
      else if (r) moved->responder.resolve(*r);
      else moved->responder.reject(r.error());
    };
    // A command the table already runs on the blocking pool stays there.
    if (hooks_.spawn_blocking && spec.run != RunOn::AsyncBlocking) hooks_.spawn_blocking(std::move(task));
    else task();
    return;
  }
  CommandResult r;
  // An inline body uses the caller's invocation and arguments directly, so it has to finish with
  // them before it returns.
  Call call{spec, inv, *args, *state, *runs};
  try {
    r = e.handler(call);
  } catch (const std::exception& e) {
    r = std::unexpected(std::string(spec.name) + " failed: " + e.what());
  }
  if (r && *call.raw_answer) inv.responder.resolve_raw(std::move(**call.raw_answer));
  else if (r && *call.json_answer) inv.responder.resolve_json_text(std::move(**call.json_answer));
  else if (r) inv.responder.resolve(*r);
  else inv.responder.reject(r.error());
}

// `inv` is moved from only when this returns true. On false it is untouched, and `invoke` runs the
// command with it on the calling thread.
bool Dispatcher::main_lane_take(const CommandSpec& spec, Invocation& inv) {
  std::unique_lock g(lane_mu_);
  // A busy lane takes the command without asking about the decision again. If A is still running
  // when the decision falls, B queues behind A instead of overtaking it on the main thread.
  if (!lane_busy_) {
    if (!hooks_.spawn_blocking) return false;
    AppState* state = hooks_.state ? hooks_.state() : nullptr;
    if (!state || !state->store || !state->store->decision_pending()) return false;
  }
  lane_.push_back([this, &spec, moved = std::make_shared<Invocation>(std::move(inv))] { run(spec, *moved); });
  if (lane_busy_) return true;
  // Set under the same lock as the push, so a command arriving next joins the queue rather than
  // starting a second drain.
  lane_busy_ = true;
  // Released before the hook is called: a hook that ran the task in place would reach
  // `main_lane_drain`, which locks this same mutex.
  g.unlock();
  hooks_.spawn_blocking([this] { main_lane_drain(); });
  return true;
}

void Dispatcher::main_lane_drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard g(lane_mu_);
      // Finding the lane empty and marking it idle happen under one lock. A new command is thus
      // either seen by this drain or finds the lane idle and can start another.
      if (lane_.empty()) {
        lane_busy_ = false;
        return;
      }
      next = std::move(lane_.front());
      lane_.pop_front();
    }
    // Runs without the lock, so further commands can be queued while this one works.
    next();
  }
}

bool Dispatcher::invoke(std::string_view name, Invocation& inv) {
  const CommandSpec* spec = find(name);
  // An unknown name leaves `inv` unmoved and unanswered for the caller.
  if (!spec) return false;
  if (spec->run == RunOn::Main) {
    if (!main_lane_take(*spec, inv)) run(*spec, inv);
    return true;
  }
  auto task = [this, spec, moved = std::make_shared<Invocation>(std::move(inv))] { run(*spec, *moved); };
  // This picks the thread for argument reading as well. An Async command with a blocking body hops
  // twice: first to the runtime, then from `run` to the blocking pool. Without a hook the task
  // runs in place.
  auto& spawn = spec->run == RunOn::Async ? hooks_.spawn : hooks_.spawn_blocking;
  if (spawn) spawn(std::move(task));
  else task();
  return true;
}

}  // namespace quorrin::agents
