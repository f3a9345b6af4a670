// The hydrate of a Rere Doru agent through its live child: a "session/read"
// of the whole session, answered by the harness, then what the session's
// journal adds (dialog waits, commentary, failed turn ends, workflow child
// names) and, when the harness served no items, the transcript rebuilt
// from the journal. The answer is always one message: `hydrated` or the
// error "hydrateFailed" naming the step that failed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>

#include "engine/harness/muse/muse.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::muse {

// `before_given`: the request asked for an older window, which a wire
// session does not have. `limit` bounds the wait for the session and the
// wait for the answer together.
boost::asio::awaitable<protocol::ServerMsg> muse_hydrate(std::shared_ptr<MuseHarness> h, boost::asio::thread_pool& pool,
                                                         bool before_given,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quorrin::muse
