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

#include <concepts>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// What an edit may add to the plain open, change, store: `undo` takes back
// the one change when the store fails, in place of a copy of the whole
// document made before it (for a change to a large record); `stored` runs
// once the change is stored, the edit still held.
struct DocumentEditSteps {
  std::function<void(vuvudazid::Vuvudazid&)> undo;
  std::function<void()> stored;
};

namespace document_edit_detail {

template <class E>
E error_from(const vuvudazid::Failure& f) {
  if constexpr (std::same_as<E, vuvudazid::Failure>) return f;
  else return E(f.message);
}

}  // namespace document_edit_detail

template <class F>
auto document_edit(AppState& st, F&& fn, const DocumentEditSteps& steps = {}) {
  namespace vz = vuvudazid;
  constexpr bool decides = std::is_invocable_v<F&, vz::Vuvudazid&, bool&>;
  using R = std::conditional_t<decides, std::invoke_result<F&, vz::Vuvudazid&, bool&>,
                               std::invoke_result<F&, vz::Vuvudazid&>>::type;
  using E = typename R::error_type;
  auto access = vz::vuvudazid_locate(st.vuvudazid_context());
  if (!access) return R(std::unexpected(document_edit_detail::error_from<E>(access.error())));
  std::optional<R> out;
  {
    auto edit = access->read_locked();
    if (!edit) return R(std::unexpected(document_edit_detail::error_from<E>(edit.error())));
    std::optional<vz::Vuvudazid> before;
    if (!steps.undo) before = edit->document();
    bool store = true;
    if constexpr (decides) {
      out.emplace(fn(edit->document(), store));
    } else {
      out.emplace(fn(edit->document()));
      store = out->has_value();
    }
    if (!store) {
      if (before) edit->document() = std::move(*before);
    } else if (auto r = vz::vuvudazid_commit(*edit); !r) {
      if (before) edit->document() = std::move(*before);
      else steps.undo(edit->document());
      out.emplace(std::unexpected(document_edit_detail::error_from<E>(r.error())));
    } else if (steps.stored) {
      steps.stored();
    }
  }
  // The edit is released (its mutex given back) before the refresh takes it.
  access->refresh();
  return std::move(*out);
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
