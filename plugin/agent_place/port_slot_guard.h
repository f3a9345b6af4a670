// A port slot reserved for a launch is given back when the launch does not
// go out: the guard runs its release action once when it ends armed, and
// says what happened ("released", "kept" while the record moved on, or
// "failed").
//
// A first launch (the chat spawn, the terminal's, the shell pane) stores the
// agent's port slot through `port_slot_reserve` (`agent_port_slot_assign`:
// the stored one, else the agent's reservation in `PlaceState::port_slots`,
// else the smallest slot no sibling stores or has reserved); a launch that does
// not go out gives a slot it stored back through a `PortSlotReleaseGuard`
// (`port_slot_guard`): armed once the new slot is stored, disarmed when the
// spawn goes out, it runs once otherwise and says "gui.slot_released ...
// outcome=released", "outcome=kept" (the record holds another slot or its
// target is locked) or "outcome=failed err=...". The spawn then writes the
// agent's "spawn_timeline" line once, when one was kept since the agent was
// created (`spawn_timeline`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::agents {
struct AppState;
}

namespace quorrin::agents::chat {

class PortSlotReleaseGuard {
 public:
  // The action answers released (true), kept (false) or the error.
  using Release = std::function<std::expected<bool, std::string>()>;
  PortSlotReleaseGuard(std::string agent_id, uint32_t slot, Release release)
      : agent_(std::move(agent_id)), slot_(slot), release_(std::move(release)) {}
  PortSlotReleaseGuard(const PortSlotReleaseGuard&) = delete;
  PortSlotReleaseGuard& operator=(const PortSlotReleaseGuard&) = delete;
  PortSlotReleaseGuard(PortSlotReleaseGuard&& o) noexcept
      : agent_(std::move(o.agent_)), slot_(o.slot_), release_(std::exchange(o.release_, nullptr)) {}
  ~PortSlotReleaseGuard();

  // The action is dropped unrun; nothing is said.
  void disarm() { release_ = nullptr; }

 private:
  std::string agent_;
  uint32_t slot_;
  Release release_;
};

// Drops the agent's reservation only while it is still this project's and
// this slot: a newer one (another project, another slot) stays.
void port_slot_reservation_release(AppState& st, std::string_view project_id, std::string_view agent_id,
                                   uint32_t slot);

// What a slot reservation answers: the agent's preparation after it, its
// slot, and whether this call stored the slot.
struct SlotReserved {
  std::optional<std::string> preparation;
  uint32_t slot = 0;
  bool newly_reserved = false;
};

// What a reservation does to the agent's `preparation`: nothing; "pending"
// with a newly stored slot (a clone still to be brought forward); or a
// "pending" mark cleared, by the launch that completes that preparation.
enum class SlotPreparation : uint8_t { keep, mark_pending, clear_pending };

// The agent's port slot, stored before anything is launched with it: a
// stored slot is answered unchanged (nothing logged); else the slot
// `agent_port_slot_assign` gives against the document as it is now is
// stored as `portSlot` and logged "gui.slot_reserved agent=.. slot=..
// prepare=..". The preparation changes in the same save. Whatever the
// save's outcome, the reservation the slot came from is then dropped
// (`port_slot_reservation_release`): a stored slot needs none. "project not
// found", "agent not found" or the failure to open or store the document.
std::expected<SlotReserved, std::string> port_slot_reserve(AppState& st, std::string_view project_id,
                                                           std::string_view agent_id, SlotPreparation prep);

// The guard of a slot just reserved for the agent of that project: its
// action drops this app's reservation, then clears the record's slot (and a
// pending preparation) only while the record still holds this slot and its
// target is not locked.
PortSlotReleaseGuard port_slot_release_guard_new(AppState& st, std::string project_id, std::string agent_id,
                                                 uint32_t slot);

}  // namespace quorrin::agents::chat
