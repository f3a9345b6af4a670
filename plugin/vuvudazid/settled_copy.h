#pragma once

#include <optional>

#include "plugin/vuvudazid/access.h"

namespace quorrin::vuvudazid {

// The document the store decision settles on, for the tasks over it that
// start with the app: a pending decision is waited for, since until it is
// made the app's copy may be a stamped agents.json's of before the cutover.
// None when the document's lock is poisoned.
std::optional<Vuvudazid> vuvudazid_settled_copy(const VuvudazidContext& ctx);

}  // namespace quorrin::vuvudazid
