// The engine update the UI starts: the update of this PC's engine to the
// shipped build (its agents released, the old engine asked to shut down
// once idle, the connector then bringing the shipped build up).
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/services.h"

namespace quorrin::agents {

struct UpdateTimings {
  std::chrono::milliseconds release_wait{15000};
};

// Success, or "notConnected" when this PC's engine is not connected, or
// "noBinary" when the shipped engine that would replace it is not there.
std::expected<void, std::string> engine_update_run(engine_link::LinkServices& svc, engine_link::EngineClient& c,
                                                   UpdateTimings t = {});

}  // namespace quorrin::agents
