#include <gtest/gtest.h>

#include "plugin/harness/workflow_control.h"

namespace quorrin::harness {
namespace {

namespace el = engine_link;

el::ClientRef client(std::vector<std::string> features, std::vector<std::string> agents) {
  auto c = el::engine_client_new();
  c->features.set(std::move(features));
  c->known_agents.with([&](auto& s) {
    for (auto& a : agents) s.insert(a);
  });
  return c;
}

TEST(MuseWorkflowControl, AnsweringClientAndFeature) {
  auto link = client({"museMsp"}, {"own"});
  auto host = client({"museMsp", "museWorkflowControl"}, {"on-host"});
  auto retiring = client({"museWorkflowControl"}, {"leaving"});
  link->peer_clients.set({host});
  link->retiring_clients.set({retiring});
  struct Row {
    std::string_view agent;
    bool supported, served;
  } rows[] = {
      {"on-host", true, true},   // the per-host engine announced it, the link's did not
      {"leaving", true, true},   // a retiring engine still serves it
      {"own", false, true},      // the link's own engine
      {"nobody", false, false},  // falls back to the link
  };
  for (const auto& r : rows) {
    EngineLinkMuseWorkflowControl w(*link, r.agent);
    EXPECT_EQ(w.supported(), r.supported) << r.agent;
    EXPECT_EQ(w.served(r.agent), r.served) << r.agent;
  }
  // Names are compared whole.
  auto longer = client({"museWorkflowControlV2"}, {"a"});
  EXPECT_FALSE(EngineLinkMuseWorkflowControl(*longer, "a").supported());
  // A cancel for an agent whose engine is not connected fails at once, from
  // the client that answers for it.
  auto r = EngineLinkMuseWorkflowControl(*link, "on-host").cancel("on-host", "run-1");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(*r, "");
}

}  // namespace
}  // namespace quorrin::harness
