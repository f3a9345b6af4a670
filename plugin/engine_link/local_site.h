// This PC's engine as the last ensure cycle left it: the port the link
// connects to and the engine's token. One record per app, in the engines
// room's deploy state (`DeployState::site`), replaced whole under its lock;
// the store backend's link to this PC's engine, the peer links and the other
// slot's retire request read it. The token is a secret: it is never logged.
//
// This PC's token is the one the last ensure cycle read from (or wrote to)
// the engine directory in the distribution, kept in that record with the
// port the link connects to (`engine_local_site`,
// `plugin/engine_link/local_site.h`); the store backend, peer links and the
// other slot's retire request read it there. A test's own engine
// (`QUORRIN_TEST_ENGINE_ATTACH`) has its token read from
// `QUORRIN_TEST_ENGINE_TOKEN_FILE`; a file that its owner alone may not read
// and write (group or other bits, another owner, a symbolic link) is refused
// with "tillerdTokenInsecure". The token is never logged.
//
// On this PC's loopback port the token goes only to a socket of this user:
// before the upgrade request is written, the other end of that very
// connection is looked up in the kernel's socket diagnostics
// (`NETLINK_SOCK_DIAG`: that one socket by its address pair, and the
// listeners on the port, of both families), or in `/proc/net/tcp` and `tcp6`
// when the kernel cannot answer so (`port_owner`; printing the tables walks
// every bucket of the kernel's connection hash, about 8 ms each on an idle
// machine). Once accepted, the row of the engine's end names its owner (the
// accepting socket's uid); a connection still in the accept queue (or half
// open) is as safe as every listener on the port that could take it, all of
// which must be this user's. Another owner ends the connect with "port taken
// by another program" and nothing written; an end not found within the
// handshake time-out is refused too. A process of this user is trusted as the
// engine (it could read the token file anyway).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quorrin::engine_link {

struct LocalEngineSite {
  uint16_t port = 0;
  std::string token;
};

struct LocalSiteRecord {
  std::mutex mu;
  std::optional<LocalEngineSite> site;
};

void engine_local_site_set(LocalSiteRecord& r, LocalEngineSite site);
// The record's site, or none before the first cycle reached an engine.
std::optional<LocalEngineSite> engine_local_site(LocalSiteRecord& r);

}  // namespace quorrin::engine_link
