// Cancelling a Rere Doru workflow run through the engine link: which engine
// client answers for an agent (a per-host client serving it, else a retiring
// client that still serves it, else the link itself), whether that engine
// announced workflow control, and the cancel request sent to it.
//
// `workflow_control` (Rere Doru's workflow cancel over the link's own
// routing: a per-host owner, else a retiring one, else the link),
// `attachment_refs` (the engine-store source of the attachments sweep, over a
// store reader given to it), `output_readers` (the small pipe and probe
// readers: the probe runner of this PC's distribution that the spawn
// readiness uses, and the exit notifier each sign-in's program is waited on
// with).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugin/engine_link/client.h"

namespace quorrin::harness {

class MuseWorkflowControl {
 public:
  virtual ~MuseWorkflowControl() = default;
  virtual bool supported() const = 0;
  virtual bool served(std::string_view agent_id) const = 0;
  // None when the engine took it; else its refusal word, "workflowCancelTimeout" or the send error.
  virtual std::optional<std::string> cancel(std::string_view agent_id, std::string run_id) const = 0;
};

// Made for one cancel command and dropped after it; borrows both.
class EngineLinkMuseWorkflowControl final : public MuseWorkflowControl {
 public:
  EngineLinkMuseWorkflowControl(engine_link::EngineClient& link, std::string_view agent_id)
      : link_(link), agent_id_(agent_id) {}
  bool supported() const override;
  bool served(std::string_view agent_id) const override;
  std::optional<std::string> cancel(std::string_view agent_id, std::string run_id) const override;

 private:
  engine_link::EngineClient& link_;
  std::string_view agent_id_;
};


}  // namespace quorrin::harness
