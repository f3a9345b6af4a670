/*
 * Handles the records behind browser tabs and profiles: it builds the strings tabs are filed
 * under, turns a tab into the JSON state message, finds or takes tabs out of their holders, and
 * chooses, checks and creates profiles. A tab can sit in the shown slot, the offscreen slot or the
 * detained list, each with its own lock. Lookups through AppState hold the document's mutex for as
 * long as they use pointers into it. browser_profile_create gets the document directly and takes
 * no lock, so that is up to its caller.
 */
#include "plugin/browser/browser_state.h"

#include <algorithm>

#include "base/json/write.h"
#include "base/text/ascii.h"
#include "base/text/shown.h"
#include "base/text/space.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents::browser {

namespace stdfs = std::filesystem;
namespace vz = vuvudazid;

std::string browser_webview_label(std::string_view agent_id, std::string_view tab_id) {
  std::string s = "browser-";
  s.append(agent_id).append("-").append(tab_id);
  return s;
}

std::string browser_shield_label(std::string_view agent_id, std::string_view tab_id) {
  std::string s = "browser-shield-";
  s.append(agent_id).append("-").append(tab_id);
  return s;
}

std::string browser_tab_key(std::string_view agent_id, std::string_view tab_id) {
  std::string s(agent_id);
  // The zero byte keeps pairs apart that a dash would merge: ("a-b", "c") and ("a", "b-c") get
  // different keys, provided no id holds a zero byte itself. The taken_over and opened_once sets
  // use this key, so both must be filled through it.
  s.push_back('\0');
  s.append(tab_id);
  return s;
}

std::string browser_webview_key(std::string_view agent_id, std::string_view tab_id) {
  std::string s = "browser-";
  auto put = [&](std::string_view id) {
    for (char c : id) {
      // With dashes escaped, the one between the ids is the only bare dash after the prefix:
      // ("a-b", "c") gives "browser-a%2Db-c". The percent sign must be escaped too, or an id that
      // already reads "a%2Db" would give the same key as "a-b".
      if (c == '%') s += "%25";
      else if (c == '-') s += "%2D";
      else s.push_back(c);
    }
  };
  put(agent_id);
  s.push_back('-');
  put(tab_id);
  return s;
}

// Copies the tab into a payload of its own, so it can be written out after the tab's lock is gone.
// The history lists are reduced to whether they hold anything, and favicon is not filled in here.
BrowserStatePayload browser_tab_state(const BrowserTab& t) {
  BrowserStatePayload p;
  p.agent_id = t.agent_id;
  p.tab_id = t.tab_id;
  p.url = t.url;
  p.title = t.title;
  p.loading = t.loading;
  p.can_go_back = !t.back.empty();
  p.can_go_forward = !t.forward.empty();
  // What the dock says in place of the page.
  if (t.crashed) p.error = "crashed";
  else if (t.load_failed) p.error = "loadFailed";
  return p;
}

std::string browser_state_payload_json(const BrowserStatePayload& p) {
  std::string out = "{\"agentId\":";
  json::StringSink sink{out};
  json::write_string(sink, p.agent_id);
  out += ",\"tabId\":";
  json::write_string(sink, p.tab_id);
  out += ",\"url\":";
  json::write_string(sink, p.url);
  out += ",\"title\":";
  json::write_string(sink, p.title);
  // favicon and error are left out when unset, not written as null. Strings pass through
  // write_string because titles and addresses may hold quotes or control characters.
  if (p.favicon) {
    out += ",\"favicon\":";
    json::write_string(sink, *p.favicon);
  }
  out += p.loading ? ",\"loading\":true" : ",\"loading\":false";
  out += p.can_go_back ? ",\"canGoBack\":true" : ",\"canGoBack\":false";
  out += p.can_go_forward ? ",\"canGoForward\":true" : ",\"canGoForward\":false";
  if (p.error) {
    out += ",\"error\":";
    json::write_string(sink, *p.error);
  }
  out += '}';
  return out;
}

// ---- lookups ------------------------------------------------------------------

std::expected<void, std::string> browser_agent_require_known(AppState& st, std::string_view project_id,
                                                             std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  // Held across both lookups, because p points into the document. The agent must belong to this
  // very project; one that exists under another project is still unknownAgent.
  std::lock_guard lk(cell.mutex);
  const auto* p = vz::project_find(cell.doc, project_id);
  if (p && vz::agent_find(*p, agent_id)) return {};
  return std::unexpected(std::string("unknownAgent"));
}

bool browser_agent_exists(AppState& st, std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  return vz::agent_find(cell.doc, agent_id) != nullptr;
}

bool browser_tab_taken_over(BrowserState& b, std::string_view agent_id, std::string_view tab_id) {
  return b.taken_over.lock()->contains(browser_tab_key(agent_id, tab_id));
}

std::vector<BrowserTabEntry> browser_tabs_of_agent(BrowserState& b, std::string_view agent_id) {
  auto g = b.tabs_by_agent.lock();
  auto it = g->find(std::string(agent_id));
  if (it == g->end()) return {};
  // Returns a copy, so the caller can walk the tabs without holding the lock. An agent without an
  // entry gives an empty list.
  return it->second;
}

void browser_tab_touch_activity(BrowserState& b, std::string_view agent_id, std::string_view tab_id, Instant at) {
  // Each guard ends with its pass, so no two holders are locked at once. A tab found in none of
  // the three places is ignored.
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g && (*g)->agent_id == agent_id && (*g)->tab_id == tab_id) {
      (*g)->last_activity = at;
      return;
    }
  }
  auto g = b.detained.lock();
  for (auto& d : *g) {
    if (d.tab.agent_id == agent_id && d.tab.tab_id == tab_id) {
      d.tab.last_activity = at;
      return;
    }
  }
}

std::optional<BrowserTab> browser_detained_take(BrowserState& b, std::string_view agent_id, std::string_view tab_id) {
  auto g = b.detained.lock();
  auto it = std::find_if(g->begin(), g->end(),
                         [&](const DetainedTab& d) { return d.tab.agent_id == agent_id && d.tab.tab_id == tab_id; });
  if (it == g->end()) return std::nullopt;
  // Moved out before the erase, which destroys the list's element. From here on the caller alone
  // holds the tab.
  BrowserTab t = std::move(it->tab);
  g->erase(it);
  return t;
}

std::optional<std::string> browser_tab_last_url(BrowserState& b, std::string_view label) {
  auto g = b.urls_by_label.lock();
  auto it = g->find(std::string(label));
  if (it == g->end()) return std::nullopt;
  return it->second;
}

bool browser_profile_removing(BrowserState& b, std::string_view profile_id) {
  auto g = b.removing_profiles.lock();
  std::string id(profile_id);
  // Both sets are checked under one lock, so a profile that passes from deleting to removed under
  // that lock is not missed in between.
  return g->deleting.contains(id) || g->removed.contains(id);
}

bool browser_tab_mark_opened(BrowserState& b, std::string_view agent_id, std::string_view tab_id) {
  // insert reports true for a new key, and the negation turns that round: the first call for a tab
  // returns false, each later one true while the key stays in the set.
  return !b.opened_once.lock()->insert(browser_tab_key(agent_id, tab_id)).second;
}

bool browser_tab_is_shown(BrowserState& b, std::string_view agent_id, std::string_view tab_id) {
  auto g = b.shown.lock();
  return *g && (*g)->agent_id == agent_id && (*g)->tab_id == tab_id;
}

void browser_tab_clear_load_marks(BrowserState& b, std::string_view agent_id, std::string_view tab_id) {
  auto g = b.shown.lock();
  // Does nothing when another tab has taken the shown slot meanwhile, so a late call cannot reset
  // the wrong tab's marks.
  if (*g && (*g)->agent_id == agent_id && (*g)->tab_id == tab_id) {
    (*g)->committed = false;
    (*g)->load_failed = false;
  }
}

std::optional<BrowserTab> browser_shown_take(BrowserState& b) {
  std::optional<BrowserTab> t;
  {
    auto g = b.shown.lock();
    // exchange empties the slot. A plain move would leave the optional engaged with a moved-from
    // tab, which would still count as shown.
    t = std::exchange(*g, std::nullopt);
  }
  // Runs after the inner block has released the shown lock, so the two locks are never nested
  // here. With no tab taken, the marks stay.
  if (t) browser_download_marks_clear(b);
  return t;
}

void browser_download_marks_clear(BrowserState& b) { b.download_marks.lock()->clear(); }

// ---- profiles -----------------------------------------------------------------

std::string browser_profile_resolve(const std::optional<std::string>& agent_profile,
                                    const std::optional<std::string>& project_default,
                                    const std::vector<vz::BrowserProfile>& profiles) {
  // "default" is accepted without being in the list. Any other id must name an existing profile,
  // so one left over from a deleted profile falls back to "default".
  auto pick = [&](const std::string& id) -> std::string {
    if (id == "default") return id;
    for (const auto& p : profiles)
      if (p.id == id) return id;
    return "default";
  };
  // The agent's own choice decides even when its profile is gone: agent "x" (deleted) with project
  // default "work" gives "default", not "work".
  if (agent_profile) return pick(*agent_profile);
  if (project_default) return pick(*project_default);
  return "default";
}

std::string browser_profile_select(AppState& st, std::string_view project_id, std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  const auto* p = vz::project_find(cell.doc, project_id);
  if (!p) return "default";
  const auto* a = vz::agent_find(*p, agent_id);
  // An agent not found in the project is treated as one without a choice, so the project's default
  // still applies.
  return browser_profile_resolve(a ? a->browser_profile_id : std::nullopt, p->default_browser_profile_id,
                                 cell.doc.browser_profiles);
}

std::string browser_agent_profile(AppState& st, std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  const auto* p = vz::agent_project_find(cell.doc, agent_id);
  if (!p) return "default";
  // The dereference relies on p being the project that holds this agent; the lock, kept since that
  // lookup, stops the agent from going away in between.
  return browser_profile_resolve(vz::agent_find(*p, agent_id)->browser_profile_id, p->default_browser_profile_id,
                                 cell.doc.browser_profiles);
}

stdfs::path browser_profile_store_dir(const stdfs::path& base, std::string_view profile_id) {
  // Only the id's last component names the folder, so no id leaves
  // "profiles"; both separators count, as they do where the ids came from.
  std::string_view id = profile_id;
  while (!id.empty() && (id.back() == '/' || id.back() == '\\')) id.remove_suffix(1);
  if (size_t cut = id.find_last_of("/\\"); cut != std::string_view::npos) id.remove_prefix(cut + 1);
  // An empty name or "." would mean the profiles folder itself and ".." its parent, so these share
  // the "default" folder.
  std::string leaf = id.empty() || id == "." || id == ".." ? std::string("default") : std::string(id);
  return base / "browser" / "profiles" / leaf;
}

std::expected<stdfs::path, std::string> browser_local_data_dir(AppState& st) {
  if (!st.folders) return std::unexpected(std::string("resolve local data dir: no app folders"));
  auto d = st.folders->data_dir();
  if (!d) return std::unexpected("resolve local data dir: " + d.error().chain());
  return *d;
}

std::expected<std::optional<stdfs::path>, std::string> browser_profile_data_dir(AppState& st,
                                                                                std::string_view profile_id) {
  // An empty optional is a success: the default profile has no folder to pass on. It returns
  // before the app folders are asked, so it works even when they cannot be resolved.
  if (profile_id == "default") return std::optional<stdfs::path>();
  auto base = browser_local_data_dir(st);
  if (!base) return std::unexpected(base.error());
  return std::optional<stdfs::path>(browser_profile_store_dir(*base, profile_id));
}

std::expected<std::string, std::string> browser_profile_name_check(std::string_view name,
                                                                   const std::vector<std::string>& existing) {
  // t is a view into this string, so shown must outlive it; the return makes a copy. The later
  // checks and the stored name all use the cleaned, trimmed text.
  const std::string shown = text::shown_text_clean(name);
  std::string_view t = shown;
  while (size_t n = text::unicode_space_len(t, 0)) t.remove_prefix(n);
  t.remove_suffix(text::unicode_space_suffix(t));
  if (t.empty()) return std::unexpected(std::string("profileNameEmpty"));
  size_t chars = 0;
  // Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two
  // bytes but counts as one. A name of 40 passes, 41 does not.
  for (unsigned char c : t) chars += (c & 0xc0) != 0x80;
  if (chars > 40) return std::unexpected(std::string("profileNameTooLong"));
  // Reserved separately, because the built-in profile need not be among the existing names.
  if (text::ascii_iequals(t, "default")) return std::unexpected(std::string("profileNameTaken"));
  for (const auto& e : existing)
    if (text::ascii_iequals(t, e)) return std::unexpected(std::string("profileNameTaken"));
  return std::string(t);
}

std::expected<vz::BrowserProfile, std::string> browser_profile_create(vz::Vuvudazid& doc, std::string id,
                                                                      std::string_view name) {
  std::vector<std::string> names;
  for (const auto& p : doc.browser_profiles) names.push_back(p.name);
  auto checked = browser_profile_name_check(name, names);
  // A refused name returns before the document is touched. The id is not compared with existing
  // ones, so the caller must supply a fresh one.
  if (!checked) return std::unexpected(checked.error());
  vz::BrowserProfile p;
  p.id = std::move(id);
  p.name = std::move(*checked);
  // Stores a copy and returns another, so the result stays valid when the vector later grows.
  doc.browser_profiles.push_back(p);
  return p;
}

void browser_state_install(AppState& st, std::shared_ptr<BrowserShell> shell) {
  st.get<BrowserState>().shell = std::move(shell);
}

}  // namespace quorrin::agents::browser
