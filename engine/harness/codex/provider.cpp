// The Codex provider: the app-server adapter, and hydrates read from the
// live child's thread ("thread/read").
#include "base/log/log.h"
#include "engine/harness/codex/adapter.h"
#include "engine/harness/codex/hydrate.h"
#include "engine/harness/provider.h"

namespace quorrin::codex {

namespace {

namespace asio = boost::asio;
using harness::Hydration;

// Null means either that the ask has no child or that its harness is of another type, so the
// caller needs one check.
std::shared_ptr<CodexHarness> codex_adapter_of(const harness::HydrateAsk& ask) {
  return ask.child ? std::dynamic_pointer_cast<CodexHarness>(ask.child->harness) : nullptr;
}

class CodexProvider final : public harness::Provider {
 public:
  child::WireKind kind() const override { return child::WireKind::codexAppServer; }
  std::shared_ptr<child::Harness> make(const child::HarnessSetup& setup) const override {
    return codex_harness_make(setup);
  }
  asio::awaitable<Hydration> hydrate(harness::HydrateAsk ask) const override {
    auto h = codex_adapter_of(ask);
    // With no adapter there is no thread to ask, which gives an empty hydration and not an error.
    if (!h) co_return harness::hydrate_empty(kind(), ask.agent_id);
    // Only the presence of before_byte is passed on, not its value, and the default limit applies.
    protocol::ServerMsg m = co_await codex_hydrate(ask.child, std::move(h), ask.before_byte.has_value());
    // The pointer looks into m, so the message is logged before m is moved into the result.
    if (auto* e = std::get_if<protocol::server::Error>(&m)) {
      log::warn("tillerd.hydrate_failed").kv("agent", ask.agent_id).kv("reason", "codex").kv("detail", e->message);
      co_return Hydration{std::move(m), Hydration::Send::plain, {}};
    }
    co_return Hydration{std::move(m), Hydration::Send::framed, {}};
  }
};

}  // namespace

QUORRIN_HARNESS_PROVIDER(CodexProvider);

}  // namespace quorrin::codex
