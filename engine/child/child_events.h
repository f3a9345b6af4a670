// What the child layer tells the rest of the engine about one child: its
// stdout records, the lines that were not records, its stderr lines, the
// errors it reports and its exit. The agent hub subscribes through an
// EventSender and turns these into server messages for the connections.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/protocol/payload.h"

namespace quorrin::child {

// A JSON object from the child's stdout, members in arrival order, with its
// own text while unchanged; shared so that one record fans out to many
// subscribers without a copy.
struct StdoutRecord {
  protocol::Payload payload;
};

// A stdout line that was not a JSON object: its byte length as read.
struct UnparsedLine {
  uint64_t len = 0;
};

// One stderr line passed on to the app (children without a stderr label).
struct StderrLine {
  std::string text;
  bool truncated = false;
};

// An error about the child for its subscribers ("oversizeRecord", ...).
struct ChildErrorEvent {
  std::string code;
  std::string message;
};

// The child has exited: exit code or signal (or neither, when unknown) and
// whether the engine itself stopped it.
struct ChildExit {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  bool expected = false;
};

// The child's last event, after its exit and whatever its adapter still
// had to tell: its subscribers are told nothing more.
struct ChildEventsEnd {};

using ChildEvent = std::variant<StdoutRecord, UnparsedLine, StderrLine, ChildErrorEvent, ChildExit, ChildEventsEnd>;

// The child's event sender. A send never waits: the receiver must take the
// event at once (and drop it when it cannot keep it). The child's tasks send
// from their own strands, so the receiver is called from several threads.
// Without a receiver events are dropped.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::function<void(ChildEvent)> sink)
      : sink_(std::make_shared<const std::function<void(ChildEvent)>>(std::move(sink))) {}

  void send(ChildEvent ev) const {
    if (sink_ && *sink_) (*sink_)(std::move(ev));
  }

 private:
  std::shared_ptr<const std::function<void(ChildEvent)>> sink_;
};

}  // namespace quorrin::child
