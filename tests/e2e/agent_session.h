// What the end-to-end tests of the agents share: one real tillerd on a
// loopback port in a fresh folder, and a client of one agent that spawns it
// (any wire), subscribes, sends and reads, keeping every envelope it read.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {

using namespace std::chrono_literals;
namespace bj = boost::json;
using Env = std::map<std::string, std::string>;

inline const std::string kToken = "agents-e2e-token-0123456789";

// One engine on a loopback port in a fresh folder.
using Engine = EngineE2e;
inline EngineBuilder session_engine(Env env = {}, std::optional<std::string> socket = std::nullopt) {
  return EngineBuilder(kToken)
      .prefix("quorrin-agents-e2e")
      .env(std::move(env))
      .socket(socket ? std::optional<std::filesystem::path>(*socket) : std::nullopt)
      .client({.label = "e2e"});
}

inline const bj::object* msg_of(const bj::value& env) {
  if (!env.is_object()) return nullptr;
  const bj::value* m = env.as_object().if_contains("msg");
  return m && m->is_object() ? &m->as_object() : nullptr;
}

inline bool member_is(const bj::object& o, std::string_view key, std::string_view value) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() && v->as_string() == value;
}

// An event whose payload has this type (and subtype, when given).
inline auto event_is(std::string type, std::string subtype = {}) {
  return [type, subtype](const bj::value& env) {
    const bj::object* p = payload_of(env);
    return p && member_is(*p, "type", type) && (subtype.empty() || member_is(*p, "subtype", subtype));
  };
}

inline std::string text_of(const bj::value& v) { return bj::serialize(v); }

// A client of one agent: spawns it, subscribes, sends and reads.
struct Agent {
  std::unique_ptr<WsClient> ws;
  std::string id;
  std::vector<bj::value> seen;  // every envelope read, in order

  void send(std::string_view msg_json) { ASSERT_TRUE(ws->send_text(envelope(msg_json, id))); }
  void say(std::string_view text, std::string_view message_id = "m") {
    send(R"({"type":"userMessage","content":)" + text_of(bj::string(text)) + R"(,"messageId":")" +
         std::string(message_id) + "\"}");
  }
  // Reads until `pred` holds; every envelope read is kept.
  std::optional<bj::value> until(const std::function<bool(const bj::value&)>& pred, std::chrono::milliseconds t = 30s) {
    return ws->read_until(
        [&](const bj::value& env) {
          seen.push_back(env);
          return pred(env);
        },
        t);
  }
};

// `wire`: the spawn's wire member (Claude Code stream-json when absent).
inline std::unique_ptr<Agent> spawn_agent(Engine& e, std::string run_id, std::string agent_id,
                                          std::vector<std::string> argv, const std::filesystem::path& cwd,
                                          const Env& env, std::optional<bj::object> wire = std::nullopt,
                                          std::optional<std::string> resume = std::nullopt) {
  auto a = std::make_unique<Agent>();
  a->ws = e.client(run_id);
  a->id = std::move(agent_id);
  bj::object spawn{{"type", "spawn"},
                   {"cwd", cwd.string()},
                   {"wire", wire ? *wire : bj::object{{"kind", "claudeStreamJson"}}}};
  if (resume) spawn["resumeSessionId"] = *resume;
  bj::array args;
  for (auto& s : argv) args.push_back(bj::string(s));
  spawn["argv"] = std::move(args);
  bj::object envo;
  for (const auto& [k, v] : env) envo[k] = v;
  spawn["env"] = std::move(envo);
  EXPECT_TRUE(a->ws->send_text(envelope(text_of(spawn), a->id)));
  auto spawned = a->until([](const bj::value& env) {
    auto* m = msg_of(env);
    return m && (member_is(*m, "type", "spawned") || member_is(*m, "type", "error"));
  });
  if (!spawned || !member_is(*msg_of(*spawned), "type", "spawned"))
    throw std::runtime_error("spawn failed: " + (spawned ? text_of(*spawned) : std::string("no answer")));
  return a;
}

inline std::unique_ptr<Agent> subscriber(Engine& e, std::string run_id, const std::string& agent_id) {
  auto a = std::make_unique<Agent>();
  a->ws = e.client(run_id);
  a->id = agent_id;
  a->send(R"({"type":"subscribe"})");
  return a;
}

}  // namespace quorrin::test_support
