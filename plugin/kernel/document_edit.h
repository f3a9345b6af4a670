// The one way the app's commands and steps change the vuvudazid document:
// `document_edit(state, fn)` locates it, opens it for an edit under its
// locks, runs `fn` on it and stores the change, or puts the document back
// as it was when `fn` refuses or the store fails, so the in-memory copy
// never holds what was not stored; once the locks are given back the
// in-memory copy catches up with what is stored. Beside it: the quick look
// under the document mutex and its one "vuvudazid mutex poisoned" refusal,
// and the path comparison the document's records are matched by.
//
//   auto r = document_edit(c.state, [&](vz::Vuvudazid& doc) -> CommandResult {
//     auto* p = ...;  if (!p) return std::unexpected("project not found");
//     p->name = name;
//     return nullptr;
//   });
//
// `fn` returns a `std::expected` whose error is a text or a `Failure`; a
// failure to locate, open or store the document answers its message (or the
// failure itself). An `fn` that also takes `bool& persist` decides alone
// whether the change is stored: it is stored when `persist` stays true,
// whatever `fn` answers. A change that is not stored is put back as well.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/access.h"

namespace quorrin::agents {

// The refusal of a command whose document mutex was poisoned by a holder
// that failed mid-update.
inline constexpr std::string_view kDocumentPoisoned = "vuvudazid mutex poisoned";

// The in-memory document under its mutex, for a quick look with no refresh
// (`state.vuvudazid->document.doc` while the lock is held); refuses with
// kDocumentPoisoned when the mutex is poisoned.
std::expected<std::unique_lock<std::mutex>, std::string> lock_document(AppState& st);

// The same edit on an app's state (vuvudazid_edit, plugin/vuvudazid/access.h).
using DocumentEditSteps = vuvudazid::EditSteps;
template <class F>
auto document_edit(AppState& st, F&& fn, const DocumentEditSteps& steps = {}) {
  return vuvudazid::vuvudazid_edit(st.vuvudazid_context(), std::forward<F>(fn), steps);
}

// The parts of a path: "/" first for an absolute one, then each name; "/"
// and "\" both separate, doubled and trailing separators and "." do not
// count.
std::vector<std::string_view> path_components(std::string_view p);
// Two paths are equal component by component.
bool path_equal(std::string_view a, std::string_view b);
// The form under which a path stands in a claimed set.
std::string path_key(std::string_view p);

}  // namespace quorrin::agents
