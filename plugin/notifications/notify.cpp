/*
 * Turns agents' status changes, forgets and toast clicks into tray updates, toasts, taskbar
 * flashes and a jump back to the agent. Producers on other threads append items to one queue, and
 * a single detached thread takes them in order, so the tally it keeps needs no lock. Registration
 * builds the shared context, publishes it through an atomic pointer, starts that thread and then
 * sets the hook that feeds the queue. Calls that need the context before then do nothing, or
 * return false for the tray listener. Once published, the context is never freed.
 */
#include "plugin/notifications/notify.h"

#include <pthread.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log/log.h"
#include "kit/log.h"
#include "platform/registry.h"
#include "platform/toast.h"
#include "plugin/terminal/terminal_state.h"
#include "plugin/engine_link/upkeep.h"
#include "plugin/kernel/notify_hook.h"
#include "plugin/window/show.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace shell = platform::shell;
namespace el = engine_link;
namespace bj = boost::json;

namespace {

// The unbounded queue: any thread sends without waiting, `notifier` takes.
struct NotifyQueue {
  // Guards both the items and the receiver flag, so a push sees the two in step.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<NotifyItem> items;
  bool receiver = true;  // false once the receiving end is gone
};

// The app, identifier, installed flag and queue pointer are set before the context is published
// and only read afterwards, so they need no lock. The listener and the pending id change later,
// each under its own mutex.
struct NotifyContext {
  AppHandle app;
  std::string identifier;
  bool installed = false;
  // Taken before the queue's own mutex in a push; keep that order.
  std::mutex sender_mu;
  std::shared_ptr<NotifyQueue> queue;
  std::mutex listener_mu;
  NotifyTrayListener listener;
  std::mutex pending_mu;
  std::optional<std::string> pending;
};

// Process-wide: one notifier per process, reached through the kernel's notify hook,
// which carries no state.
std::atomic<NotifyContext*> g_context{nullptr};

int notify_bit(bool b) { return b ? 1 : 0; }

struct FocusFlags {
  bool agent_in_view = false, main_in_front = false, installed = false;
};

// Reads the window's state at the moment an item is handled, not when it was pushed. A missing
// window, or a visibility query that fails, counts as out of view and not in front. An agent can
// be in view without the window having the focus.
FocusFlags window_main_is_foreground(NotifyContext& ctx, std::string_view agent) {
  FocusFlags f;
  f.installed = ctx.installed;
  shell::Window* main = ctx.app.app->window("main");
  if (!main) return f;
  auto v = main->is_visible();
  bool visible = v && *v;
  if (visible && ctx.app.state) {
    auto g = ctx.app.state->get<TerminalState>().focused_agent.lock();
    if (!g.poisoned() && g->agent && *g->agent == agent) f.agent_in_view = true;
  }
  // The foreground window here is the window that has the focus.
  f.main_in_front = visible && main->is_focused();
  return f;
}

// Returns a copy, because the document may change once its lock is released. Nothing comes back
// when there is no state or the id is unknown.
std::optional<std::string> notify_agent_lookup(NotifyContext& ctx, std::string_view id) {
  if (!ctx.app.state) return std::nullopt;
  auto& cell = ctx.app.state->vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (const auto* a = vuvudazid::agent_find(cell.doc, id)) return a->label;
  return std::nullopt;
}

// True for an empty string too. Stops at the first character that is not white space.
bool blank(std::string_view s) {
  // ASCII white space and the common Unicode spaces (NBSP, the U+2000 block,
  // line and paragraph separators, ideographic space).
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      ++i;
    } else if (s.substr(i, 2) == "\xc2\xa0" || s.substr(i, 2) == "\xc2\x85") {
      i += 2;
    } else if (s.size() - i >= 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) <= 0x8a || s[i + 2] == '\xa8' || s[i + 2] == '\xa9' ||
                s[i + 2] == '\xaf')) {
      // The last byte up to 0x8a covers U+2000 to U+200A; 0xa8, 0xa9 and 0xaf are U+2028, U+2029
      // and U+202F. U+200B ends in 0x8b, so it counts as visible text. The size test must come
      // first, since the bytes are indexed directly.
      i += 3;
    } else if (s.substr(i, 3) == "\xe3\x80\x80" || s.substr(i, 3) == "\xe2\x81\x9f" || s.substr(i, 3) == "\xe1\x9a\x80") {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

std::string_view kind_word(el::NoticeKind k) { return k == el::NoticeKind::done ? "done" : "attention"; }

std::expected<void, std::string> notify_toast_show(NotifyContext& ctx, std::string_view agent, std::string_view title,
                                                   el::NoticeKind kind) {
  // With identifier "Com.App" and agent "a1" this gives "com.app:notify?thread=a1". It stays
  // unescaped here because the XML builder escapes its own copy.
  std::string launch = notify_scheme(ctx.identifier) + ":notify?thread=" + std::string(agent);
  std::string xml = toast_xml_build(title, kind == el::NoticeKind::done ? "Finished" : "Needs your input", launch);
  return platform::toast_show(ctx.identifier, xml, launch);
}

void notify_flash_taskbar(NotifyContext& ctx) {
  shell::Window* main = ctx.app.app->window("main");
  if (!main) return;
  if (auto r = main->request_user_attention(); !r) kit::warn("notify.flash_failed").kv("err", r.error());
}

void notify_dispatch(NotifyContext& ctx, std::string_view agent, const el::TallyOutcome& d) {
  if (d.aggregate != el::TallyAggregate::unchanged) {
    kit::info("tray.state")
        .kv("state", el::tally_aggregate_word(d.aggregate))
        .kv("running", d.busy)
        .kv("waiting", d.attention);
    // The listener runs on the notifier thread with this mutex held, so it must not call
    // notify_tray_listener_set, which takes the same mutex. The aggregate's number goes straight
    // into the tray's state, so the enum's values must match those listed for NotifyTray.
    std::lock_guard lk(ctx.listener_mu);
    if (ctx.listener) ctx.listener(NotifyTray{d.busy, d.attention, static_cast<uint8_t>(d.aggregate)});
  }
  if (d.kind != el::NoticeKind::none) {
    if (d.toast == el::ToastMode::show) {
      auto label = notify_agent_lookup(ctx, agent);
      // An agent that is gone, or whose label is only white space, still gets a readable title.
      std::string title = label && !blank(*label) ? *label : "A thread";
      if (auto r = notify_toast_show(ctx, agent, title, d.kind)) {
        kit::info("notify.toast").kv("kind", kind_word(d.kind)).kv("thread", agent).kv("shown", 1);
      } else {
        kit::warn("notify.error").kv("op", "toast").kv("thread", agent).kv("err", log::single_line(r.error()));
        kit::info("notify.toast").kv("kind", kind_word(d.kind)).kv("thread", agent).kv("shown", 0).kv("reason", "disabled");
      }
    } else {
      kit::info("notify.toast")
          .kv("kind", kind_word(d.kind))
          .kv("thread", agent)
          .kv("shown", 0)
          .kv("reason", d.toast == el::ToastMode::focused ? "focused" : "installedOnly");
    }
  }
  // Decided apart from the toast: a flash can go out when the toast was withheld or failed.
  if (d.flash) {
    notify_flash_taskbar(ctx);
    kit::info("notify.flash").kv("on", 1);
  }
}

// Never returns, which is why the context must outlive its registration.
void notify_delivery_loop(NotifyContext& ctx, std::shared_ptr<NotifyQueue> q) {
  el::ActivityTally ledger;
  for (;;) {
    NotifyItem item;
    {
      std::unique_lock lk(q->mu);
      // The predicate covers items pushed before the wait began as well as spurious wake-ups.
      q->cv.wait(lk, [&] { return !q->items.empty(); });
      // Moved out so that the lock is released before handling; producers never wait for a toast
      // or a window call.
      item = std::move(q->items.front());
      q->items.pop_front();
    }
    switch (item.kind) {
      case NotifyItem::Kind::status: {
        auto f = window_main_is_foreground(ctx, item.id);
        auto d = el::activity_tally_update(ledger, item.id, item.status,
                                           el::TallyView{f.agent_in_view, f.main_in_front, f.installed});
        notify_dispatch(ctx, item.id, d);
        break;
      }
      case NotifyItem::Kind::forget: {
        // Both entries must go before the recount below, or the tray would still count the
        // forgotten agent. An unknown id erases nothing.
        if (auto it = ledger.statuses.find(item.id); it != ledger.statuses.end()) ledger.statuses.erase(it);
        if (auto it = ledger.notified.find(item.id); it != ledger.notified.end()) ledger.notified.erase(it);
        notify_dispatch(ctx, item.id, el::activity_tally_recount(ledger));
        break;
      }
      case NotifyItem::Kind::activate: {
        bool found = notify_agent_lookup(ctx, item.id).has_value();
        kit::info("notify.activate").kv("thread", item.id).kv("found", notify_bit(found));
        // The window comes up even when the agent no longer exists; only the jump to it depends on
        // the lookup.
        window_show_main(*ctx.app.app, "toast");
        if (found) notify_activate_emit(*ctx.app.app, item.id);
        break;
      }
    }
  }
}

}  // namespace

// Lowers ASCII letters only, whatever the locale. The registry key and the launch URL both use
// this result, so they name the same scheme.
std::string notify_scheme(std::string_view identifier) {
  std::string s(identifier);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool app_is_installed(const std::optional<std::filesystem::path>& exe) {
  if (!exe || !exe->has_parent_path()) return false;
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as not installed instead of
  // throwing.
  return std::filesystem::is_regular_file(exe->parent_path() / "uninstall.exe", ec);
}

// The scheme must not be empty, since the path would then name the whole Classes key.
bool notify_protocol_unregister(std::string_view scheme) {
  return platform::registry_delete_tree("Software\\Classes\\" + std::string(scheme));
}

void notify_protocol_register(const AppHandle& h, std::string_view identifier,
                              const std::optional<std::filesystem::path>& exe) {
  const bool installed = app_is_installed(exe);
  if (installed) {
    const std::string scheme = notify_scheme(identifier);
    const std::string key = "Software\\Classes\\" + scheme;
    // The writes stop at the first failure, which is only logged; notifications start regardless.
    // The quotes around the executable keep a path with spaces as one argument.
    bool registered = platform::registry_set_string(key, std::nullopt, "URL:" + scheme) &&
                      platform::registry_set_string(key, std::string_view("URL Protocol"), "") &&
                      platform::registry_set_string(key + "\\shell\\open\\command", std::nullopt,
                                                    "\"" + exe->string() + "\" \"%1\"");
    kit::info("notify.protocol").kv("registered", notify_bit(registered));
  }
  auto* ctx = new NotifyContext();
  ctx->app = h;
  ctx->identifier = std::string(identifier);
  // What the tally calls "installed": whether this copy's toasts can be shown.
  ctx->installed = platform::toasts_available(installed);
  ctx->queue = std::make_shared<NotifyQueue>();
  NotifyContext* none = nullptr;
  // Only the first call publishes its context. A later one deletes its own and leaves the running
  // thread and the hook as they were.
  if (!g_context.compare_exchange_strong(none, ctx)) {
    delete ctx;
    return;
  }
  try {
    std::thread([ctx, q = ctx->queue] {
      pthread_setname_np(pthread_self(), "notifier");
      notify_delivery_loop(*ctx, q);
    }).detach();
    kit::info("notify.installed").kv("installed", notify_bit(installed)).kv("toasts", notify_bit(ctx->installed));
  } catch (const std::system_error& e) {
    {
      std::lock_guard lk(ctx->queue->mu);
      // Without a thread nobody would empty the queue, so pushes are now dropped with a warning
      // instead of piling up. The context stays published.
      ctx->queue->receiver = false;
    }
    kit::warn("notify.install_failed").kv("err", log::single_line(e.what()));
  }
  // The engine link's pushes and the switch to terminal mode reach the queue
  // from here on ("" is a forget).
  notify_hook_set([](std::string_view agent, std::string_view word) {
    // Items are handled later on another thread, so they take their own copies of the two views.
    if (word.empty()) notify_queue_push({NotifyItem::Kind::forget, std::string(agent), {}});
    else notify_queue_push({NotifyItem::Kind::status, std::string(agent), std::string(word)});
  });
}

void notify_queue_push(NotifyItem item) {
  NotifyContext* ctx = g_context.load();
  if (!ctx) return;
  std::lock_guard lk(ctx->sender_mu);
  {
    std::lock_guard q(ctx->queue->mu);
    if (ctx->queue->receiver) {
      ctx->queue->items.push_back(std::move(item));
      ctx->queue->cv.notify_one();
      return;
    }
  }
  kit::warn("notify.queue_closed");
}

// Holds one id: a second call before the reveal replaces the first.
void notify_pending_set(std::string thread_id) {
  NotifyContext* ctx = g_context.load();
  if (!ctx) return;
  std::lock_guard lk(ctx->pending_mu);
  ctx->pending = std::move(thread_id);
}

void notify_thread_start() {
  NotifyContext* ctx = g_context.load();
  if (!ctx) return;
  std::optional<std::string> id;
  {
    std::lock_guard lk(ctx->pending_mu);
    // Taking the id out under the lock means a repeated reveal finds nothing and sends no second
    // activation.
    id.swap(ctx->pending);
  }
  if (!id) return;
  try {
    // The delay runs on its own thread so the caller is not held up. If that thread cannot start,
    // the activation is dropped.
    std::thread([id = std::move(*id)] {
      pthread_setname_np(pthread_self(), "notify-pending");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      notify_queue_push({NotifyItem::Kind::activate, id, {}});
    }).detach();
  } catch (const std::system_error&) {
  }
}

// The new listener is first called at the next change of the aggregate, not with the current
// state. An empty function turns the calls off.
bool notify_tray_listener_set(NotifyTrayListener l) {
  NotifyContext* ctx = g_context.load();
  if (!ctx) {
    kit::warn("tray.listener_unset").kv("reason", "notifierNotInstalled");
    return false;
  }
  std::lock_guard lk(ctx->listener_mu);
  ctx->listener = std::move(l);
  return true;
}

// Expects raw text: "a<b" becomes "a&lt;b", but "&lt;" passed in becomes "&amp;lt;".
std::string toast_xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // XML 1.0 allows no control characters below 0x20 but tab, line feed and carriage return.
        // The cast matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
        // turn into spaces.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') out += ' ';
        else out += c;
    }
  }
  return out;
}

// Escapes all three arguments itself, so callers pass them raw.
std::string toast_xml_build(std::string_view title, std::string_view body, std::string_view launch) {
  return "<toast activationType=\"protocol\" launch=\"" + toast_xml_escape(launch) +
         "\"><visual><binding template=\"ToastGeneric\"><text>" + toast_xml_escape(title) + "</text><text>" +
         toast_xml_escape(body) + "</text></binding></visual><audio silent=\"true\"/></toast>";
}

void notify_activate_emit(shell::App& app, std::string_view thread_id) {
  if (auto r = app.emit("agents://notify-activate", bj::object{{"agentId", thread_id}}); !r)
    kit::warn("notify.activate_emit_failed").kv("thread", thread_id).kv("err", r.error());
}

}  // namespace quorrin::agents
