// This PC's engine as the last ensure cycle left it: the port the link
// connects to and the engine's token. One process-wide record, replaced
// whole under its lock; the store backend's link to this PC's engine, the
// peer links and the other slot's retire request read it. The token is a
// secret: it is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorrin::engine_link {

struct LocalEngineSite {
  uint16_t port = 0;
  std::string token;
};

void engine_local_site_set(LocalEngineSite site);
// The record, or none before the first cycle reached an engine.
std::optional<LocalEngineSite> engine_local_site();
void engine_local_site_clear();

}  // namespace quorrin::engine_link
