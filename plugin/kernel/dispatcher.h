// The agents plugin's command dispatcher: every "plugin:agents|<name>" call
// the permission sets admit comes here. It recognises the name, takes the
// camelCase arguments out of the body in the command's order, and runs the
// command's handler on the calling thread or as a task on the pool.
//
// Every "plugin:agents|<name>" call goes through one `Dispatcher` over the
// declared commands with their arguments in order; every declaration has
// its handler.
//
// Each command is declared once, beside its handler, in its module's
// `*_install`: `d.declare<Args>("<name>", RunOn::..., handler[,
// Dispatcher::Body::Blocking])`, whose arguments are the record `Args`'s
// fields (`command_spec_of` in `typed_args.h`: the key, the kind its member's
// type gives or `arg_field` names, `json::null_absent` for one the page sends
// as null), or `d.declare("<name>", RunOn::..., {{"<key>", ArgKind::...},
// ...}, handler)` for a command without a record (its shape in
// `command_spec.h`). `commands_install` (`plugin/plugin.cpp`, the composition
// root) runs every module's install; the plugin's dispatcher is built by it,
// and `command_table()` is the sorted list of the same declarations: the
// app's permission list (`app/context.cpp`) grants "plugin:agents|<name>" for
// each of its names and no other, and the page's command table
// (`app/ui/src/client/agent_commands.ts`, which `commands.ts` re-exports:
// the keys, and per command its argument record's TypeScript types and the
// answer type derived from the C++ type its declaration names with
// `.returns<T>()` (answer_ts.h), `unknown` when it names none) is written from it by `command_table_gen` before every UI build; the file is
// checked in so `npm run build` and Vitest work without CMake, and `app_test`
// (`Permissions.TheCommandTableThePermissionListAndThePageAgree`) fails when
// the declarations, the permission list and the page's table disagree;
// `plugin_core_test`
// (`EveryDeclaredCommandHasItsHandler`) checks that
// every declared name has a handler. An argument marked
// `PageSends::NullWhenLeftOut` (a record field written `json::null_absent`)
// is one the page sends as null when its caller leaves it out (a "?" key in
// the page's table); other left-out arguments are not sent.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/fields.h"
#include "plugin/kernel/command_spec.h"
#include "platform/shell/ipc.h"

namespace quorrin::agents {

struct AppState;
struct CommandRuns;

// The arguments as taken: each key of the command present, an absent
// optional one as null; sets are deduplicated, numbers kept as JSON numbers.
// Handlers read them as one typed record (typed_args.h).
class Args {
 public:
  using ByteArgs = std::map<std::string, std::string, std::less<>>;
  explicit Args(boost::json::object o, ByteArgs bytes = {}) : o_(std::move(o)), bytes_(std::move(bytes)) {}
  const boost::json::value& at(std::string_view key) const;
  const boost::json::object& object() const { return o_; }
  // A byte-array argument (kind Bytes), one char a byte; it is not in
  // object(). Empty when there is none of that name.
  const std::string& bytes(std::string_view key) const;
  // Lets go of a text member once a typed reader holds its own copy (it
  // reads null afterwards), so a large text is not held twice for the call.
  void release_text(std::string_view key);

 private:
  boost::json::object o_;
  ByteArgs bytes_;
};

// Takes one command's arguments out of an invocation, or the refusal text.
// A byte-array argument the server read into the invocation's bytes is
// moved out of it.
std::expected<Args, std::string> args_extract(const CommandSpec& spec, platform::shell::Invocation& inv);

struct Call {
  const CommandSpec& spec;
  const platform::shell::Invocation& inv;  // headers and raw body for the upload
  // A typed handler's texts are taken out of these as its record is read.
  Args& args;
  AppState& state;
  CommandRuns& runs;
  // Set by a handler whose answer is raw bytes (its JSON value is unused).
  std::shared_ptr<std::optional<std::string>> raw_answer = std::make_shared<std::optional<std::string>>();
  // Set by a handler that wrote its answer's JSON text itself (a picture's
  // bytes as an array of numbers, written without a JSON value per byte).
  std::shared_ptr<std::optional<std::string>> json_answer = std::make_shared<std::optional<std::string>>();
};

// A value for the answer (null for none), or the refusal text.
using CommandResult = std::expected<boost::json::value, std::string>;
using Handler = std::function<CommandResult(const Call&)>;

// The refusal words of an argument marked as a path or a name
// (NulGuard, command_spec.h) that holds a NUL.
inline constexpr std::string_view kInvalidPath = "invalidPath";
inline constexpr std::string_view kInvalidName = "invalidName";
bool holds_nul(std::string_view text);

class Dispatcher {
 public:
  struct Hooks {
    // The registered state, or null before registration.
    std::function<AppState*()> state;
    std::function<CommandRuns*()> runs;
    // Runs a task detached on the asynchronous runtime / its blocking pool.
    std::function<void(std::function<void()>)> spawn;
    std::function<void(std::function<void()>)> spawn_blocking;
  };
  explicit Dispatcher(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Declares one command beside its handler: its name, the thread it runs
  // on, its arguments in the order they are taken, and the handler. This is
  // the one place a command is written; the dispatcher, the permission list
  // and the page's argument table all read the declarations. Declaring a
  // name again replaces its declaration (a test installs its own handler).
  // A `Body::Blocking` handler runs on the blocking pool whatever the
  // declared thread, for bodies that wait on locks, files, hosts or the
  // engine: the asynchronous workers and the main thread never wait for
  // them. A blocking body that throws answers "<name> task failed to join: "
  // and the reason, as a task that could not be joined does.
  enum class Body : uint8_t { Inline, Blocking };
  // A declaration just made, to name what it answers with for the page:
  // `d.declare<AgentIdArgs>("agent_restart", RunOn::Main, agent_restart).returns<void>()`.
  class Declared {
   public:
    Declared(Dispatcher& d, std::string_view name) : d_(d), name_(name) {}
    // The C++ type the handler answers with; the page's generated table
    // carries its TypeScript form (answer_ts.h, included by typed_args.h).
    template <class T>
    Declared& returns();
    // An answer that is one of these words.
    Declared& returns_one_of(std::initializer_list<std::string_view> words);

   private:
    Declared& result_ts(std::string ts_type);
    Dispatcher& d_;
    std::string_view name_;
  };
  Declared declare(std::string_view name, RunOn run, std::initializer_list<ArgSpec> args, Handler h,
                   Body body = Body::Inline);
  Declared declare(const CommandSpec& spec, Handler h, Body body = Body::Inline);
  // A command that takes one argument record: its arguments (keys, kinds,
  // which may be left out) are the record's fields (typed_args.h), and the
  // handler takes the record read from them. A plain function names its
  // record by its second parameter: `d.declare("git_init", RunOn::Main, git_init)`.
  template <json::Record T, class F>
  Declared declare(std::string_view name, RunOn run, F handler, Body body = Body::Inline);
  template <json::Record T>
  Declared declare(std::string_view name, RunOn run, CommandResult (*handler)(const Call&, T), Body body = Body::Inline);

  // The declared commands, sorted by name.
  std::vector<const CommandSpec*> commands() const;
  const CommandSpec* find(std::string_view name) const;
  bool has_handler(std::string_view name) const;
  // A blocking command whose body could not be joined answers this in
  // place of the "task failed to join" refusal; it is given the failure's
  // own text.
  using JoinFallback = std::function<CommandResult(std::string_view failure)>;
  bool set_join_fallback(std::string_view name, JoinFallback f);
  // Runs work a handler hands off on the blocking pool (in place without one).
  void spawn_blocking_task(std::function<void()> f) const {
    if (hooks_.spawn_blocking) hooks_.spawn_blocking(std::move(f));
    else f();
  }

  // `name` without the "plugin:agents|" prefix. False: not a command of the
  // plugin, and the call is left unanswered for the shell's "not found".
  bool invoke(std::string_view name, platform::shell::Invocation& inv);

 private:
  struct Entry {
    // The spec's texts point into the strings beside it.
    std::string name;
    std::vector<std::string> keys;
    std::string result;
    CommandSpec spec;
    Handler handler;
    Body body = Body::Inline;
    JoinFallback join_fallback;
  };
  Entry& entry(const CommandSpec& spec);
  void run(const CommandSpec& spec, platform::shell::Invocation& inv);
  // While the start-up's store decision is pending, the main thread's
  // commands run off it, one after another in the order they came, on the
  // blocking pool: the main thread is the one that began the decision, where
  // a write waits only briefly and is refused, and the page's own edits must
  // wait for the decision as any other writer does, without holding up the
  // loop. False when the command is to run here as declared.
  bool main_lane_take(const CommandSpec& spec, platform::shell::Invocation& inv);
  void main_lane_drain();
  Hooks hooks_;
  std::map<std::string, Entry, std::less<>> commands_;
  std::mutex lane_mu_;
  std::deque<std::function<void()>> lane_;
  bool lane_busy_ = false;  // a drain runs; later commands queue behind it
};

// The answer of a command whose service this build lacks.
inline constexpr std::string_view kNotAvailable = "notAvailable";

}  // namespace quorrin::agents
