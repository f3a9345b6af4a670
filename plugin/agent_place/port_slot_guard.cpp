/*
 * Stores an agent's port slot in the document before a launch and takes it back when the launch
 * does not go out. A caller first runs port_slot_reserve, then keeps a guard from
 * port_slot_release_guard_new, whose destructor undoes the slot unless it was disarmed. Record
 * changes happen inside document_edit, while the in-memory reservation has its own lock and is
 * dropped on both paths.
 */
#include "plugin/agent_place/port_slot_guard.h"

#include "kit/log.h"

#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents::chat {

// A std::exception from the action is turned into a "failed" line, because an exception leaving a
// destructor ends the process.
PortSlotReleaseGuard::~PortSlotReleaseGuard() {
  // Empty after disarm() and in a guard that was moved from, so the action runs only in the guard
  // that last held it.
  if (!release_) return;
  auto action = std::exchange(release_, nullptr);
  std::expected<bool, std::string> r = std::unexpected(std::string("release failed"));
  try {
    r = action();
  } catch (const std::exception& e) {
    r = std::unexpected(std::string(e.what()));
  }
  if (!r)
    kit::warn("gui.slot_released").kv("agent", agent_).kv("slot", slot_).kv("outcome", "failed").kv("err", r.error());
  else
    kit::info("gui.slot_released").kv("agent", agent_).kv("slot", slot_).kv("outcome", *r ? "released" : "kept");
}

void port_slot_reservation_release(AppState& st, std::string_view project_id, std::string_view agent_id,
                                   uint32_t slot) {
  auto r = st.get<PlaceState>().port_slots.lock();
  if (auto it = r->find(std::string(agent_id));
      it != r->end() && it->second.project_id == project_id && it->second.slot == slot)
    r->erase(it);
}

std::expected<SlotReserved, std::string> port_slot_reserve(AppState& st, std::string_view project_id,
                                                           std::string_view agent_id, SlotPreparation prep) {
  SlotReserved out;
  // The document's write gate is held throughout, so two reservations in
  // one project cannot store the same free number; the assignment records
  // the reservation (document mutex, then the reservation lock).
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    // An agent that already has a slot and no mark to clear leaves the document unwritten.
    persist = false;
    auto* p = vuvudazid::project_find(doc, project_id);
    if (!p) return std::unexpected(std::string("project not found"));
    auto* a = vuvudazid::agent_find(*p, agent_id);
    if (!a) return std::unexpected(std::string("agent not found"));
    if (!a->port_slot) {
      out.slot = agent_port_slot_assign(st, *p, *a);
      a->port_slot = out.slot;
      if (prep == SlotPreparation::mark_pending) a->preparation = "pending";
      out.newly_reserved = true;
      persist = true;
    } else {
      out.slot = *a->port_slot;
    }
    // Also reached for a slot stored earlier: an agent with slot 3 and "pending" answers slot 3
    // with newly_reserved false, yet the document is saved because the mark goes.
    if (prep == SlotPreparation::clear_pending && a->preparation == std::optional<std::string>("pending")) {
      a->preparation.reset();
      persist = true;
    }
    out.preparation = a->preparation;
    return {};
  });
  // Stored or not, the reservation the slot came from has done its part.
  if (out.newly_reserved) port_slot_reservation_release(st, project_id, agent_id, out.slot);
  // When the save fails, out may already carry a slot the document does not hold, so the error has
  // to be answered before out is used.
  if (!r) return std::unexpected(r.error());
  if (out.newly_reserved)
    kit::info("gui.slot_reserved").kv("agent", agent_id).kv("slot", out.slot).kv("prepare", prep == SlotPreparation::mark_pending);
  return out;
}

PortSlotReleaseGuard port_slot_release_guard_new(AppState& st, std::string project_id, std::string agent_id,
                                                 uint32_t slot) {
  // The strings are copied into the action because agent_id is moved into the guard afterwards.
  // The app state is held by reference and must outlive the guard.
  auto release = [&st, project_id, agent_id, slot]() -> std::expected<bool, std::string> {
    port_slot_reservation_release(st, project_id, agent_id, slot);
    bool released = false;
    auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
      auto* p = vuvudazid::project_find(doc, project_id);
      // An empty port_slot compares unequal to any number, so a slot already cleared counts as
      // kept. A guard for slot 4 that finds 5 in the record also changes nothing and answers
      // false.
      if (auto* a = p ? vuvudazid::agent_find(*p, agent_id) : nullptr; a && a->port_slot == slot && !a->target_locked) {
        a->port_slot.reset();
        if (a->preparation == "pending") a->preparation.reset();
        released = true;
      }
      persist = released;
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return released;
  };
  return PortSlotReleaseGuard(std::move(agent_id), slot, std::move(release));
}

}  // namespace quorrin::agents::chat
