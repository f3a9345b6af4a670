// The document and UI state reads and the UI state patch the page starts
// with. Each body runs on the blocking pool; a body that throws is reported
// as its task failing to join, with one WARN line, and the next call works.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/kernel/app_state.h"
#include "plugin/projects/project_commands.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/ui_state/ui_state.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
namespace us = quorrin::ui_state;

namespace {

struct UiStatePatchArgs {
  bj::value patch;
};
constexpr auto json_record(std::type_identity<UiStatePatchArgs>) {
  return json::record<UiStatePatchArgs>("ui_state_patch",
      arg_field(json::field("patch", &UiStatePatchArgs::patch), ArgKind::OwnRecord));
}


// What a test sets to make the next body throw, as a panicking task would.
std::atomic<bool>& fail_next() {
  static std::atomic<bool> f{false};
  return f;
}

CommandResult joined(std::string_view short_name, std::string_view event, std::string_view text,
                     const std::function<CommandResult()>& body) {
  try {
    if (fail_next().exchange(false)) throw std::runtime_error("task panicked");
    return body();
  } catch (const std::exception& e) {
    std::string err = e.what();
    kit::warn(event).text(std::string(text)).kv("err", err);
    return std::unexpected(std::string(short_name) + " task failed to join: " + err);
  }
}

CommandResult vuvudazid_load(const Call& c) {
  return joined("vuvudazid_load", "vuvudazid.load", " task_failed", [&]() -> CommandResult {
    // The refresh brings the in-memory copy up to date (and with it every
    // project's `available`).
    // The reply is written from the document under its mutex: the same
    // consistent view a copy would give, without copying it first.
    auto text = vz::vuvudazid_lock_refresh_text(c.state.vuvudazid_context());
    if (!text) return std::unexpected(text.error());
    // The written text is the answer: a large document is not parsed back
    // into a value only to be written again. The dispatcher's own answer
    // after this one is dropped.
    platform::shell::Responder r = c.inv.responder;
    r.resolve_json_text(std::move(*text));
    return nullptr;
  });
}

bj::value state_value(const us::UiState& s) {
  boost::system::error_code ec;
  return bj::parse(us::ui_state_serialize(s), ec);
}

CommandResult ui_state_load(const Call& c) {
  return joined("ui_state", "ui_state.task_failed", "", [&]() -> CommandResult {
    // With no data folder to read from, the state is the default one.
    if (!c.state.folders) return state_value(us::ui_state_default());
    return state_value(us::ui_state_read_file(*c.state.folders));
  });
}

CommandResult ui_state_patch(const Call& c, UiStatePatchArgs a) {
  auto patch = us::ui_state_patch_read(a.patch);
  if (!patch) return std::unexpected(platform::shell::arg_invalid(c.spec.name, "patch", patch.error()));
  // Patches of this process one after another; other processes wait at the
  // file lock beside the state file.
  static std::mutex patch_lock;
  return joined("ui_state", "ui_state.task_failed", "", [&]() -> CommandResult {
    if (!c.state.folders) return std::unexpected("app folders unavailable");
    std::expected<us::UiState, vz::Failure> next;
    {
      std::lock_guard lk(patch_lock);
      next = us::ui_state_apply_patch(*c.state.folders, *patch);
    }
    if (!next) return std::unexpected(next.error().chain());
    return state_value(*next);
  });
}

}  // namespace

void document_commands_fail_next_for_tests() { fail_next() = true; }

void document_commands_install(Dispatcher& d) {
  d.declare("vuvudazid_load", RunOn::AsyncBlocking, {}, vuvudazid_load).returns<vz::Vuvudazid>();
  d.declare("ui_state_load", RunOn::AsyncBlocking, {}, ui_state_load).returns<us::UiState>();
  d.declare<UiStatePatchArgs>("ui_state_patch", RunOn::AsyncBlocking, ui_state_patch).returns<us::UiState>();
}

}  // namespace quorrin::agents
