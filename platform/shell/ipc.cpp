#include "platform/shell/ipc.h"

#include <boost/json/serialize.hpp>

#include <mutex>

#include "base/json/write.h"

namespace quorrin::platform::shell {

// The sink is called once; a responder dropped unanswered rejects the call,
// so the page's promise never hangs on a handler that forgot it.
struct Responder::State {
  Sink sink;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.exchange(true) && sink) sink(IpcAnswer{false, false, "\"command was dropped without an answer\""});
  }
};

Responder::Responder(Sink sink) : st_(std::make_shared<State>()) { st_->sink = std::move(sink); }

void Responder::answer(IpcAnswer a) {
  if (!st_ || st_->done.exchange(true)) return;
  if (st_->sink) st_->sink(std::move(a));
}

void Responder::resolve(const boost::json::value& v) { answer({true, false, json::to_text(v)}); }
void Responder::resolve_raw(std::string bytes) { answer({true, true, std::move(bytes)}); }
void Responder::resolve_json_text(std::string text) { answer({true, false, std::move(text)}); }
void Responder::reject(const boost::json::value& v) { answer({false, false, json::to_text(v)}); }
bool Responder::answered() const { return st_ && st_->done.load(); }

std::string arg_missing(std::string_view cmd, std::string_view key) {
  return "command " + std::string(cmd) + " missing required key " + std::string(key);
}

std::string arg_invalid(std::string_view cmd, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

namespace {
std::expected<const boost::json::value*, std::string> member(const Invocation& inv, std::string_view key) {
  if (inv.raw_body)
    return std::unexpected("command " + inv.cmd + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  const auto* obj = inv.args.if_object();
  const boost::json::value* v = obj ? obj->if_contains(boost::json::string_view(key.data(), key.size())) : nullptr;
  if (!v) return std::unexpected(arg_missing(inv.cmd, key));
  return v;
}
}  // namespace

std::expected<std::string, std::string> arg_string(const Invocation& inv, std::string_view key) {
  auto v = member(inv, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(arg_invalid(inv.cmd, key, "expected a string"));
  return std::string((*v)->get_string());
}

std::expected<bool, std::string> arg_bool(const Invocation& inv, std::string_view key) {
  auto v = member(inv, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_bool()) return std::unexpected(arg_invalid(inv.cmd, key, "expected a boolean"));
  return (*v)->get_bool();
}

}  // namespace quorrin::platform::shell
