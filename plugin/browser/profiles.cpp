#include "plugin/browser/profiles.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/browser/popups.h"
#include "plugin/browser/tab_open.h"
#include "plugin/kernel/document_edit.h"

namespace quorrin::agents::browser {

namespace {

struct StoreFailure {
  std::string_view reason;  // storeError, deadline or noReport
  std::string text;
};

// The store's deletion runs on a thread of its own and replies once, so the
// removal bounds its wait: a store that does not go in time (a hung disk)
// leaves the profile in the document, and a deletion that ends without a
// reply is told apart from one that failed.
std::expected<bool, StoreFailure> store_remove_bounded(const std::shared_ptr<StoreSweepMark>& mark,
                                                       const std::filesystem::path& local, std::string_view id,
                                                       StoreSweepTimings t) {
  std::promise<std::expected<bool, std::string>> reply;
  auto answered = reply.get_future();
  try {
    // The thread holds the only promise: ending without a value breaks it.
    std::thread([reply = std::move(reply), mark, local, id = std::string(id), t]() mutable {
      pthread_setname_np(pthread_self(), "browser-rmstore");
      try {
        reply.set_value(browser_profile_store_remove(mark, local, id, t));
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  if (answered.wait_for(t.store_reply_wait) != std::future_status::ready)
    return std::unexpected(StoreFailure{"deadline", "no report before the deadline"});
  try {
    auto r = answered.get();
    if (!r) return std::unexpected(StoreFailure{"storeError", r.error()});
    return *r;
  } catch (const std::future_error&) {
    return std::unexpected(StoreFailure{"noReport", "the removal ended without reporting"});
  }
}

}  // namespace

bool browser_profile_removal_claim(BrowserState& b, std::string_view id) {
  return b.removing_profiles.lock()->deleting.insert(std::string(id)).second;
}

void browser_profile_removal_release(BrowserState& b, std::string_view id, bool succeeded) {
  auto g = b.removing_profiles.lock();
  g->deleting.erase(std::string(id));
  if (succeeded) g->removed.insert(std::string(id));
}

uint64_t browser_profile_close_views(AppState& st, std::string_view id) {
  auto& b = st.get<BrowserState>();
  std::lock_guard view(b.view_lock);
  // The held tab, the shown one, then the detained ones in their order.
  std::vector<std::pair<BrowserTab, bool>> closing;  // with whether it was detained
  if (auto g = b.offscreen.lock(); *g && (*g)->profile_id == id)
    closing.emplace_back(std::move(*std::exchange(*g, std::nullopt)), false);
  {
    bool shown_is = false;
    if (auto g = b.shown.lock(); *g && (*g)->profile_id == id) shown_is = true;
    if (shown_is)
      if (auto t = browser_shown_take(b)) closing.emplace_back(std::move(*t), false);
  }
  {
    auto g = b.detained.lock();
    for (auto it = g->begin(); it != g->end();) {
      if (it->tab.profile_id == id) {
        closing.emplace_back(std::move(it->tab), true);
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Its popup windows go too (none opens for it while it is being removed),
  // before their tabs, which would close them otherwise.
  browser_popup_close_labels(st, browser_popup_registry_drain_profile(id));
  for (const auto& [t, detained] : closing) {
    if (detained)
      kit::info("browser.warm_evicted").kv("agent", t.agent_id).kv("tab", t.tab_id).kv("reason", "profileRemoved");
    browser_tab_close(st, t);
    if (!detained) kit::info("browser.unload").kv("agent", t.agent_id).kv("reason", "profileRemoved");
  }
  return closing.size();
}

std::expected<uint64_t, std::string> browser_profile_row_remove(vuvudazid::Vuvudazid& doc, std::string_view id) {
  if (id == "default") return std::unexpected(std::string("profileIsDefault"));
  auto it = std::find_if(doc.browser_profiles.begin(), doc.browser_profiles.end(),
                         [&](const auto& p) { return p.id == id; });
  if (it == doc.browser_profiles.end()) return std::unexpected(std::string("profileUnknown"));
  doc.browser_profiles.erase(it);
  uint64_t refs = 0;
  for (auto& p : doc.projects) {
    if (p.default_browser_profile_id == id) {
      p.default_browser_profile_id.reset();
      ++refs;
    }
    // Its agents go on in the Default profile, not their project's.
    for (auto& a : p.agents)
      if (a.browser_profile_id == id) {
        a.browser_profile_id = "default";
        ++refs;
      }
  }
  return refs;
}

void browser_emit_profiles_changed(AppState& st) {
  std::expected<void, std::string> r;
  if (st.events) r = st.events->emit("agents:vuvudazid-changed", "null");
  if (!r) kit::warn("browser.emit_failed").kv("event", "profiles-changed").kv("err", r.error());
}

std::expected<uint64_t, std::string> browser_profile_delete_blocking(AppState& st, std::string_view id,
                                                                     StoreSweepTimings t) {
  auto& b = st.get<BrowserState>();
  auto result = [&]() -> std::expected<uint64_t, std::string> {
    if (!browser_profile_removal_claim(b, id)) {
      kit::warn("browser.profile_delete_failed").kv("id", id).kv("reason", "alreadyDeleting");
      return std::unexpected(std::string("profileDeleteFailed"));
    }
    const auto start = std::chrono::steady_clock::now();
    // The profile's Chromium ends with its last page, before its store goes.
    const uint64_t views = browser_profile_close_views(st, id);
    b.download_marks.lock()->clear();
    std::expected<bool, StoreFailure> store = std::unexpected(StoreFailure{"storeError", "no local data folder"});
    if (auto local = browser_local_data_dir(st)) {
      // Its browser writes into the store until it has ended.
      const auto dir = browser_profile_store_dir(*local, id);
      const auto until = std::chrono::steady_clock::now() + t.browser_end_wait;
      auto running = [&] {
        if (!b.shell || !b.shell->webviews) return false;
        for (const auto& info : b.shell->webviews->browsers())
          if (info.user_data_dir == dir) return true;
        return false;
      };
      while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      store = store_remove_bounded(b.store_sweep, *local, id, t);
    } else {
      store = std::unexpected(StoreFailure{"storeError", local.error()});
    }
    if (!store) {
      kit::warn("browser.profile_delete_failed").kv("id", id).kv("reason", store.error().reason).kv("views_closed", views)
          .kv("took_ms", time::ms_since(start)).kv("err", store.error().text);
      browser_profile_removal_release(b, id, false);
      return std::unexpected(std::string("profileDeleteFailed"));
    }
    auto row = document_edit(st, [&](vuvudazid::Vuvudazid& doc) -> std::expected<uint64_t, std::string> {
      return browser_profile_row_remove(doc, id);
    });
    uint64_t refs = 0;
    if (row) {
      refs = *row;
    } else if (row.error() != "profileUnknown") {
      kit::warn("browser.profile_delete_failed").kv("id", id).kv("reason", "rowWrite").kv("err", row.error());
      browser_profile_removal_release(b, id, false);
      return std::unexpected(row.error());
    }
    kit::info("browser.profile_removed").kv("id", id).kv("store", "removed").kv("views_closed", views)
        .kv("refs_cleared", refs).kv("took_ms", time::ms_since(start));
    browser_profile_removal_release(b, id, true);
    return refs;
  }();
  browser_emit_profiles_changed(st);
  return result;
}

}  // namespace quorrin::agents::browser
