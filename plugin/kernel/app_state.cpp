/*
 * Numbers the room state types for the whole process, keeping each type's free function, and tears
 * one state down with them: background threads first, then the engine link, then the rooms'
 * states.
 */
#include "plugin/kernel/app_state.h"

#include <cstdlib>

#include "kit/log.h"

namespace quorrin::agents {

namespace room_slot {
namespace {

struct Registry {
  std::mutex mu;
  size_t count = 0;
  std::array<Destroy, kMax> destroy{};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

size_t slot_register(Destroy destroy) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // Ids run from 0 to 31, so the 33rd type to register ends the process here.
  if (r.count == kMax) {
    kit::error("app_state.room_slots").kv("outcome", "full").kv("max", static_cast<uint64_t>(kMax));
    std::abort();  // a programming error: raise kMax
  }
  r.destroy[r.count] = destroy;
  return r.count++;
}

// `id` must come from slot_register; a filled slot's index does.
Destroy slot_destroy_of(size_t id) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.destroy[id];
}

}  // namespace room_slot

AppState::~AppState() {
  {
    std::unique_lock lk(background.mu);
    background.stop = true;
    // Wakers run with `background.mu` held, so none may lock it or end a BackgroundPlace; the wait
    // below releases it so threads can count themselves out.
    for (auto& wake : background.wakers) wake();
    if (!background.cv.wait_for(lk, std::chrono::seconds(30), [&] { return background.live == 0; }))
      kit::warn("app_state.background_threads").kv("outcome", "timeout").kv("live", static_cast<uint64_t>(background.live));
  }
  if (engine) engine_link::engine_link_shutdown(*engine);
  // The rooms' states go last made first, as members would.
  for (size_t i = slots_.size(); i-- > 0;)
    if (void* p = slots_[i].exchange(nullptr)) room_slot::slot_destroy_of(i)(p);
}

}  // namespace quorrin::agents
