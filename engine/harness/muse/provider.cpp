// The Rere Doru provider: the muse serve adapter, and hydrates read from
// the live child ("session/read" and what the journal adds).
#include "base/log/log.h"
#include "engine/harness/muse/hydrate.h"
#include "engine/harness/muse/muse.h"
#include "engine/harness/provider.h"

namespace quorrin::muse {

namespace {

namespace asio = boost::asio;
using harness::Hydration;

std::shared_ptr<MuseHarness> muse_adapter_of(const harness::HydrateAsk& ask) {
  return ask.child ? std::dynamic_pointer_cast<MuseHarness>(ask.child->harness) : nullptr;
}

class MuseProvider final : public harness::Provider {
 public:
  child::WireKind kind() const override { return child::WireKind::museMsp; }
  std::shared_ptr<child::Harness> make(const child::HarnessSetup& setup) const override {
    return muse_harness_make(setup);
  }
  asio::awaitable<Hydration> hydrate(harness::HydrateAsk ask) const override {
    auto h = muse_adapter_of(ask);
    if (!h) co_return harness::hydrate_empty(kind(), ask.agent_id);
    protocol::ServerMsg m = co_await muse_hydrate(std::move(h), *ask.pool, ask.before_byte.has_value());
    if (auto* e = std::get_if<protocol::server::Error>(&m)) {
      log::warn("tillerd.hydrate_failed").kv("agent", ask.agent_id).kv("reason", "muse").kv("detail", e->message);
      co_return Hydration{std::move(m), Hydration::Send::plain, {}};
    }
    co_return Hydration{std::move(m), Hydration::Send::framed, {}};
  }
};

}  // namespace

QUORRIN_HARNESS_PROVIDER(MuseProvider);

}  // namespace quorrin::muse
