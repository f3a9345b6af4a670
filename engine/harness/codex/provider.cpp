// The Codex provider: the app-server adapter, and hydrates read from the
// live child's thread ("thread/read").
#include "engine/harness/codex/adapter.h"
#include "engine/harness/provider.h"

namespace quorrin::codex {

namespace {

class CodexProvider final : public harness::Provider {
 public:
  child::WireKind kind() const override { return child::WireKind::codexAppServer; }
  std::shared_ptr<child::Harness> make(const child::HarnessSetup& setup) const override {
    return codex_harness_make(setup);
  }
};

}  // namespace

QUORRIN_HARNESS_PROVIDER(CodexProvider);

}  // namespace quorrin::codex
