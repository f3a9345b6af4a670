#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/typed_args.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/write.h"
#include "plugin/agents/records.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/command_table_ts.h"
#include "plugin/plugin.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/store/slot.h"
#include "base/testing/log_capture.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
using platform::shell::IpcAnswer;
using platform::shell::Invocation;
using platform::shell::Responder;

// A declared command's spec, looked up in the table the plugin declares.
const CommandSpec* command_find(std::string_view name) {
  for (const CommandSpec& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

struct HostIdArgs {
  std::string host_id;
};
constexpr auto json_record(std::type_identity<HostIdArgs>) {
  return json::record<HostIdArgs>("host", json::field("hostId", &HostIdArgs::host_id));
}
struct MisspeltHostArgs {
  std::string host_id;
};
constexpr auto json_record(std::type_identity<MisspeltHostArgs>) {
  return json::record<MisspeltHostArgs>("host", json::field("hostID", &MisspeltHostArgs::host_id));
}
struct HostIdAsFlagArgs {
  bool host_id = false;
};
constexpr auto json_record(std::type_identity<HostIdAsFlagArgs>) {
  return json::record<HostIdAsFlagArgs>("host", json::field("hostId", &HostIdAsFlagArgs::host_id));
}
struct HostAddArgs {
  std::string alias;
  std::optional<std::string> label;
};
constexpr auto json_record(std::type_identity<HostAddArgs>) {
  return json::record<HostAddArgs>("host_add", json::field("alias", &HostAddArgs::alias),
                                   json::field("label", &HostAddArgs::label, json::optional));
}

// One member of each type a command's record takes, over three records
// (a command takes at most six arguments).
struct FirstSixArgs {
  std::string text;
  std::optional<std::string> text_opt;
  bool flag = false;
  std::optional<bool> flag_opt;
  uint16_t rows = 0;
  uint32_t limit = 0;
};
constexpr auto json_record(std::type_identity<FirstSixArgs>) {
  using A = FirstSixArgs;
  return json::record<A>("first six", json::field("text", &A::text),
                         json::field("textOpt", &A::text_opt, json::optional), json::field("flag", &A::flag),
                         json::field("flagOpt", &A::flag_opt, json::optional), json::field("rows", &A::rows),
                         json::field("limit", &A::limit));
}
struct NextFourArgs {
  std::optional<uint32_t> count;
  double ratio = 0;
  std::vector<std::string> ids;
  std::optional<std::vector<std::string>> steps;
};
constexpr auto json_record(std::type_identity<NextFourArgs>) {
  using A = NextFourArgs;
  return json::record<A>("next four", json::field("count", &A::count, json::optional),
                         json::field("ratio", &A::ratio), json::field("ids", &A::ids),
                         json::field("steps", &A::steps, json::optional));
}
struct LastFourArgs {
  bj::value payload;
  bj::object changes;
  std::string harness;
  std::optional<std::string> page_null;
};
constexpr auto json_record(std::type_identity<LastFourArgs>) {
  using A = LastFourArgs;
  return json::record<A>("last four", json::field("payload", &A::payload), json::field("changes", &A::changes),
                         arg_field(json::field("harness", &A::harness), ArgKind::Harness),
                         json::field("pageNull", &A::page_null, json::optional, json::null_absent));
}

struct Fixture : testing::Test {
  AppState state;
  CommandRuns runs;
  bool registered = true;
  std::vector<std::function<void()>> queued;
  Dispatcher d{Dispatcher::Hooks{
      [this] { return registered ? &state : nullptr; },
      [this] { return &runs; },
      [this](std::function<void()> f) { queued.push_back(std::move(f)); },
      [this](std::function<void()> f) { queued.push_back(std::move(f)); },
  }};

  // Runs one call; the answer as (ok, JSON text), or nothing when not handled.
  std::optional<std::pair<bool, std::string>> call(std::string name, bj::value body = bj::object{},
                                                   bool raw = false) {
    auto answer = std::make_shared<std::optional<IpcAnswer>>();
    Invocation inv;
    inv.cmd = "plugin:agents|" + name;
    inv.raw_body = raw;
    if (raw) inv.bytes = "\x01\x02";
    else inv.args = std::move(body);
    inv.responder = Responder([answer](IpcAnswer a) { *answer = std::move(a); });
    if (!d.invoke(name, inv)) return std::nullopt;
    while (!queued.empty()) {
      auto f = std::move(queued.front());
      queued.erase(queued.begin());
      f();
    }
    EXPECT_TRUE(answer->has_value()) << name;
    if (!*answer) return std::pair{false, std::string()};
    return std::pair{(*answer)->ok, (*answer)->body};
  }
  static std::string q(std::string_view s) { return bj::serialize(bj::value(bj::string_view(s.data(), s.size()))); }
  // Declares a command of the app, as the app declares it, with this handler.
  bool declared(std::string_view name, Handler h) {
    const CommandSpec* spec = command_find(name);
    if (!spec) return false;
    d.declare(*spec, std::move(h));
    return d.has_handler(name);
  }
  // A body that satisfies every argument of the command.
  static bj::object filled_body(const CommandSpec& c) {
    bj::object body{{"rows", 24}, {"cols", 80}, {"scale", 1.5}, {"delta", -1}, {"limit", 10}};
    for (size_t i = 0; i < c.arg_count(); ++i) {
      auto& a = c.args[i];
      bj::string_view k(a.key.data(), a.key.size());
      if (body.contains(k)) continue;
      switch (a.kind) {
        case ArgKind::Bool: case ArgKind::BoolOpt: body[k] = true; break;
        case ArgKind::Texts: case ArgKind::TextsOpt: case ArgKind::TextSetOpt: case ArgKind::Bytes:
        case ArgKind::Tabs: case ArgKind::Holders: case ArgKind::Attachments: case ArgKind::TextPairs:
          body[k] = bj::array{}; break;
        case ArgKind::Record: case ArgKind::OwnRecord: case ArgKind::TextPathsOpt: body[k] = bj::object{}; break;
        case ArgKind::McpOp: body[k] = bj::object{{"kind", "status"}}; break;
        case ArgKind::CssRect: case ArgKind::RectOpt: case ArgKind::Bounds: body[k] = bj::object{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}; break;
        case ArgKind::U16: case ArgKind::U32: case ArgKind::IntOpt: case ArgKind::Number: body[k] = 1; break;
        default: body[k] = "x"; break;
      }
    }
    return body;
  }
  // Declares every command of the app as the app declares it, each with a
  // handler that answers "notAvailable": what runs is only the checks.
  void declare_all() {
    for (const auto& c : command_table())
      d.declare(c, [](const Call&) -> CommandResult { return std::unexpected(std::string(kNotAvailable)); });
  }
};

TEST_F(Fixture, EveryCommandDispatchesOnceItsArgumentsAreChecked) {
  ASSERT_EQ(command_table().size(), 211u);
  std::set<std::string_view> names;
  for (const auto& c : command_table()) {
    names.insert(c.name);
    EXPECT_GE(c.name.size(), 7u);
    EXPECT_LE(c.name.size(), 35u);
  }
  EXPECT_EQ(names.size(), 211u);
  declare_all();
  for (const auto& c : command_table()) {
    bj::object body = filled_body(c);
    auto r = call(std::string(c.name), body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, (std::pair{false, q("notAvailable")})) << c.name;
  }
}

// The plugin's own declarations: every declared name has its handler, its
// arguments checked before it runs; a declaration cannot lack a handler.
TEST_F(Fixture, EveryDeclaredCommandHasItsHandler) {
  commands_install(d);
  auto declared = d.commands();
  ASSERT_EQ(declared.size(), command_table().size());
  for (size_t i = 0; i < declared.size(); ++i) {
    const CommandSpec& c = *declared[i];
    EXPECT_EQ(c.name, command_table()[i].name);
    EXPECT_TRUE(d.has_handler(c.name)) << c.name;
  }
  EXPECT_EQ(*call("browser_profile_add"), (std::pair{false, q("command browser_profile_add missing required key name")}));

  EXPECT_THROW(d.declare("agent_detach", RunOn::Main, {}, nullptr), std::logic_error);
  EXPECT_THROW(d.declare("too_many_args", RunOn::Main,
                         {{"a", ArgKind::Text}, {"b", ArgKind::Text}, {"c", ArgKind::Text}, {"d", ArgKind::Text},
                          {"e", ArgKind::Text}, {"f", ArgKind::Text}, {"g", ArgKind::Text}},
                         [](const Call&) -> CommandResult { return nullptr; }),
               std::logic_error);
  EXPECT_THROW(d.declare("", RunOn::Main, {}, [](const Call&) -> CommandResult { return nullptr; }), std::logic_error);
  EXPECT_FALSE(d.find("too_many_args"));
}

TEST_F(Fixture, NearMissNamesAreNotHandled) {
  declare_all();
  for (auto n : {"Agent_reorder", "agent_reorder ", "agent-reorder", "", "agent", "state_polls"})
    EXPECT_FALSE(call(n)) << n;
}

TEST_F(Fixture, ArgumentRefusalTexts) {
  struct Case {
    const char* cmd;
    bj::value body;
    bool raw;
    std::string text;
  };
  const Case cases[] = {
      {"task_add", bj::object{{"details", ""}, {"attachments", bj::array{}}}, false,
       "command task_add missing required key title"},
      {"agent_attach", bj::object{{"agentId", "a"}, {"rows", 70000}, {"cols", 80}}, false,
       "invalid args `rows` for command `agent_attach`: invalid value: integer `70000`, expected u16"},
      {"agent_attach", bj::object{{"agentId", "a"}, {"rows", -1}, {"cols", 80}}, false,
       "invalid args `rows` for command `agent_attach`: invalid value: integer `-1`, expected u16"},
      {"project_add", bj::object{}, true,
       "command project_add expected a value for key path but the IPC call used a bytes payload"},
      {"agent_add", bj::object{{"projectId", "p"}, {"kind", 3}}, false,
       "invalid args `kind` for command `agent_add`: invalid type: integer `3`, expected a string"},
      // Only the first wrong argument in order is reported.
      {"agent_rename", bj::object{{"projectId", 1}, {"label", 2}}, false,
       "invalid args `projectId` for command `agent_rename`: invalid type: integer `1`, expected a string"},
      {"agent_rename", bj::object{{"projectId", nullptr}}, false,
       "invalid args `projectId` for command `agent_rename`: invalid type: null, expected a string"},
      {"gui_control_response", bj::object{{"agentId", "a"}}, false,
       "command gui_control_response missing required key payload"},
      {"browser_set_bounds", bj::object{{"agentId", "a"}, {"bounds", bj::object{{"x", 1}}}}, false,
       "invalid args `bounds` for command `browser_set_bounds`: missing field `y`"},
      // A record argument names its own record, in both of its forms.
      {"browser_set_bounds", bj::object{{"agentId", "a"}, {"bounds", bj::array{1, 2}}}, false,
       "invalid args `bounds` for command `browser_set_bounds`: invalid length 2, expected struct Bounds with 4 elements"},
      {"browser_set_bounds", bj::object{{"agentId", "a"}, {"bounds", 7}}, false,
       "invalid args `bounds` for command `browser_set_bounds`: invalid type: integer `7`, expected struct Bounds"},
      {"titlebar_caption_rect", bj::object{{"rect", 7}, {"scale", 1}}, false,
       "invalid args `rect` for command `titlebar_caption_rect`: invalid type: integer `7`, expected struct CssRect"},
      {"browser_tabs_sync", bj::object{{"agentId", "a"}, {"projectId", "p"}, {"tabs", bj::array{7}}}, false,
       "invalid args `tabs` for command `browser_tabs_sync`: invalid type: integer `7`, expected struct McpTabJson"},
      // A list holding one array is written as JSON text: a braced list of one
      // array is a copy of it for some compilers, not a list around it.
      {"browser_tabs_sync", bj::object{{"agentId", "a"}, {"projectId", "p"}, {"tabs", bj::parse(R"([["t",true]])")}}, false,
       "invalid args `tabs` for command `browser_tabs_sync`: invalid length 2, expected struct McpTabJson with 4 elements"},
      {"agent_stop_folder_holders", bj::object{{"projectId", "p"}, {"agentId", "a"}, {"holders", bj::array{"x"}}}, false,
       "invalid args `holders` for command `agent_stop_folder_holders`: invalid type: string \"x\", expected struct HolderId"},
      {"save_task_image", bj::object{{"bytes", bj::array{1, 256}}}, false,
       "invalid args `bytes` for command `save_task_image`: invalid value: integer `256`, expected u8"},
      {"gui_list_files", bj::object{{"projectId", "p"}, {"agentId", "a"}, {"query", ""}, {"limit", 1.5}}, false,
       "invalid args `limit` for command `gui_list_files`: invalid type: floating point `1.500000`, expected u32"},
      // An async command refuses from its task.
      {"state_ack", bj::object{}, false, "command state_ack missing required key sessionName"},
  };
  declare_all();
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.body, c.raw);
    ASSERT_TRUE(r) << c.cmd;
    EXPECT_EQ(*r, (std::pair{false, q(c.text)})) << c.cmd;
  }
}

// A field given twice in an attachment or in the caption's rectangle is
// refused, though the body's value kept only one of them: from a fetch's
// body and from the page's socket.
TEST_F(Fixture, AFieldGivenTwiceInAnAttachmentOrARectangleIsRefused) {
  declare_all();
  struct Case {
    std::string cmd;
    std::string args;
    std::string text;  // the refusal; the stub's word where the arguments pass
  };
  const std::string task = "invalid args `attachments` for command `task_add`: ";
  const std::string rect = "invalid args `rect` for command `titlebar_caption_rect`: ";
  const Case cases[] = {
      {"task_add", R"({"title":"t","details":"","attachments":[{"n":1,"path":"/a","path":"/b"}]})",
       task + "duplicate field `path`"},
      {"task_add", R"({"title":"t","details":"","attachments":[{"path":"/a","n":1,"n":2}]})", task + "duplicate field `n`"},
      // A later element's own fault is not reached: the first refused one ends it.
      {"task_add", R"({"title":"t","details":"","attachments":[{"n":-1,"path":"/a"},{"n":1,"n":1,"path":"/b"}]})",
       task + "invalid value: integer `-1`, expected u32"},
      {"titlebar_caption_rect", R"({"rect":{"x":1,"y":2,"width":46,"height":30,"x":5},"scale":1})",
       rect + "duplicate field `x`"},
      {"titlebar_caption_rect", R"({"rect":{"x":1,"y":2,"height":3,"width":46,"height":30},"scale":1.5})",
       rect + "duplicate field `height`"},
      // Other keys are ignored, also when they repeat: the handler is reached.
      {"titlebar_caption_rect", R"({"rect":{"x":1,"y":2,"width":46,"height":30,"z":1,"z":2},"scale":1})",
       std::string(kNotAvailable)},
  };
  for (const auto& c : cases) {
    for (bool socket : {false, true}) {
      auto answer = std::make_shared<std::optional<IpcAnswer>>();
      Invocation inv;
      inv.cmd = "plugin:agents|" + c.cmd;
      inv.args = bj::parse(c.args);
      inv.repeated_keys_text = socket ? R"({"call":1,"cmd":")" + c.cmd + R"(","args":)" + c.args + "}" : c.args;
      if (socket) inv.repeated_keys_under = "args";
      inv.responder = Responder([answer](IpcAnswer a) { *answer = std::move(a); });
      ASSERT_TRUE(d.invoke(c.cmd, inv));
      while (!queued.empty()) {
        auto f = std::move(queued.front());
        queued.erase(queued.begin());
        f();
      }
      ASSERT_TRUE(answer->has_value()) << c.args;
      EXPECT_FALSE((*answer)->ok) << c.args;
      EXPECT_EQ((*answer)->body, q(c.text)) << c.args << socket;
    }
  }
}

template <class D>
concept AttachesGuardsByName = requires(D& d) { d.refuse_nul("git_init", {}); };

// A path or name argument is marked in its command's declaration, and the
// dispatcher refuses a NUL in it before the handler runs. The table is every
// marked argument of the app; each is sent through the app's own handlers
// with a NUL, alone or in the second text of a list.
TEST_F(Fixture, EveryMarkedPathOrNameRefusesAnEmbeddedNul) {
  using enum NulGuard;
  const std::set<std::tuple<std::string, std::string, NulGuard>> want = {
      {"agent_add", "label", Name},
      {"agent_add_remote", "label", Name},
      {"agent_remove", "promoteFiles", Path},
      {"agent_rename", "label", Name},
      {"attach_dropped_image", "localPath", Path},
      {"attachment_paths_existing", "paths", Path},
      {"browser_download_progress", "path", Path},
      {"delete_task_images", "paths", Path},
      {"git_init", "path", Path},
      {"gui_allow_media", "path", Path},
      {"gui_login_expiry", "configDir", Path},
      {"gui_open_html", "path", Path},
      {"gui_paths_exist", "paths", Path},
      {"gui_quota", "configDir", Path},
      {"gui_read_attachment", "path", Path},
      {"gui_reveal_path", "path", Path},
      {"gui_serve_html", "path", Path},
      {"gui_workflow_script", "path", Path},
      {"orphan_clone_remove", "path", Path},
      {"orphan_close_assessment", "path", Path},
      {"path_is_git_repo", "path", Path},
      {"project_add", "path", Path},
      {"project_add_promote_ignore", "pattern", Path},
      {"project_relocate", "path", Path},
      {"project_sync_to_origin", "overwriteFiles", Path},
      {"read_attachment_thumbnail", "localPath", Path},
      {"read_dropped_image", "localPath", Path},
      {"read_task_image", "path", Path},
      {"stat_dropped_file", "localPath", Path},
      {"task_add", "title", Name},
      {"task_update", "title", Name},
      {"upload_remote_paste_file", "localPath", Path},
  };
  ASSERT_EQ(want.size(), 32u);
  commands_install(d);
  std::set<std::tuple<std::string, std::string, NulGuard>> marked;
  const std::string nul("a\0b", 3);
  for (const CommandSpec* c : d.commands()) {
    for (size_t i = 0; i < c->arg_count(); ++i) {
      const ArgSpec& a = c->args[i];
      if (a.nul == None) continue;
      marked.emplace(std::string(c->name), std::string(a.key), a.nul);
      const bool list = a.kind == ArgKind::Texts || a.kind == ArgKind::TextsOpt;
      bj::object body = filled_body(*c);
      body[bj::string_view(a.key.data(), a.key.size())] = list ? bj::value(bj::array{"ok", bj::string_view(nul)})
                                                               : bj::value(bj::string_view(nul));
      auto r = call(std::string(c->name), body);
      ASSERT_TRUE(r) << c->name;
      EXPECT_EQ(*r, (std::pair{false, q(a.nul == Path ? kInvalidPath : kInvalidName)})) << c->name << " " << a.key;
    }
  }
  EXPECT_EQ(marked, want);
}

// The mark is the declaration's: a handler declared anew with the same
// record keeps it, an unmarked text passes a NUL to its handler, and a mark
// on an argument that is not a text is a programming error.
TEST_F(Fixture, TheNulGuardFollowsTheDeclarationNotTheName) {
  std::vector<std::string> seen;
  d.declare<PathArgs>("git_init", RunOn::Main, [&](const Call&, PathArgs a) -> CommandResult {
    seen.push_back(a.path);
    return nullptr;
  });
  d.declare("gui_paste_text", RunOn::Main, {{"text", ArgKind::Text}}, [&](const Call& c) -> CommandResult {
    seen.emplace_back(c.args.at("text").as_string());
    return nullptr;
  });
  const std::string nul("a\0b", 3);
  EXPECT_EQ(*call("git_init", bj::object{{"path", bj::string_view(nul)}}), (std::pair{false, q("invalidPath")}));
  EXPECT_EQ(*call("git_init", bj::object{{"path", "/tmp/p"}}), (std::pair{true, std::string("null")}));
  EXPECT_EQ(*call("gui_paste_text", bj::object{{"text", bj::string_view(nul)}}), (std::pair{true, std::string("null")}));
  EXPECT_EQ(seen, (std::vector<std::string>{"/tmp/p", nul}));
  // An optional path left out or null is no NUL.
  d.declare("gui_login_expiry", RunOn::Main, {path_arg("configDir", ArgKind::TextOpt)},
            [](const Call&) -> CommandResult { return nullptr; });
  EXPECT_EQ(*call("gui_login_expiry"), (std::pair{true, std::string("null")}));
  EXPECT_EQ(*call("gui_login_expiry", bj::object{{"configDir", nullptr}}), (std::pair{true, std::string("null")}));
  EXPECT_THROW(d.declare("x_flag", RunOn::Main, {path_arg("on", ArgKind::Bool)},
                         [](const Call&) -> CommandResult { return nullptr; }),
               std::logic_error);
  EXPECT_FALSE(d.find("x_flag"));
  // No guard attaches by a command's name any more.
  static_assert(!AttachesGuardsByName<Dispatcher>);
}

TEST_F(Fixture, ExtractionKeepsNullsUnknownWordsAndIgnoresStrangers) {
  const auto* add = command_find("agent_add");
  Invocation inv;
  inv.args = bj::object{{"projectId", "p"}, {"uiMode", "hologram"}, {"kind", "other"}, {"label", nullptr}, {"zz", 1}};
  auto a = args_extract(*add, inv);
  ASSERT_TRUE(a);
  EXPECT_EQ(bj::serialize(a->object()),
            R"({"projectId":"p","label":null,"uiMode":"hologram","bare":null,"kind":"other"})");
  inv.args = bj::object{{"agentId", "a"}, {"payload", nullptr}};
  auto j = args_extract(*command_find("gui_control_response"), inv);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->at("payload").is_null());
  // Claude Code's settings: a path of member names per key; any other
  // shape names its argument.
  inv.args = bj::object{{"projectId", "p"}, {"agentId", "a"}, {"keys", bj::array{}},
                        {"storage", bj::object{{"theme", bj::array{"ui", "theme"}}}}};
  auto s = args_extract(*command_find("gui_claude_config"), inv);
  ASSERT_TRUE(s);
  EXPECT_EQ(bj::serialize(s->at("storage")), R"({"theme":["ui","theme"]})");
  // The extraction takes the members it keeps out of the invocation, not
  // copies them (a large text is held once).
  EXPECT_TRUE(inv.args.as_object()["projectId"].is_null());
  // Left out or null: no key has a storage path.
  for (bool given : {false, true}) {
    inv.args = bj::object{{"projectId", "p"}, {"agentId", "a"}, {"keys", bj::array{}}};
    if (given) inv.args.as_object()["storage"] = nullptr;
    auto none = args_extract(*command_find("gui_claude_config"), inv);
    ASSERT_TRUE(none) << given << " " << none.error();
    EXPECT_TRUE(none->at("storage").is_null()) << given;
  }
  for (auto bad : {bj::value(bj::array{"a"}), bj::value(bj::object{{"theme", "ui"}})}) {
    inv.args = bj::object{{"projectId", "p"}, {"agentId", "a"}, {"keys", bj::array{}}, {"storage", bad}};
    auto r = args_extract(*command_find("gui_claude_config"), inv);
    ASSERT_FALSE(r) << bj::serialize(bad);
    EXPECT_NE(r.error().find("storage"), std::string::npos) << r.error();
  }
  // A byte array comes out one char a byte, whether the body still holds it
  // or the server read it into the invocation's bytes.
  const auto* save = command_find("save_task_image");
  inv.args = bj::object{{"bytes", bj::array{0, 1, 255}}};
  auto b = args_extract(*save, inv);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes("bytes"), std::string("\x00\x01\xff", 3));
  EXPECT_FALSE(b->object().contains("bytes"));
  inv.args = bj::object{};
  inv.byte_member = "bytes";
  inv.bytes = "read by the server";
  auto r = args_extract(*save, inv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes("bytes"), "read by the server");
  // A command without arguments never looks at the body.
  inv.raw_body = true;
  EXPECT_TRUE(args_extract(*command_find("host_list"), inv));
}

TEST_F(Fixture, HandlersAnswerValueNullOrErrorAndStateMustBeRegistered) {
  ASSERT_TRUE(declared("host_list", [](const Call&) -> CommandResult { return bj::array{"h1"}; }));
  ASSERT_TRUE(declared("agent_detach", [](const Call&) -> CommandResult { return nullptr; }));
  ASSERT_TRUE(declared("host_remove", typed<HostIdArgs>([](const Call&, HostIdArgs a) -> CommandResult {
    return std::unexpected("no host " + a.host_id);
  })));
  ASSERT_TRUE(declared("host_probe", [](const Call&) -> CommandResult { throw std::runtime_error("boom"); }));
  EXPECT_EQ(*call("host_list"), (std::pair{true, std::string(R"(["h1"])")}));
  EXPECT_EQ(*call("agent_detach"), (std::pair{true, std::string("null")}));
  EXPECT_EQ(*call("host_remove", bj::object{{"hostId", "h9"}}), (std::pair{false, q("no host h9")}));
  EXPECT_EQ(*call("host_probe", bj::object{{"hostId", "h"}}), (std::pair{false, q("host_probe failed: boom")}));
  registered = false;
  auto r = call("host_list");
  EXPECT_FALSE(r->first);
  EXPECT_NE(r->second.find("state not managed for field `state` on command `host_list`"), std::string::npos);
}

// A typed record that disagrees with the table answers a refusal naming the
// argument instead of running its body on an empty default.
TEST_F(Fixture, ATypedRecordTheTableDoesNotFillIsRefusedNamingTheArgument) {
  bool ran = false;
  ASSERT_TRUE(declared("host_remove", typed<MisspeltHostArgs>([&](const Call&, MisspeltHostArgs) -> CommandResult {
    ran = true;
    return nullptr;
  })));
  EXPECT_EQ(*call("host_remove", bj::object{{"hostId", "h9"}}), (std::pair{false, q("command host_remove missing required key hostID")}));
  ASSERT_TRUE(declared("host_probe", typed<HostIdAsFlagArgs>([&](const Call&, HostIdAsFlagArgs) -> CommandResult {
    ran = true;
    return nullptr;
  })));
  EXPECT_EQ(*call("host_probe", bj::object{{"hostId", "h9"}}),
            (std::pair{false, q("invalid args `hostId` for command `host_probe`: invalid type: string \"h9\", expected a boolean")}));
  EXPECT_FALSE(ran);
  // Optional arguments read as none when left out, and as their value when given.
  std::vector<std::optional<std::string>> labels;
  ASSERT_TRUE(declared("host_add", typed<HostAddArgs>([&](const Call&, HostAddArgs a) -> CommandResult {
    labels.push_back(a.label);
    return nullptr;
  })));
  EXPECT_TRUE(call("host_add", bj::object{{"alias", "h"}})->first);
  EXPECT_TRUE(call("host_add", bj::object{{"alias", "h"}, {"label", "L"}})->first);
  EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{std::nullopt, "L"}));
}

std::vector<std::tuple<std::string, ArgKind, PageSends>> spec_args(const CommandSpec& spec) {
  std::vector<std::tuple<std::string, ArgKind, PageSends>> out;
  for (size_t i = 0; i < spec.arg_count(); ++i)
    out.emplace_back(std::string(spec.args[i].key), spec.args[i].kind, spec.args[i].page);
  return out;
}

// A record's field table is its command's argument list: keys in order, the
// kind from each member's type (or as the field names it), and "sent as
// null when left out" from a field written as null when none.
TEST(CommandSpecOf, TheRecordsFieldsGiveTheArguments) {
  using enum ArgKind;
  constexpr auto AG = PageSends::AsGiven;
  constexpr auto NL = PageSends::NullWhenLeftOut;
  // Derived at compile time.
  static_assert(command_spec_of<FirstSixArgs>("x", RunOn::Main).args[3].kind == BoolOpt);
  static_assert(command_spec_of<LastFourArgs>("x", RunOn::Main).arg_count() == 4);
  struct Case {
    CommandSpec spec;
    std::vector<std::tuple<std::string, ArgKind, PageSends>> want;
  };
  const Case cases[] = {
      {command_spec_of<FirstSixArgs>("first", RunOn::Main),
       {{"text", Text, AG}, {"textOpt", TextOpt, AG}, {"flag", Bool, AG}, {"flagOpt", BoolOpt, AG}, {"rows", U16, AG},
        {"limit", U32, AG}}},
      {command_spec_of<NextFourArgs>("next", RunOn::Async),
       {{"count", IntOpt, AG}, {"ratio", Number, AG}, {"ids", Texts, AG}, {"steps", TextsOpt, AG}}},
      {command_spec_of<LastFourArgs>("last", RunOn::AsyncBlocking),
       {{"payload", Json, AG}, {"changes", Record, AG}, {"harness", Harness, AG}, {"pageNull", TextOpt, NL}}},
      {command_spec_of<AgentSizeArgs>("agent_attach", RunOn::Main), {{"agentId", Text, AG}, {"rows", U16, AG}, {"cols", U16, AG}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec.name));
    EXPECT_EQ(spec_args(c.spec), c.want);
  }
  EXPECT_EQ(cases[1].spec.run, RunOn::Async);
}

CommandResult host_probe_by_record(const Call&, HostIdArgs a) { return bj::value(a.host_id); }

// The orphan clone list is answered on the thread that asks, before any
// queued work runs.
TEST_F(Fixture, TheOrphanCloneListAnswersOnTheCallingThread) {
  commands_install(d);
  std::optional<IpcAnswer> answer;
  Invocation inv;
  inv.cmd = "plugin:agents|orphan_clones_list";
  inv.args = bj::object{};
  inv.responder = Responder([&answer](IpcAnswer a) { answer = std::move(a); });
  ASSERT_TRUE(d.invoke("orphan_clones_list", inv));
  EXPECT_TRUE(queued.empty());
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->body, "[]");
}

// A command declared by its record takes exactly the record's arguments and
// hands the handler the record read from them.
TEST_F(Fixture, ACommandDeclaredByItsRecordTakesTheRecordsArguments) {
  d.declare<HostAddArgs>("host_add", RunOn::Main, [](const Call&, HostAddArgs a) -> CommandResult {
    return bj::value(a.alias + "/" + a.label.value_or("-"));
  });
  d.declare("host_probe", RunOn::Async, host_probe_by_record);
  ASSERT_NE(d.find("host_add"), nullptr);
  EXPECT_EQ(spec_args(*d.find("host_add")),
            (std::vector<std::tuple<std::string, ArgKind, PageSends>>{{"alias", ArgKind::Text, PageSends::AsGiven},
                                                                      {"label", ArgKind::TextOpt, PageSends::AsGiven}}));
  EXPECT_EQ(d.find("host_probe")->run, RunOn::Async);
  EXPECT_EQ(*call("host_add", bj::object{{"alias", "h"}}), (std::pair{true, std::string("\"h/-\"")}));
  EXPECT_EQ(*call("host_add", bj::object{{"alias", "h"}, {"label", "L"}}), (std::pair{true, std::string("\"h/L\"")}));
  EXPECT_EQ(*call("host_probe", bj::object{{"hostId", "h9"}}), (std::pair{true, std::string("\"h9\"")}));
  // The dispatcher's own checks run on the derived list.
  auto missing = call("host_add", bj::object{{"label", "L"}});
  EXPECT_FALSE(missing->first);
  EXPECT_NE(missing->second.find("alias"), std::string::npos) << missing->second;
  auto wrong = call("host_probe", bj::object{{"hostId", 7}});
  EXPECT_FALSE(wrong->first);
  EXPECT_NE(wrong->second.find("hostId"), std::string::npos) << wrong->second;
}

// Answer records: a list of records inside, a member written as null when
// none, one left out when none, one written only when set, and words.
enum class TestWord : uint8_t { one, two };
constexpr std::array<std::string_view, 2> kTestWords{"one", "two"};
constexpr const auto& page_words(std::type_identity<TestWord>) { return kTestWords; }
template <class S>
void json_write(S& s, TestWord w) {
  json::write_string(s, kTestWords[static_cast<size_t>(w)]);
}
struct AddedHost {
  std::string id;
};
constexpr auto json_record(std::type_identity<AddedHost>) {
  return json::record<AddedHost>("added host", json::field("id", &AddedHost::id));
}
struct HostsAnswer {
  std::vector<AddedHost> hosts;
  std::optional<std::string> key;
  std::optional<uint32_t> left;
  bool fresh = false;
  TestWord word = TestWord::one;
  std::map<std::string, std::vector<std::optional<bool>>> flags;
};
constexpr auto json_record(std::type_identity<HostsAnswer>) {
  using json::field;
  return json::record<HostsAnswer>("hosts", field("hosts", &HostsAnswer::hosts),
                                   field("key", &HostsAnswer::key, json::optional),
                                   field("left", &HostsAnswer::left, json::optional, json::omit_absent),
                                   field("fresh", &HostsAnswer::fresh, json::defaulted, json::only_true),
                                   field("word", &HostsAnswer::word), field("flags", &HostsAnswer::flags));
}

// The page's table carries each command's argument record, as TypeScript
// types with the optional ones marked, and the answer type derived from the
// C++ type its declaration names; a declaration made again names its own
// (or none).
TEST_F(Fixture, ThePagesTableTypesEachCommandsRecordAndAnswer) {
  d.declare<HostAddArgs>("host_add", RunOn::Main, [](const Call&, HostAddArgs) -> CommandResult { return nullptr; })
      .returns<AddedHost>();
  d.declare("titlebar_caption_rect", RunOn::Main,
            {{"rect", ArgKind::RectOpt, PageSends::NullWhenLeftOut}, {"scale", ArgKind::Number}, {"ids", ArgKind::Texts}},
            [](const Call&) -> CommandResult { return nullptr; })
      .returns<void>();
  d.declare("state_poll", RunOn::Main, {}, [](const Call&) -> CommandResult { return nullptr; });
  d.declare("host_list", RunOn::Main, {}, [](const Call&) -> CommandResult { return nullptr; })
      .returns<std::optional<HostsAnswer>>();
  d.declare("vuvudazid_load", RunOn::Main, {}, [](const Call&) -> CommandResult { return nullptr; })
      .returns<std::vector<vuvudazid::Agent>>();
  d.declare("local_claude_setup_status", RunOn::Main, {}, [](const Call&) -> CommandResult { return nullptr; })
      .returns_one_of({"installTriggered", "alreadyInstalled"});
  std::vector<CommandSpec> table;
  for (const CommandSpec* c : d.commands()) table.push_back(*c);
  std::string ts = command_table_ts(table);
  for (auto want : {"  host_add: [\"alias\", \"label\"],\n",
                    "  host_add: { args: { alias: string; label?: string | null }; result: { id: string } };\n",
                    "  titlebar_caption_rect: [\"rect?\", \"scale\", \"ids\"],\n",
                    "  titlebar_caption_rect: { args: { rect?: CssRect | null; scale: number; ids: readonly string[] }; result: null };\n",
                    "  state_poll: { args: {}; result: unknown };\n",
                    "  host_list: { args: {}; result: { hosts: { id: string }[]; key: string | null; left?: number; "
                    "fresh?: boolean; word: \"one\" | \"two\"; flags: Record<string, (boolean | null)[]> } | null };\n",
                    "  vuvudazid_load: { args: {}; result: Agent[] };\n",
                    "  local_claude_setup_status: { args: {}; result: \"installTriggered\" | \"alreadyInstalled\" };\n"})
    EXPECT_NE(ts.find(want), std::string::npos) << want << "\nin:\n" << ts;
  d.declare<HostAddArgs>("host_add", RunOn::Main, [](const Call&, HostAddArgs) -> CommandResult { return nullptr; });
  EXPECT_EQ(d.find("host_add")->result, "unknown");
}

// What the page's type says is what the writer writes: the members and their
// order, null for none where the type says "| null", left out where it says
// "?".
TEST(AnswerTypes, TheWrittenAnswerHasTheMembersItsTypeNames) {
  HostsAnswer a;
  a.hosts = {{"h1"}};
  a.word = TestWord::two;
  EXPECT_EQ(json::to_text(a), R"({"hosts":[{"id":"h1"}],"key":null,"word":"two","flags":{}})");
  a.left = 3;
  a.fresh = true;
  a.key = "k";
  EXPECT_EQ(json::to_text(a), R"({"hosts":[{"id":"h1"}],"key":"k","left":3,"fresh":true,"word":"two","flags":{}})");
}

// A number that is not finite is written as null, so the page's type of a
// floating-point member says so (the usage reading's percent, for one).
TEST(AnswerTypes, ANonFiniteNumberIsWrittenAsNullAndItsTypeSaysSo) {
  QuotaSnapshot q;
  q.five_hour = QuotaWindow{std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt};
  q.seven_day = QuotaWindow{std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_text(q), R"({"fiveHour":{"percent":null,"resetsAt":null,"label":null},)"
                              R"("sevenDay":{"percent":null,"resetsAt":null,"label":null},"scoped":null,"ageMs":0})");
  EXPECT_EQ(answer_ts<QuotaWindow>(), "{ percent: number | null; resetsAt: string | null; label: string | null }");
  EXPECT_EQ(answer_ts<std::optional<double>>(), "number | null");
  EXPECT_EQ(answer_ts<std::vector<double>>(), "(number | null)[]");
  EXPECT_EQ(answer_ts<uint32_t>(), "number");
}

// A command line or a path that is not UTF-8 reaches the page as the object
// built by hand wrote it, never as a null answer.
TEST(AnswerTypes, ATextThatIsNotUtf8IsAnsweredAsItStands) {
  const std::string bad = "vim \xff\xfe.txt";
  AddedHost h{bad};
  EXPECT_EQ(json::to_text(answer_value(h)), json::to_text(bj::value(bj::object{{"id", bad}})));
  EXPECT_EQ(json::to_text(answer_value(std::vector<AddedHost>{h, {"ok"}})),
            "[{\"id\":\"vim \xff\xfe.txt\"},{\"id\":\"ok\"}]");
}

TEST_F(Fixture, AsyncCommandsAnswerFromTheirTaskAfterInvokeReturned) {
  ASSERT_TRUE(declared("state_poll", [](const Call&) -> CommandResult { return bj::array{}; }));
  auto answer = std::make_shared<std::optional<IpcAnswer>>();
  Invocation inv;
  inv.args = bj::object{};
  inv.responder = Responder([answer](IpcAnswer a) { *answer = std::move(a); });
  EXPECT_TRUE(d.invoke("state_poll", inv));
  EXPECT_FALSE(answer->has_value());
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  queued.clear();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->body, "[]");
}


// While the start-up's store decision is pending, the main thread (the one
// that began it, where a write is refused after a short wait) hands its
// commands to one lane off it: a page's edit then waits for the decision as
// any other writer does and is not refused, the loop is not held, and the
// commands keep their order. Once decided, they run on the main thread
// again.
TEST(MainThreadCommands, WhileTheStoreIsBeingDecidedTheyWaitOffTheMainThreadInOrder) {
  test_support::LogCapture logs;
  AppState state;
  CommandRuns runs;
  auto slot = std::make_shared<store_backend::StoreBackendSlot>();
  slot->timings.deciding_thread = std::chrono::milliseconds(0);  // a refusal, at once
  slot->deciding_begin();                                        // on this thread, as the start-up does
  state.store = slot;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  std::vector<std::string> ran;
  std::map<std::string, IpcAnswer> answers;
  Dispatcher d{Dispatcher::Hooks{[&] { return &state; }, [&] { return &runs; }, nullptr, [&](std::function<void()> f) {
                                   std::lock_guard g(mu);
                                   threads.emplace_back(std::move(f));
                                 }}};
  const auto main_thread = std::this_thread::get_id();
  auto note = [&](std::string what) {
    std::lock_guard g(mu);
    ran.push_back(what + (std::this_thread::get_id() == main_thread ? "@main" : "@lane"));
  };
  d.declare("edit_doc", RunOn::Main, {}, [&](const Call& c) -> CommandResult {
    auto gate = c.state.store->write_gate();
    note("edit");
    if (!gate) return std::unexpected(gate.error().chain());
    return bj::value("edited");
  });
  d.declare("focus", RunOn::Main, {}, [&](const Call&) -> CommandResult {
    note("focus");
    return nullptr;
  });
  auto invoke = [&](const std::string& name, const std::string& tag) {
    Invocation inv;
    inv.cmd = "plugin:agents|" + name;
    inv.args = bj::object{};
    inv.responder = Responder([&, tag](IpcAnswer a) {
      std::lock_guard g(mu);
      answers.emplace(tag, std::move(a));
      cv.notify_all();
    });
    ASSERT_TRUE(d.invoke(name, inv));
  };
  invoke("edit_doc", "edit");
  invoke("focus", "focus");
  {
    // Neither is answered while the decision is pending: the edit waits at
    // the gate and the next command waits behind it.
    std::lock_guard g(mu);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(ran.empty());
  }
  EXPECT_TRUE(slot->backend_set(nullptr));
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return answers.size() == 2; }));
  }
  EXPECT_TRUE(answers.at("edit").ok);
  EXPECT_EQ(answers.at("edit").body, "\"edited\"");
  EXPECT_EQ(ran, (std::vector<std::string>{"edit@lane", "focus@lane"}));
  // Decided, and the lane's work done: on the main thread again.
  for (auto& t : threads) t.join();
  threads.clear();
  invoke("focus", "after");
  EXPECT_EQ(ran.back(), "focus@main");
  EXPECT_TRUE(threads.empty());
  EXPECT_TRUE(logs.matching("backendDeciding").empty());
}

}  // namespace
}  // namespace quorrin::agents
