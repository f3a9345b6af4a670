/*
 * Builds the text added to an agent's system prompt from its launch record, and maps permission
 * modes to profile names and back. The prompt is put together in a fixed order, with wording that
 * depends on whether the agent has its own clone and a paragraph added just for a remote host.
 * Both mappings search one constant table, so the two directions cannot drift apart. Nothing here
 * keeps state between calls.
 */
#include "plugin/harness/house_rules.h"

#include <array>
#include <utility>

namespace quorrin::harness {

namespace {

// No text appears twice in either column, which is what makes the lookup reversible. The views
// returned from this table point at constants and stay valid for the life of the process.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kProfiles{{
    {"auto", ":auto-review"},
    {"askMe", ":ask-me"},
    {"readOnly", ":read-only"},
    {"unrestricted", ":unrestricted"},
}};

}  // namespace

std::string harness_system_prompt_addons(const vuvudazid::LaunchSpec& ctx) {
  const std::string base = std::to_string(ctx.port_base);
  // The example port for a second service is one above the base, 4201 for 4200. A base of 65535
  // repeats itself, since 65536 is not a port.
  const std::string next = std::to_string(ctx.port_base == 65535 ? 65535u : ctx.port_base + 1u);
  std::string t;
  // This flag is tested again for the identity paragraph. Both places must agree, or the agent
  // would be told of a clone in one and of a shared folder in the other.
  if (ctx.isolated_clone) {
    t += "You are one of several concurrent agents in Quorrin, each working in its own isolated copy-on-write clone "
         "of this project. Follow these house rules so you never collide with the other agents:";
  } else {
    t += "You are one of several concurrent agents in Quorrin. Follow these house rules so you never collide with "
         "the other agents:";
  }
  // Each paragraph brings its own leading empty line and ends without a newline. A new one must do
  // the same to keep the spacing, also when the remote paragraph is left out.
  t += "\n\nIDENTITY: You are agent `" + ctx.agent_id + "` on project `" + ctx.project_id +
       "` (also exposed as the $QUORRIN_AGENT_ID and $QUORRIN_PROJECT_ID environment variables). ";
  if (ctx.isolated_clone) {
    t += "The files you edit live only in your clone; reconcile your work with the rest of the team through the "
         "normal git / pull-request workflow.";
  } else {
    t += "You share this real project folder with the user and other agents \u2014 there is no isolation and no PR "
         "safety net; your edits are immediately live. Stay strictly within the files and scope you were asked to "
         "change; do NOT do broad unrequested sweeps (mass refactors, reformatting, renames). The human coordinates "
         "who works on what.";
  }
  t += "\n\nPORTS: Whenever you start a server or bind a port, base it on " + base +
       " (also in $QUORRIN_PORT_BASE) \u2014 e.g. your dev server on " + base + ", a second service on " + next +
       ". Never hardcode a shared port like 3000.";
  // The variable name in the `createdb` command is literal text for the agent's shell to expand;
  // unlike the identity paragraph, no id is inserted here.
  t += "\n\nDATABASE: The shared dev database is fine for reads and for inserting your own rows. For any destructive "
       "or structural work (migrations, TRUNCATE, schema resets) create your own database first with `createdb "
       "--template app_dev app_$QUORRIN_AGENT_ID` and point your app at it. Write the migration file as usual and "
       "reconcile it via your pull request; applying it to the shared database is a separate, deliberate step you do "
       "NOT perform here.";
  t += "\n\nINTERRUPTIONS: When the user sends a message mid-task, don't abandon the current work. Decide which order "
       "costs less \u2014 pause, handle the message, then resume; or finish the step in progress and handle it right "
       "after. Mention which in plain words (e.g. \"I'll do this first, then get back to X\"); don't name or quote "
       "this rule. A constraint on one reply (\"just answer yes or no\") binds that reply, not the task.";
  if (ctx.remote_host) {
    t += "\n\nREMOTE HOST: This shell runs on the user's remote host `" + *ctx.remote_host +
         "` \u2014 their laptop, not this box, may be off or disconnected right now. Do not assume paths or tools "
         "outside what you can see here; if you start a server, it binds on this box, not the user's machine.";
  }
  t += "\n\nSHOWING FILES: Quorrin itself never displays SendUserFile attachments (they reach only the user's other "
       "devices), so never tell the user to look for a file card in this thread. To show a file here, write it "
       "INSIDE your working folder and name its path in backticks (e.g. `tmp/report.html`) \u2014 a file under "
       "`/tmp` or anywhere else outside the folder draws a link that cannot open. In the chat pane an `.html` path "
       "written that way is a link that opens the page in the browser beside the thread, even when this shell runs "
       "on a remote host.";
  return t;
}

std::optional<std::string_view> harness_permission_suffix(std::string_view mode) {
  for (auto [m, p] : kProfiles)
    if (m == mode) return p;
  return std::nullopt;
}

// The match is exact, so the leading colon is required.
std::optional<std::string_view> harness_permission_mode_name(std::string_view profile) {
  for (auto [m, p] : kProfiles)
    if (p == profile) return m;
  return std::nullopt;
}

}  // namespace quorrin::harness
