// The I/O loop of one connection: the only consumer of its inbound queue.
// Decodes each text message, judges the engine's welcome (protocol and
// build), hands every other message to the dispatcher, and runs the
// connection's supervision once per tick on the same thread.
//
// Three threads per connection: the reader ("tillerd-io-read") receives (64
// KiB receives, paused while 1 MiB waits) and, when the pump is idle and the
// decoded input has room, decodes what it received itself; otherwise it moves
// the bytes into the shared state for the pump ("tillerd-io"), the frame
// decoder and the writer of the outgoing queue; the caller's thread runs the
// I/O loop. When the reader has decoded a few messages (at most eight) and
// the I/O loop is waiting, it handles them itself (`dispatch_here`, under
// `dispatch_mu`, which whoever handles inbound messages holds, so they go one
// at a time and in order) instead of waking the loop: a reply reaches its
// waiter with one wake-up, the socket's; a burst, or a loop still busy, stays
// the loop's, so reading goes on while it is handled. A sender that finds the
// pump idle (nothing queued) and the socket free writes its frames itself;
// one lock (`write_mu`) makes one socket writer at a time and orders decodes
// after a sender's completion, so a ping's barrier is recorded before its
// pong is read. Other senders block on a reply slot until the pump has
// written or refused their entry; the queue is bounded at 1024 frames and 66
// MiB (an entry offered to an empty queue is always taken), decoded input at
// 4096 messages and 16 MiB.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/conn_io.h"
#include "plugin/engine_link/services.h"
#include "plugin/engine_link/status.h"

namespace quorrin::engine_link {

inline constexpr uint32_t kAppProtocol = 2;

// The supervision's periods (production values; tests set them short) and
// this PC's two default engine ports, each the other's other slot.
struct SupervisionTimings {
  std::chrono::seconds settle_idle{300};
  std::chrono::milliseconds retire_period{30000};
  std::chrono::milliseconds retire_ready_deadline{1500};
  std::chrono::milliseconds ready_period{5000};
  std::chrono::milliseconds ready_deadline{500};
  std::chrono::milliseconds other_slot_period{30000};
  std::chrono::milliseconds inventory_period{600000};
  uint16_t slot_ports[2] = {3044, 3045};
};

struct SupervisionContext {
  LinkServices& services;
  ClientRef client;
  EngineEndpoint endpoint;
  std::shared_ptr<EngineConnection> connection;
  bool had_host_children = false;
  std::chrono::steady_clock::time_point ready_checked, retire_checked, other_slot_checked;
  bool other_slot_idle = false;
  SupervisionTimings timings{};
};

struct IoTimings {
  std::chrono::milliseconds tick{1000};
  SupervisionTimings supervision{};
};

ConnEnd engine_link_io_loop(LinkServices& svc, const ClientRef& c, EngineConnIo& io, SupervisionContext& ctx,
                            IoTimings t = {});

// Runs the loop on the calling thread until the connection ends and logs
// how it ended.
ConnEnd engine_link_io_run(LinkServices& svc, const ClientRef& c, const std::shared_ptr<EngineConnection>& conn,
                           IoTimings t = {});

// After a connection ended: reports the uploads the engine never confirmed.
void engine_link_uploads_lost(LinkServices& svc, EngineClient& c);
// Subscribes every agent again on a new connection; after a connection
// that ended, each one the page follows hears "lagged" first, so its pane
// resyncs from the engine.
void engine_link_resubscribe(LinkServices& svc, EngineClient& c);

std::optional<protocol::ServerMsg> server_msg_fill_upload_id(const protocol::ServerMsg& m, std::string upload_id);

}  // namespace quorrin::engine_link
