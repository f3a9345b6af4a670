// What a chat agent's harness change needs of ownership: claiming the agent
// for this instance and giving the claim back, releasing its running
// session, the Claude Code transcript folder and the app's log. Tests give
// their own.
//
// The harness change works through `ChatOwnerOps` (`owner_ops`; `AppOwnerOps`
// over the leases and the agent's link): the claim (a holder elsewhere first
// releases this instance's session of the agent), the release of a claim it
// took ("agent.owner released ... reason=refused"), the session release and
// the transcript folder. Both changes store their record through
// `chat_harness_change_persist` / `chat_target_change_persist`
// (`change_record`), which edit a copy under the write gate and give back the
// stored record.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "plugin/agent_place/harness_home.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/release.h"

namespace quorrin::agents {
struct AppState;
}

namespace quorrin::agents::chat {

class ChatOwnerOps {
 public:
  virtual ~ChatOwnerOps() = default;
  virtual void harness_change_begin() = 0;
  // Whether this instance held the agent before, or the refusal
  // ("ownershipUnavailable", "agentOwnedElsewhere[:<holder>]").
  virtual std::expected<bool, std::string> owner_claim(std::string_view agent_id) = 0;
  // True when the lease went.
  virtual bool owner_release(std::string_view agent_id) = 0;
  virtual engine_link::ReleaseOutcome session_release_wait(std::string_view agent_id) = 0;
  // Where the agent's harness runs (`this_pc_harness_home`), or why unknown.
  virtual std::expected<ThisPcHarnessHome, std::string> harness_home() = 0;
  virtual void log_line(std::string_view text) = 0;
};

// Over the app's owner leases and the agent's engine link (none: nothing
// runs to release).
class AppOwnerOps final : public ChatOwnerOps {
 public:
  AppOwnerOps(AppState& st, engine_link::ClientRef link) : st_(st), link_(std::move(link)) {}
  void harness_change_begin() override {}
  std::expected<bool, std::string> owner_claim(std::string_view agent_id) override;
  bool owner_release(std::string_view agent_id) override;
  engine_link::ReleaseOutcome session_release_wait(std::string_view agent_id) override;
  std::expected<ThisPcHarnessHome, std::string> harness_home() override;
  void log_line(std::string_view text) override;

 private:
  AppState& st_;
  engine_link::ClientRef link_;
};

}  // namespace quorrin::agents::chat
