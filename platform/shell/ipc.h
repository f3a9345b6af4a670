// One call of the page into the native side: a command key, its body (one
// JSON argument object, or raw bytes with request headers), the calling
// window's label and whether the page is the app's own; and a responder
// that answers the call exactly once, from any thread.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::platform::shell {

struct IpcAnswer {
  bool ok = true;
  bool raw = false;     // body is bytes, not JSON text
  std::string body;     // JSON text, or the raw bytes
};

class Responder {
 public:
  using Sink = std::function<void(IpcAnswer)>;
  Responder() = default;
  explicit Responder(Sink sink);

  // Resolves with a JSON value / raw bytes, or rejects with a JSON value.
  // Only the first answer counts; later ones are dropped.
  void resolve(const boost::json::value& v);
  void resolve_raw(std::string bytes);
  // Resolves with JSON text the caller has already written (a large answer
  // then goes out without being parsed and written again).
  void resolve_json_text(std::string text);
  void reject(const boost::json::value& v);
  void reject(std::string_view text) { reject(boost::json::value(boost::json::string_view(text.data(), text.size()))); }
  void reject(const char* text) { reject(std::string_view(text)); }
  void reject(const std::string& text) { reject(std::string_view(text)); }
  bool answered() const;

 private:
  struct State;
  void answer(IpcAnswer a);
  std::shared_ptr<State> st_;
};

// A plugin's command is called by the key "plugin:<name>|<command>"; keys
// without the prefix are the application's own. Every reader of a key
// splits it here, and every writer of one joins it here.
inline constexpr std::string_view kPluginKeyPrefix = "plugin:";
struct PluginKey {
  std::string_view plugin;   // <name>
  std::string_view command;  // everything after the first "|"
};
inline bool is_plugin_key(std::string_view key) { return key.starts_with(kPluginKeyPrefix); }
// The parts of a plugin key (views into `key`); none when `key` lacks the
// prefix or the bar.
std::optional<PluginKey> plugin_key_split(std::string_view key);
std::string plugin_key(std::string_view plugin, std::string_view command);

struct Invocation {
  std::string cmd;
  bool raw_body = false;
  boost::json::value args;  // an object for JSON bodies
  std::string bytes;        // raw bodies, or the bytes of `byte_member`
  // Set when the JSON body's member of this name, an array of numbers 0 to
  // 255, was read straight into `bytes` (and `args` lacks it): a picture
  // sent that way would cost a JSON value per byte otherwise.
  std::string byte_member;
  // The JSON body's text, kept only when one of its objects names a key
  // twice: `args` holds one of the values, and a reader that refuses a
  // repeated field reads the text again.
  std::string repeated_keys_text;
  // The root member that holds the arguments in that text ("" for the root).
  std::string repeated_keys_under;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string window_label;
  bool local_origin = true;
  Responder responder;
};

// Reads `body` when it is exactly one object whose only member `key` is an
// array of plain integers 0 to 255 (JSON whitespace allowed): the bytes into
// `out`. False for anything else, which the caller parses as JSON instead.
bool ipc_byte_array_member(std::string_view body, std::string_view key, std::string& out);

// The shell's standard refusals for arguments, so every handler words
// them alike.
std::string arg_missing(std::string_view cmd, std::string_view key);
std::string arg_invalid(std::string_view cmd, std::string_view key, std::string_view reason);

// Argument getters: the value, or the refusal text. `arg_value` is the
// member itself, present in a JSON body (a record's reader, ipc_args.h,
// takes its fields through it).
std::expected<const boost::json::value*, std::string> arg_value(const Invocation& inv, std::string_view key);
std::expected<std::string, std::string> arg_string(const Invocation& inv, std::string_view key);
std::expected<bool, std::string> arg_bool(const Invocation& inv, std::string_view key);

}  // namespace quorrin::platform::shell
