#include "platform/session.h"

namespace quorrin::platform {

bool os_shutting_down() { return false; }

}  // namespace quorrin::platform
