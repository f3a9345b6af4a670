// Forward control command lines, exit status texts, and the recovery gate.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/log_capture.h"
#include "kit/spawn_gate.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/master.h"

namespace quorrin::transport {
namespace {

using namespace std::chrono_literals;

TEST(transport_forward, PortBlockStopsAtTheLastPort) {
  HostTransport t = Ssh{"box", "/h/.quorrin/ssh/box.sock"};
  auto c = transport_ssh_port_forward_command(t, std::nullopt, "forward", 65500);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->program, "ssh");
  ASSERT_EQ(c->args.size(), 2u + 2 * 36 + 3);
  EXPECT_EQ(std::vector<std::string>(c->args.begin(), c->args.begin() + 4),
            (std::vector<std::string>{"-O", "forward", "-L", "127.0.0.1:65500:localhost:65500"}));
  EXPECT_EQ(c->args[2 + 2 * 35 + 1], "127.0.0.1:65535:localhost:65535");
  EXPECT_EQ(std::vector<std::string>(c->args.end() - 3, c->args.end()),
            (std::vector<std::string>{"-o", "ControlPath=/h/.quorrin/ssh/box.sock", "box"}));
  auto full = transport_ssh_port_forward_command(t, "Quorrin", "cancel", 5000);
  EXPECT_EQ(full->program, "wsl.exe");
  EXPECT_EQ(std::count(full->args.begin(), full->args.end(), "-L"), 100);
}

TEST(transport_forward, SocketSpecIsOneUnquotedWord) {
  HostTransport t = Ssh{"box", "/c p/box.sock"};
  auto c = transport_ssh_forward_control_command(t, "Quorrin", "forward", "/l/a b.sock", "/r/tillerd.sock");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->args, (std::vector<std::string>{"-d", "Quorrin", "--cd", "~", "-e", "ssh", "-O", "forward", "-L",
                                               "/l/a b.sock:/r/tillerd.sock", "-o", "ControlPath=\"/c p/box.sock\"",
                                               "box"}));
  EXPECT_FALSE(transport_ssh_forward_control_command(Wsl{"Quorrin"}, "Quorrin", "forward", "a", "b").has_value());
}

TEST(transport_forward, OnlySshHostsHaveForwards) {
  uint64_t before = kit::spawn_gate().admitted();
  for (HostTransport t : {HostTransport{Local{}}, HostTransport{Wsl{"Quorrin"}}}) {
    EXPECT_TRUE(transport_ssh_port_forward(t, "forward", 5000).has_value());
    EXPECT_TRUE(transport_ssh_socket_forward(t, "cancel", "/a", "/b").has_value());
    EXPECT_TRUE(host_wsl_forward_close(t, "h", "/a", "/b").has_value());
  }
  EXPECT_EQ(kit::spawn_gate().admitted(), before);
  EXPECT_EQ(host_wsl_socket_forward(Local{}, "Quorrin", "forward", "/a", "/b").error(),
            "socket forward needs an ssh transport");
}

TEST(transport_forward, ExitStatusTexts) {
  EXPECT_EQ(exit_status_text(255), "exit code: 255");
  EXPECT_EQ(exit_status_text(0x80000001u), "exit code: 0x80000001");
  EXPECT_EQ((ForwardError{"a", "b"}.text()), "a: b");
  EXPECT_EQ((ForwardError{"a", {}}.text()), "a");
}

TEST(transport_master, SlotPorts) {
  EXPECT_EQ(agent_slot_port(0), 5000);
  EXPECT_EQ(agent_slot_port(604), 65400);
  EXPECT_EQ(agent_slot_port(700), 65535);
  EXPECT_EQ(agent_slot_port(0xffffffffu), 65535);
}

}  // namespace
}  // namespace quorrin::transport
