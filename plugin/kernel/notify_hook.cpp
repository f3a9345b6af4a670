#include "plugin/kernel/notify_hook.h"

#include <mutex>

namespace quorrin::agents {

namespace {
// Process-wide: the one notifier of the process is installed here once.
std::mutex g_hook_mu;
NotifyHook& hook_slot() {
  static NotifyHook h;
  return h;
}
}  // namespace

void notify_hook_set(NotifyHook hook) {
  std::lock_guard lk(g_hook_mu);
  hook_slot() = std::move(hook);
}

void notify_hook_push(std::string_view agent, std::string_view word) {
  NotifyHook h;
  {
    std::lock_guard lk(g_hook_mu);
    h = hook_slot();
  }
  if (h) h(agent, word);
}

}  // namespace quorrin::agents
