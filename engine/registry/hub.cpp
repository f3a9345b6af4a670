#include "engine/registry/hub.h"

#include <algorithm>

namespace quorrin::registry {

AgentHub::AgentHub(std::string agent_id, size_t slots, Elsewhere elsewhere)
    : agent_id_(std::move(agent_id)), slots_(slots), elsewhere_(std::move(elsewhere)) {
  ring_.resize(slots_);
}

void AgentHub::publish(protocol::ServerMsg msg) {
  if (receivers() == 0) return;
  auto item = std::make_shared<HubItem>();
  item->frame = protocol::protocol_encode_envelope(agent_id_, msg);
  item->msg = std::move(msg);
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(mu_);
    if (closed_ || receivers_.empty()) return;
    ring_[next_seq_ % slots_] = std::move(item);
    ++next_seq_;
    for (HubReceiver* r : receivers_) {
      if (!r->waiting_) continue;
      r->waiting_ = false;
      wakes.push_back(r->wake_);
    }
  }
  if (wakes.size() > 1 && elsewhere_) {
    elsewhere_([wakes = std::move(wakes)] {
      for (const auto& w : wakes) w();
    });
    return;
  }
  for (auto& w : wakes) w();
}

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
    hub_->ring_.resize(hub_->slots_);
  }
}

HubRecv HubReceiver::recv(std::vector<HubItemPtr>& out, size_t max) {
  AgentHub& h = *hub_;
  std::lock_guard lk(h.mu_);
  const uint64_t oldest = h.next_seq_ > h.slots_ ? h.next_seq_ - h.slots_ : 0;
  if (pos_ < oldest) {
    HubRecv lag{HubRecv::Kind::lagged, oldest - pos_};
    pos_ = oldest;
    return lag;
  }
  if (pos_ == h.next_seq_) {
    if (h.closed_) return {HubRecv::Kind::closed, 0};
    waiting_ = true;
    return {HubRecv::Kind::empty, 0};
  }
  uint64_t n = std::min<uint64_t>(max, h.next_seq_ - pos_);
  for (uint64_t i = 0; i < n; ++i) out.push_back(h.ring_[(pos_ + i) % h.slots_]);
  pos_ += n;
  return {HubRecv::Kind::items, 0};
}

child::EventSender hub_event_sender(std::shared_ptr<AgentHub> hub) {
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
      hub->close();
    }
  });
}

std::function<void(protocol::ServerMsg)> hub_publisher(std::shared_ptr<AgentHub> hub) {
  return [hub = std::move(hub)](protocol::ServerMsg m) { hub->publish(std::move(m)); };
}

}  // namespace quorrin::registry
