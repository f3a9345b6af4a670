// The house rules every harness gets as an addition to its system prompt
// (who the agent is, where it works, which ports and database it may use,
// how it treats interruptions and shows files), and the translation
// between the app's Rere Doru permission modes and Rere Doru's own profile
// names.
//
// `descriptor.h`: `HarnessDescriptor`, an abstract class with the 36
// operations in their fixed order; the shared answers are the base class's
// defaults, the three implementations (`descriptors.cpp`) are immutable
// objects that live for the whole process, selected by `descriptor_for`
// (kind; unknown is Claude Code) or `harness_descriptor_for_id` (exact text).
// `LaunchContext` is the document layer's `LaunchSpec`, so a launch plan and
// a terminal launch are made from one record; Claude Code's launch plan is
// `launch_claude_args`/`launch_claude_env` with the house rules
// (`house_rules`) and its two chat flags. `log_engine_too_old` gives the
// whole WARN line; the caller writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugin/vuvudazid/launch.h"

namespace quorrin::harness {

// Paragraphs separated by one empty line, none at the start or the end.
std::string harness_system_prompt_addons(const vuvudazid::LaunchSpec& ctx);

// "auto" ":auto-review", "askMe" ":ask-me", "readOnly" ":read-only",
// "unrestricted" ":unrestricted"; any other text: none.
std::optional<std::string_view> harness_permission_suffix(std::string_view mode);
// The inverse; any other text (":ask-me" without its colon too): none.
std::optional<std::string_view> harness_permission_mode_name(std::string_view profile);

}  // namespace quorrin::harness
