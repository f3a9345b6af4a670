/*
 * Carries the native side of a page's call: joining and splitting command keys, answering once,
 * and reading arguments. A Responder and its copies share one State, whose flag lets a single
 * answer through to the sink. The argument getters build on arg_value and return either the value
 * or a refusal text that a handler can pass to reject.
 */
#include "platform/shell/ipc.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <mutex>

#include "base/json/write.h"

namespace quorrin::platform::shell {

// Splits at the first bar, so "plugin:a|b|c" gives "a" and "b|c". Empty parts are accepted.
std::optional<PluginKey> plugin_key_split(std::string_view key) {
  if (!is_plugin_key(key)) return std::nullopt;
  key.remove_prefix(kPluginKeyPrefix.size());
  auto bar = key.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginKey{key.substr(0, bar), key.substr(bar + 1)};
}

// The plugin name must hold no bar, or splitting the key again would cut it short.
std::string plugin_key(std::string_view plugin, std::string_view command) {
  std::string k;
  k.reserve(kPluginKeyPrefix.size() + plugin.size() + 1 + command.size());
  k.append(kPluginKeyPrefix).append(plugin).append(1, '|').append(command);
  return k;
}

// The sink is called once; a responder dropped unanswered rejects the call,
// so the page's promise never hangs on a handler that forgot it.
struct Responder::State {
  Sink sink;
  // Set by exchange, so of several threads answering at once exactly one sees false and goes on.
  std::atomic<bool> done{false};
  // Runs when the last copy of the responder goes. The text carries its own quotes because the
  // sink takes a body already written as JSON.
  ~State() {
    if (!done.exchange(true) && sink) sink(IpcAnswer{false, false, "\"command was dropped without an answer\""});
  }
};

Responder::Responder(Sink sink) : st_(std::make_shared<State>()) { st_->sink = std::move(sink); }

void Responder::answer(IpcAnswer a) {
  // The flag is claimed before the sink runs, so an answer made from inside the sink is dropped
  // too. A default-made responder has no state and ignores answers.
  if (!st_ || st_->done.exchange(true)) return;
  if (st_->sink) st_->sink(std::move(a));
}

void Responder::resolve(const boost::json::value& v) { answer({true, false, json::to_text(v)}); }
void Responder::resolve_raw(std::string bytes) { answer({true, true, std::move(bytes)}); }
void Responder::resolve_json_text(std::string text) { answer({true, false, std::move(text)}); }
void Responder::reject(const boost::json::value& v) { answer({false, false, json::to_text(v)}); }
// Can be true while the sink is still running in another thread.
bool Responder::answered() const { return st_ && st_->done.load(); }

bool ipc_byte_array_member(std::string_view s, std::string_view key, std::string& out) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto take = [&](char c) {
    ws();
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  auto fail = [&] {
    // Swapping with an empty string also frees the reserved memory, which clear() would keep;
    // `out` is empty after every refusal.
    std::string().swap(out);
    return false;
  };
  out.clear();
  if (!take('{') || !take('"')) return fail();
  // The key is compared with the raw text, so one spelled with escapes is refused here. The size
  // check keeps the read of the closing quote in range.
  if (s.substr(i, key.size()) != key || i + key.size() >= s.size() || s[i + key.size()] != '"') return fail();
  i += key.size() + 1;
  if (!take(':') || !take('[')) return fail();
  // One more than the commas left: "1,2,3]}" has 2, so room for 3 bytes.
  out.reserve(static_cast<size_t>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), ',')) + 1);
  ws();
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      ws();
      // No sign, no leading zero, no fraction or exponent: anything else is
      // left to the JSON reader and its refusal texts.
      const size_t from = i;
      unsigned v = 0;
      while (i < s.size() && i - from < 4 && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<unsigned>(s[i++] - '0');
      const size_t n = i - from;
      // At most four digits are read, so `v` cannot overflow and a fourth digit shows as n > 3.
      // "0" passes; "007", "256" and the nothing after a trailing comma do not.
      if (n == 0 || n > 3 || v > 255 || (n > 1 && s[from] == '0')) return fail();
      out.push_back(static_cast<char>(v));
      ws();
      if (i >= s.size()) return fail();
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == ']') {
        ++i;
        break;
      }
      return fail();
    }
  }
  // A second member fails here, since only the closing brace may follow the array.
  if (!take('}')) return fail();
  ws();
  return i == s.size() ? true : fail();
}

std::string arg_missing(std::string_view cmd, std::string_view key) {
  return "command " + std::string(cmd) + " missing required key " + std::string(key);
}

std::string arg_invalid(std::string_view cmd, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

// The pointer leads into `inv.args` and is valid only while that is unchanged. Arguments that are
// not an object count as a missing key.
std::expected<const boost::json::value*, std::string> arg_value(const Invocation& inv, std::string_view key) {
  if (inv.raw_body)
    return std::unexpected("command " + inv.cmd + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  const auto* obj = inv.args.if_object();
  const boost::json::value* v = obj ? obj->if_contains(boost::json::string_view(key.data(), key.size())) : nullptr;
  if (!v) return std::unexpected(arg_missing(inv.cmd, key));
  return v;
}

std::expected<std::string, std::string> arg_string(const Invocation& inv, std::string_view key) {
  auto v = arg_value(inv, key);
  if (!v) return std::unexpected(v.error());
  // A null member is present, so it is refused for its type and not as missing.
  if (!(*v)->is_string()) return std::unexpected(arg_invalid(inv.cmd, key, "expected a string"));
  return std::string((*v)->get_string());
}

std::expected<bool, std::string> arg_bool(const Invocation& inv, std::string_view key) {
  auto v = arg_value(inv, key);
  if (!v) return std::unexpected(v.error());
  // Nothing is converted: 1 and "true" are refused.
  if (!(*v)->is_bool()) return std::unexpected(arg_invalid(inv.cmd, key, "expected a boolean"));
  return (*v)->get_bool();
}

}  // namespace quorrin::platform::shell
