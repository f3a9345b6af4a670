// The desktop notification queue's entry for the layers below it (the engine
// link's services, the chat road's mode switch): the notification module
// installs it at set-up; until then a push is dropped. An empty word forgets
// the agent.
#pragma once

#include <functional>
#include <string_view>

namespace quorrin::agents {

using NotifyHook = std::function<void(std::string_view agent, std::string_view word)>;
void notify_hook_set(NotifyHook hook);
void notify_hook_push(std::string_view agent, std::string_view word);

}  // namespace quorrin::agents
