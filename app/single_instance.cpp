// The single-instance guard: the first process keeps the named objects, a
// second forwards its activation to it and ends.
#include "app/lib.h"

#include <array>
#include <cstring>

#include "app/tray.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "platform/single_instance.h"
#include "plugin/notifications/notify.h"
#include "plugin/window/show.h"

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;

// ---- single instance -----------------------------------------------------------

void request_block_write(std::span<uint8_t, 128> block, const std::optional<std::string>& thread_id) {
  // Byte 0 holds the length and the text follows from byte 1, so "abc" is written as 3, 'a', 'b',
  // 'c' and then zeros. No id, an empty one or one over 127 bytes leaves the whole block zero,
  // which request_block_take reads as no thread. 127 is both the room after the length byte and
  // the largest length the reader's signed byte can hold.
  std::array<uint8_t, 128> b{};
  if (thread_id && !thread_id->empty() && thread_id->size() <= 127) {
    b[0] = static_cast<uint8_t>(thread_id->size());
    std::memcpy(&b[1], thread_id->data(), thread_id->size());
  }
  std::memcpy(block.data(), b.data(), b.size());
}

std::optional<std::string> request_block_take(std::span<uint8_t, 128> block) {
  std::optional<std::string> id;
  // Read as signed, a length byte of 128 to 255 turns negative and fails the test below, so the
  // view never reaches past the block's 127 text bytes.
  auto len = static_cast<int8_t>(block[0]);
  if (len >= 1) {
    std::string_view bytes(reinterpret_cast<const char*>(&block[1]), static_cast<size_t>(len));
    if (text::utf8_valid(bytes)) id = std::string(bytes);
  }
  // Cleared even when the id was refused, so that a later wake-up without an id does not open this
  // thread again.
  std::memset(block.data(), 0, block.size());
  return id;
}

GuardResult single_instance_guard(const std::expected<std::filesystem::path, std::error_code>& dir,
                                  const std::optional<std::string>& thread_id, SingleInstance& slots) {
  // A directory error is carried into m, so a missing directory and a failed mutex share one path
  // below: the default result, with every slot left empty.
  auto m = dir ? platform::NamedMutex::create(*dir, kMutexName)
               : std::expected<std::pair<platform::NamedMutex, platform::NamedMutex::Created>, std::error_code>(
                     std::unexpected(dir.error()));
  if (!m) {
    kit::warn("app.single_instance").kv("mutex", "failed");
    return {};
  }
  if (m->second == platform::NamedMutex::Created::already_exists) {
    // The id must be in the block before the event is set, because the listener reads the block as
    // soon as it wakes. If the mapping does not open, only the id is lost and the event is still
    // tried.
    if (auto block = platform::NamedMapping::open(*dir, kRequestName)) {
      (void)block->with_view([&](std::span<uint8_t, 128> b) { request_block_write(b, thread_id); });
    }
    bool forwarded = false;
    if (auto ev = platform::NamedEvent::open(*dir, kEventName)) {
      platform::allow_set_foreground_any();
      forwarded = ev->set().has_value();
    }
    kit::info("app.second_instance").kv("forwarded", forwarded ? 1 : 0);
    return {GuardOutcome::second, forwarded};
  }
  slots.mutex.emplace(std::move(m->first));
  // Mapping and event may each fail without changing the result; the slot then stays empty. The
  // listener copes without the mapping, but needs the event.
  if (auto block = platform::NamedMapping::create(*dir, kRequestName)) slots.mapping.emplace(std::move(*block));
  if (auto ev = platform::NamedEvent::create(*dir, kEventName)) slots.event.emplace(std::move(*ev));
  return {};
}

void second_instance_listen(Runtime& rt) {
  for (;;) {
    // The event is dereferenced unchecked, so this loop may be started only once the guard has
    // filled that slot.
    auto w = rt.instance->event->wait();
    if (!w || !*w) {
      kit::warn("app.second_instance").kv("wait_failed", w ? 258u : 4294967295u);
      return;
    }
    std::optional<std::string> id;
    if (rt.instance->mapping) {
      (void)rt.instance->mapping->with_view([&](std::span<uint8_t, 128> b) { id = request_block_take(b); });
    }
    // The block is filled by another process, so the id is checked again here. A missing or
    // refused id falls through to just showing the main window.
    if (id && thread_id_valid(*id)) {
      kit::info("app.second_instance").kv("shown", 1).kv("thread", *id);
      // The notifier shows the window ("toast") and opens the thread.
      agents::notify_queue_push({agents::NotifyItem::Kind::activate, *id, {}});
      continue;
    }
    kit::info("app.second_instance").kv("shown", 1);
    agents::window_show_main(rt.app, "secondInstance");
  }
}

}  // namespace quorrin::app
