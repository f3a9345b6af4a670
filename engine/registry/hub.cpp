/*
 * Fans one agent's messages out to its receivers through a ring of shared items. publish writes
 * the frame once, stores the item under the next sequence number and wakes the receivers that
 * wait; each receiver then pulls batches with recv from its own position. The ring holds the
 * sequences from base_ up to next_seq_, each in the slot given by its number modulo the ring's
 * size. When the ring is full at slots_, the oldest item goes and a receiver behind it learns how
 * many it lost.
 */
#include "engine/registry/hub.h"

#include <algorithm>

#include "engine/runtime/wake_batch.h"

namespace quorrin::registry {

namespace {

// The ring's first size, and the size it shrinks back to while in use.
constexpr size_t kFirstSlots = 16;

}  // namespace

AgentHub::AgentHub(std::string agent_id, size_t slots, Elsewhere elsewhere)
    : agent_id_(std::move(agent_id)), slots_(std::max<size_t>(slots, 1)), elsewhere_(std::move(elsewhere)) {}

// Without receivers this is next_seq_, so nothing is held back. A receiver that lagged may still
// stand below base_, which callers must allow for.
uint64_t AgentHub::min_pos_locked() const {
  uint64_t m = next_seq_;
  for (const HubReceiver* r : receivers_) m = std::min(m, r->pos_);
  return m;
}

// Doubles the ring up to slots_: a limit of 40 gives 16, 32, 40. Items move because their slot
// depends on the size: sequence 17 is in slot 1 of 16 but slot 17 of 32.
void AgentHub::grow_locked() {
  size_t cap = ring_.empty() ? std::min(kFirstSlots, slots_) : std::min(ring_.size() * 2, slots_);
  std::vector<HubItemPtr> bigger(cap);
  for (uint64_t s = base_; s < next_seq_; ++s) bigger[s % cap] = std::move(ring_[s % ring_.size()]);
  ring_.swap(bigger);
}

// Lets go of every message all receivers have read; a ring nobody is
// behind on shrinks back to its first size.
void AgentHub::release_read_locked() {
  uint64_t upto = min_pos_locked();
  if (upto <= base_) return;
  for (uint64_t s = base_; s < upto; ++s) ring_[s % ring_.size()].reset();
  base_ = upto;
  if (base_ == next_seq_ && ring_.size() > kFirstSlots) std::vector<HubItemPtr>(std::min(kFirstSlots, slots_)).swap(ring_);
}

size_t AgentHub::ring_capacity() const {
  std::lock_guard lk(mu_);
  return ring_.size();
}

void AgentHub::publish(protocol::ServerMsg msg) {
  // Saves writing a frame nobody would get. The list is looked at again under the lock, as the
  // last receiver may leave meanwhile.
  if (receivers() == 0) return;
  auto item = std::make_shared<HubItem>();
  item->frame = protocol::protocol_encode_envelope(agent_id_, msg);
  // The frame is written: subscribers read the value, and only a value read
  // in part still needs the record's text.
  if (auto* ev = std::get_if<protocol::server::Event>(&msg)) ev->payload.release_text();
  item->msg = std::move(msg);
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(mu_);
    if (closed_ || receivers_.empty()) return;
    if (next_seq_ - base_ >= ring_.size()) {
      // Room is first sought among items all have read, then by growing. The max keeps a lagged
      // receiver from pulling base_ back.
      base_ = std::max(base_, min_pos_locked());
      if (next_seq_ - base_ >= ring_.size()) {
        if (ring_.size() < slots_) {
          grow_locked();
        } else {
          ++base_;  // the oldest goes: a receiver still on it has lagged
        }
      }
    }
    ring_[next_seq_ % ring_.size()] = std::move(item);
    ++next_seq_;
    for (HubReceiver* r : receivers_) {
      if (!r->waiting_) continue;
      // One wake for each time recv found nothing, so a burst doesn't wake a receiver again before
      // it has caught up.
      r->waiting_ = false;
      wakes.push_back(r->wake_);
    }
  }
  if (wakes.empty()) return;
  // Several wakes are handed to elsewhere_ as one job, a single one is not. Either way they run
  // without the lock, which recv needs.
  if (wakes.size() > 1 && elsewhere_) {
    runtime::WakeBatch::wake_or_hold([elsewhere = elsewhere_, wakes = std::move(wakes)] {
      elsewhere([wakes = std::move(wakes)] {
        for (const auto& w : wakes) w();
      });
    });
    return;
  }
  runtime::WakeBatch::wake_or_hold([wakes = std::move(wakes)] {
    for (const auto& w : wakes) w();
  });
}

// Wakes all receivers, waiting or not. Messages still in the ring stay readable, as recv reports
// closed only after the last one.
void AgentHub::close() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (HubReceiver* r : receivers_) {
      r->waiting_ = false;
      wakes.push_back(r->wake_);
    }
  }
  for (auto& w : wakes) w();
}

bool AgentHub::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// A receiver sees only what is published from now on. The hub keeps a bare pointer to it, which
// the receiver's destructor takes out again.
std::unique_ptr<HubReceiver> AgentHub::subscribe(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  std::unique_ptr<HubReceiver> r(new HubReceiver(shared_from_this(), next_seq_, std::move(wake)));
  receivers_.push_back(r.get());
  receiver_count_.store(receivers_.size(), std::memory_order_release);
  return r;
}

HubReceiver::~HubReceiver() {
  std::vector<HubItemPtr> dropped;  // freed after the lock
  std::lock_guard lk(hub_->mu_);
  std::erase(hub_->receivers_, this);
  hub_->receiver_count_.store(hub_->receivers_.size(), std::memory_order_release);
  // Nobody can read what is held any more: let it go.
  if (hub_->receivers_.empty()) {
    dropped.swap(hub_->ring_);
    hub_->base_ = hub_->next_seq_;
  } else if (pos_ == hub_->base_) {
    hub_->release_read_locked();
  }
}

HubRecv HubReceiver::recv(std::vector<HubItemPtr>& out, size_t max) {
  AgentHub& h = *hub_;
  std::lock_guard lk(h.mu_);
  if (pos_ < h.base_) {
    // At position 5 with base_ at 9 this reports 4 lost and moves to 9; the next call returns
    // items.
    HubRecv lag{HubRecv::Kind::lagged, h.base_ - pos_};
    pos_ = h.base_;
    return lag;
  }
  if (pos_ == h.next_seq_) {
    if (h.closed_) return {HubRecv::Kind::closed, 0};
    // Set under the lock that publish takes, so a message arriving right after this answer still
    // wakes the receiver.
    waiting_ = true;
    return {HubRecv::Kind::empty, 0};
  }
  uint64_t n = std::min<uint64_t>(max, h.next_seq_ - pos_);
  for (uint64_t i = 0; i < n; ++i) out.push_back(h.ring_[(pos_ + i) % h.ring_.size()]);
  // Only a receiver at the oldest item can be holding it back, so the others skip the scan.
  const bool was_oldest = pos_ == h.base_;
  pos_ += n;
  if (was_oldest) h.release_read_locked();
  return {HubRecv::Kind::items, 0};
}

child::EventSender hub_event_sender(std::shared_ptr<AgentHub> hub) {
  // A child's exit is only published; the hub closes at ChildEventsEnd, so events between the two
  // still go out.
  return child::EventSender([hub = std::move(hub)](child::ChildEvent ev) {
    namespace srv = protocol::server;
    if (auto* r = std::get_if<child::StdoutRecord>(&ev)) {
      hub->publish(srv::Event{std::move(r->payload)});
    } else if (auto* u = std::get_if<child::UnparsedLine>(&ev)) {
      hub->publish(srv::UnparsedLine{u->len});
    } else if (auto* e = std::get_if<child::StderrLine>(&ev)) {
      hub->publish(srv::ChildStderr{std::move(e->text), e->truncated});
    } else if (auto* c = std::get_if<child::ChildErrorEvent>(&ev)) {
      hub->publish(protocol::error_msg(std::move(c->code), std::move(c->message)));
    } else if (auto* x = std::get_if<child::ChildExit>(&ev)) {
      hub->publish(srv::ProcExit{x->code, x->signal, x->expected});
    } else if (std::holds_alternative<child::ChildEventsEnd>(ev)) {
      hub->close();
    }
  });
}

std::function<void(protocol::ServerMsg)> hub_publisher(std::shared_ptr<AgentHub> hub) {
  return [hub = std::move(hub)](protocol::ServerMsg m) { hub->publish(std::move(m)); };
}

}  // namespace quorrin::registry
