/*
 * Implements the page's commands for blocked downloads and browser profiles: the upper namespace
 * holds the functions that do the work, the lower one the argument records and the installer that
 * binds them to command names. Profile reads copy or check under the document lock, while add,
 * rename and the agent's choice change the document inside document_edit, and log only once that
 * has succeeded. Blocked downloads live in a separate locked map, from which an entry is taken
 * before its tab is navigated and to which it returns on failure. Refusals travel as short words
 * in the error of std::expected.
 */
#include "plugin/browser/store_commands.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/crypto/crypto.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/browser/browser_url.h"
#include "plugin/browser/downloads.h"
#include "plugin/browser/profiles.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents::browser {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;

namespace {

// The id of the built-in profile. It stands for a profile that need not be in the document, so it
// is tested before any lookup among the stored ones, which could otherwise answer "profileUnknown"
// for it.
constexpr std::string_view kDefaultId = "default";

// Built afresh for each listing, because the Default profile is put in front of the stored ones
// and not read from them.
bj::object default_profile_json() { return bj::object{{"id", "default"}, {"name", "Default"}}; }

// Null when no stored profile has the id. The pointer goes into the document's own vector, so it
// holds only while the document is locked or being edited and the vector does not grow or shrink.
vz::BrowserProfile* stored_profile(vz::Vuvudazid& doc, std::string_view id) {
  auto it = std::find_if(doc.browser_profiles.begin(), doc.browser_profiles.end(),
                         [&](const auto& p) { return p.id == id; });
  return it == doc.browser_profiles.end() ? nullptr : &*it;
}

// Looks for the project first, so an unknown project is reported even if the agent id exists in
// another one. err is written only when null is returned. The pointer goes into the document and
// must not outlive the lock or edit under which it was found.
vz::Agent* agent_in(vz::Vuvudazid& doc, std::string_view project_id, std::string_view agent_id, std::string& err) {
  auto p = std::find_if(doc.projects.begin(), doc.projects.end(), [&](const auto& x) { return x.id == project_id; });
  if (p == doc.projects.end()) {
    err = std::string(kProjectNotFound);
    return nullptr;
  }
  auto a = std::find_if(p->agents.begin(), p->agents.end(), [&](const auto& x) { return x.id == agent_id; });
  if (a == p->agents.end()) {
    err = "agent not found";
    return nullptr;
  }
  return &*a;
}

// Eight lower-case hex digits, drawn again while taken.
std::string profile_id_draw(const vz::Vuvudazid& doc) {
  for (;;) {
    std::string u = crypto::uuid_v4();
    std::erase(u, '-');
    // The first eight digits of a version 4 UUID are all random; its fixed version digit comes
    // only at the thirteenth. "3f2a9c1e-..." gives "3f2a9c1e".
    u.resize(8);
    bool taken = u == kDefaultId;
    for (const auto& p : doc.browser_profiles) taken = taken || p.id == u;
    if (!taken) return u;
  }
}

// One line serves for every failed lookup: an id never issued, another agent's block, one too old
// or one whose URL does not parse. The host is logged as "unknown" because no block was accepted
// to read it from.
void unblock_refused_line(std::string_view agent_id) {
  kit::info("browser.download").kv("agent", agent_id).kv("host", "unknown").kv("outcome", "expired").kv("bytes", 0);
}

}  // namespace

std::expected<void, std::string> browser_download_unblock_run(AppState& st, std::string_view agent_id,
                                                              std::string_view block_id) {
  auto& b = st.get<BrowserState>();
  auto& dl = st.get<BrowserDownloads>();
  const Instant now = std::chrono::steady_clock::now();
  browser_download_blocks_expire(st, now);
  std::optional<BlockedDownload> block;
  std::optional<ParsedUrl> url;
  {
    // The lock covers only the lookup and the removal. It is released before the webview is
    // called, and put_back takes it again for itself.
    auto g = dl.blocks.lock();
    if (auto it = g->find(std::string(block_id)); it != g->end()) {
      const auto& e = it->second;
      // now was read before the lock was taken, so another thread may have recorded a block with a
      // later time. Its age then counts as zero and not as a negative duration.
      auto age = e.blocked_at > now ? std::chrono::nanoseconds(0) : now - e.blocked_at;
      url = url_parse(e.url);
      // A block that fails a condition stays in the map, so a call with the wrong agent id does
      // not use up the block of the right one. An age exactly equal to the lifetime still passes.
      if (e.agent_id == agent_id && age <= dl.timings.block_lifetime && url) {
        block = std::move(it->second);
        g->erase(it);
      }
    }
  }
  if (!block) {
    unblock_refused_line(agent_id);
    return std::unexpected(std::string("unknownBlock"));
  }
  // url is set whenever block is, since the lookup takes a block only after its URL parsed. A URL
  // without a host is logged as "unknown".
  const std::string host = url->host && !url->host->empty() ? *url->host : std::string("unknown");
  // The tab key is the agent id, a NUL and the tab id.
  const std::string tab_id = block->tab_key.size() > block->agent_id.size()
                                 ? block->tab_key.substr(block->agent_id.size() + 1)
                                 : std::string();
  // The page asks for the URL again: that start must pass the activity check.
  browser_tab_touch_activity(b, block->agent_id, tab_id, std::chrono::steady_clock::now());
  // Moves the block back under its old id with its first blocked_at, so a retry does not extend
  // its lifetime. The block is spent afterwards, so a caller must return at once and not read it
  // again.
  auto put_back = [&](std::string word) -> std::expected<void, std::string> {
    (*dl.blocks.lock())[std::string(block_id)] = std::move(*block);
    return std::unexpected(std::move(word));
  };
  std::shared_ptr<platform::shell::Webview> view;
  // Without a shell or its webviews the view stays null and gives the same refusal as a closed
  // tab. The shared pointer keeps the object alive through the navigation.
  if (b.shell && b.shell->webviews) view = b.shell->webviews->find(browser_webview_key(block->agent_id, tab_id));
  if (!view || view->closed()) return put_back("notLiveWebview");
  if (auto r = view->navigate(block->url); !r) {
    kit::warn("browser.navigate_failed").kv("agent", agent_id).kv("err", r.error());
    return put_back("navigateFailed");
  }
  kit::info("browser.download").kv("agent", agent_id).kv("host", host).kv("outcome", "unblocked").kv("bytes", 0);
  return {};
}

std::expected<bj::array, std::string> browser_profiles_list_run(AppState& st) {
  std::vector<vz::BrowserProfile> stored;
  {
    auto lk = lock_document(st);
    if (!lk) return std::unexpected(lk.error());
    // Copied so that the lock is free again before the JSON is built.
    stored = st.vuvudazid->document.doc.browser_profiles;
  }
  bj::array out;
  out.push_back(default_profile_json());
  for (const auto& p : stored) out.push_back(to_value(p));
  return out;
}

std::expected<bj::value, std::string> browser_profile_add_run(AppState& st, std::string_view name) {
  std::string id;
  auto r = document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<bj::value, std::string> {
    // Drawn inside the edit, so the id is compared with the same document the profile is added to.
    // The variable lives outside the lambda because the log line needs it after the edit.
    id = profile_id_draw(doc);
    auto p = browser_profile_create(doc, id, name);
    if (!p) return std::unexpected(p.error());
    return to_value(*p);
  });
  // The log line and the page event come after this test, so neither reports a profile that was
  // refused or not committed.
  if (!r) return r;
  kit::info("browser.profile_added").kv("id", id);
  browser_emit_profiles_changed(st);
  return r;
}

std::expected<bj::value, std::string> browser_profile_rename_run(AppState& st, std::string_view id,
                                                                 std::string_view name) {
  // The order of the checks decides the answer: an unknown id with an empty name gives
  // "profileUnknown", and the name is judged only for a profile that exists.
  auto r = document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<bj::value, std::string> {
    if (id == kDefaultId) return std::unexpected(std::string("profileIsDefault"));
    auto* p = stored_profile(doc, id);
    if (!p) return std::unexpected(std::string("profileUnknown"));
    std::vector<std::string> others;
    // Iterates by reference because the profile's own entry is left out by address; copies would
    // never match p. Leaving it out lets "Travel" become "TRAVEL" without clashing with itself.
    for (const auto& o : doc.browser_profiles)
      if (&o != p) others.push_back(o.name);
    auto checked = browser_profile_name_check(name, others);
    if (!checked) return std::unexpected(checked.error());
    // Stores the checked name and not the argument: " TRAVEL " is kept as "TRAVEL".
    p->name = std::move(*checked);
    return to_value(*p);
  });
  if (!r) return r;
  kit::info("browser.profile_renamed").kv("id", id);
  browser_emit_profiles_changed(st);
  return r;
}

std::expected<bj::value, std::string> browser_profile_remove_run(AppState& st, std::string_view id) {
  {
    // This scope ends before the deletion starts, so the document is not locked by this function
    // while tabs close and folders are removed.
    auto lk = lock_document(st);
    if (!lk) return std::unexpected(lk.error());
    if (id == kDefaultId) return std::unexpected(std::string("profileIsDefault"));
    if (!stored_profile(st.vuvudazid->document.doc, id)) return std::unexpected(std::string("profileUnknown"));
  }
  auto r = browser_profile_delete_blocking(st, id);
  if (!r) return std::unexpected(r.error());
  // True also when the store's deletion was left to the sweep: its log
  // line tells the two apart.
  return answer_value(ProfileRemoved{.store_wiped = true});
}

std::expected<bj::value, std::string> browser_agent_profile_set(AppState& st, std::string_view project_id,
                                                                std::string_view agent_id,
                                                                std::string_view profile_id) {
  {
    // A first pass that only reads, so that project, agent and terminal refusals come before the
    // profile is looked at: a terminal agent with an unknown profile gets "agentOwnedElsewhere",
    // not "profileUnknown".
    auto lk = lock_document(st);
    if (!lk) return std::unexpected(lk.error());
    std::string err;
    const auto* a = agent_in(st.vuvudazid->document.doc, project_id, agent_id, err);
    if (!a) return std::unexpected(err);
    // A terminal agent's browser is not this app's to set.
    if (a->ui_mode == vz::UiMode::terminal) return std::unexpected(std::string("agentOwnedElsewhere"));
  }
  auto r = document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<bj::value, std::string> {
    if (profile_id != kDefaultId && !stored_profile(doc, profile_id))
      return std::unexpected(std::string("profileUnknown"));
    std::string err;
    // Looked up again because the lock was released after the first pass: the agent may have gone
    // since, and the earlier pointer is no longer valid.
    auto* a = agent_in(doc, project_id, agent_id, err);
    if (!a) return std::unexpected(err);
    // "default" is stored as written: the agent then ignores its project's.
    a->browser_profile_id = std::string(profile_id);
    return to_value(*a);
  });
  if (!r) return r;
  kit::info("browser.profile_set").kv("agent", agent_id).kv("profile", profile_id);
  return r;
}

}  // namespace quorrin::agents::browser

namespace quorrin::agents {

using namespace browser;

namespace {

// Turns a typed result into what the dispatcher expects, moving both answer and error. It needs a
// value to move, so the unblock command, whose result is void, writes its own null answer.
template <class T>
CommandResult as_command_result(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return bj::value(std::move(*r));
}

}  // namespace

struct DownloadUnblockArgs {
  std::string agent_id;
  std::string block_id;
};
// The parameter is an empty tag that picks the overload by type. Argument-dependent lookup finds
// it through the struct's namespace, so the two belong in the same one. The quoted names are the
// keys the page sends.
constexpr auto json_record(std::type_identity<DownloadUnblockArgs>) {
  return json::record<DownloadUnblockArgs>("download unblock", json::field("agentId", &DownloadUnblockArgs::agent_id),
                                           json::field("blockId", &DownloadUnblockArgs::block_id));
}
struct ProfileNameArgs {
  std::string name;
};
constexpr auto json_record(std::type_identity<ProfileNameArgs>) {
  return json::record<ProfileNameArgs>("profile name", json::field("name", &ProfileNameArgs::name));
}
struct ProfileIdArgs {
  std::string id;
};
constexpr auto json_record(std::type_identity<ProfileIdArgs>) {
  return json::record<ProfileIdArgs>("profile", json::field("id", &ProfileIdArgs::id));
}
struct ProfileRenameArgs {
  std::string id;
  std::string name;
};
constexpr auto json_record(std::type_identity<ProfileRenameArgs>) {
  return json::record<ProfileRenameArgs>("profile rename", json::field("id", &ProfileRenameArgs::id),
                                         json::field("name", &ProfileRenameArgs::name));
}
struct AgentProfileSetArgs {
  std::string project_id;
  std::string agent_id;
  std::string profile_id;
};
constexpr auto json_record(std::type_identity<AgentProfileSetArgs>) {
  return json::record<AgentProfileSetArgs>("agent profile", json::field("projectId", &AgentProfileSetArgs::project_id),
                                           json::field("agentId", &AgentProfileSetArgs::agent_id),
                                           json::field("profileId", &AgentProfileSetArgs::profile_id));
}

// Binds each command name to its argument record, the thread it runs on and its answer type. The
// handlers hold no state of their own; they reach it through the call.
void browser_store_commands_install(Dispatcher& d) {
  d.declare<PathArgs>("browser_download_progress", RunOn::Async, [](const Call& c, PathArgs a) -> CommandResult {
     return bj::value(browser_download_progress_get(c.state, a.path));
   }).returns<uint64_t>();
  d.declare<DownloadUnblockArgs>("browser_download_unblock", RunOn::Main,
                                 [](const Call& c, DownloadUnblockArgs a) -> CommandResult {
                                   auto r = browser_download_unblock_run(c.state, a.agent_id, a.block_id);
                                   if (!r) return std::unexpected(r.error());
                                   // Success has no data to give, so the page receives null.
                                   return nullptr;
                                 })
      .returns<void>();

  d.declare("browser_profiles_list", RunOn::Main, {}, [](const Call& c) -> CommandResult {
     return as_command_result(browser_profiles_list_run(c.state));
   }).returns<std::vector<vz::BrowserProfile>>();
  d.declare<ProfileNameArgs>("browser_profile_add", RunOn::Main, [](const Call& c, ProfileNameArgs a) -> CommandResult {
     return as_command_result(browser_profile_add_run(c.state, a.name));
   }).returns<vz::BrowserProfile>();
  d.declare<ProfileRenameArgs>("browser_profile_rename", RunOn::Main,
                               [](const Call& c, ProfileRenameArgs a) -> CommandResult {
                                 return as_command_result(browser_profile_rename_run(c.state, a.id, a.name));
                               })
      .returns<vz::BrowserProfile>();
  // Closing tabs, deleting folders and their waits stay off the main thread.
  d.declare<ProfileIdArgs>("browser_profile_remove", RunOn::AsyncBlocking, [](const Call& c, ProfileIdArgs a) -> CommandResult {
     return as_command_result(browser_profile_remove_run(c.state, a.id));
   }).returns<ProfileRemoved>();
  d.declare<AgentProfileSetArgs>("gui_set_browser_profile", RunOn::Main,
                                 [](const Call& c, AgentProfileSetArgs a) -> CommandResult {
                                   return as_command_result(
                                       browser_agent_profile_set(c.state, a.project_id, a.agent_id, a.profile_id));
                                 })
      .returns<vz::Agent>();  // the agent as stored, its profile id set
}

}  // namespace quorrin::agents
