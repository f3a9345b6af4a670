/*
 * Saves and restores window geometry and flags as a JSON object keyed by window label. Saving
 * merges the admitted windows into what the file already holds and writes the whole object back;
 * restoring looks up one label and applies the values that pass their type and range checks. Both
 * start from the same lenient read, so a missing or malformed file acts like an empty one.
 */
#include "platform/shell/window_state.h"

#include <boost/json.hpp>

#include "base/fs/fs.h"

namespace quorrin::platform::shell {

namespace bj = boost::json;

namespace {
bj::object read_all(const std::filesystem::path& file) {
  auto text = fs::read_file(file);
  if (!text) return {};
  boost::system::error_code ec;
  auto v = bj::parse(*text, ec);
  if (ec || !v.is_object()) return {};
  return v.get_object();
}
}  // namespace

std::expected<void, std::string> window_state_save(const std::filesystem::path& file, const std::vector<Window*>& windows,
                                                   const std::function<bool(std::string_view)>& keep) {
  bj::object all = read_all(file);
  for (Window* w : windows) {
    if (!keep(w->label())) continue;
    // The inner size, because restoring feeds it to set_inner_size(); the outer one would grow a
    // decorated window by its frame on each run.
    auto size = w->inner_size();
    auto pos = w->position();
    // A window that cannot be measured keeps its earlier entry, and the rest are still saved.
    if (!size || !pos) continue;
    all[w->label()] = bj::object{{"width", size->width}, {"height", size->height}, {"x", pos->x}, {"y", pos->y},
                                 {"maximized", w->is_maximized()}, {"decorated", w->decorated()}};
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto r = fs::atomic_write(file, bj::serialize(all));
  if (!r) return std::unexpected("save window state: " + r.error().message());
  return {};
}

std::expected<void, std::string> window_state_restore(const std::filesystem::path& file, Window& w) {
  bj::object all = read_all(file);
  auto* e = all.if_contains(w.label());
  if (!e || !e->is_object()) return {};
  auto& o = e->get_object();
  auto u32 = [&](const char* k) -> std::optional<uint32_t> {
    auto* v = o.if_contains(k);
    if (!v) return std::nullopt;
    // The parser stores an integer as int64 when it fits, so a saved 800 comes back signed; both
    // kinds are accepted.
    if (v->is_uint64() && v->get_uint64() <= UINT32_MAX) return static_cast<uint32_t>(v->get_uint64());
    if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= UINT32_MAX) return static_cast<uint32_t>(v->get_int64());
    return std::nullopt;
  };
  auto i32 = [&](const char* k) -> std::optional<int32_t> {
    auto* v = o.if_contains(k);
    if (v && v->is_int64() && v->get_int64() >= INT32_MIN && v->get_int64() <= INT32_MAX) return static_cast<int32_t>(v->get_int64());
    if (v && v->is_uint64() && v->get_uint64() <= INT32_MAX) return static_cast<int32_t>(v->get_uint64());
    return std::nullopt;
  };
  auto width = u32("width"), height = u32("height");
  auto x = i32("x"), y = i32("y");
  // Size and position are each applied as a pair or not at all; a zero width drops the size but
  // not the position.
  if (width && height && *width > 0 && *height > 0) (void)w.set_inner_size({*width, *height});
  if (x && y) (void)w.set_position({*x, *y});
  if (auto* m = o.if_contains("maximized"); m && m->is_bool()) (void)w.set_maximized(m->get_bool());
  if (auto* d = o.if_contains("decorated"); d && d->is_bool()) (void)w.set_decorations(d->get_bool());
  return {};
}

}  // namespace quorrin::platform::shell
