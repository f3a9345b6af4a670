// The JSON-RPC framing shared by the engine's JSON-RPC harness children
// (Codex app-server, Rere Doru's "muse"): one compact JSON text per line,
// requests with ids of the form "vuvudazid-<n>" taken from a per-child
// counter, a per-child table of the requests that await their answer, and
// the two readers the inbound sides use on answers (the id as text, the
// numeric error code).
//
// The muse wire carries "jsonrpc":"2.0" in every line; the Codex wire does
// not, so its adapter builds its own request lines and uses the id, the
// readers and the notification object from here.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorrin::jsonrpc {

// {"jsonrpc":"2.0","id":id,"method":method,"params":params}, compact, no
// line terminator (the stdin writer ends each line).
std::string jsonrpc_encode_request(std::string_view id, std::string_view method, const boost::json::value& params);

// The same line with or without the "jsonrpc" member (the Codex wire has
// none): {["jsonrpc":"2.0",]"id":id,"method":method,"params":params}.
std::string jsonrpc_encode_call(bool versioned, std::string_view id, std::string_view method,
                                const boost::json::value& params);

// {"jsonrpc":"2.0","method":method,"params":params} as a value: the payload
// of an event the engine makes for its own subscribers.
boost::json::object jsonrpc_notification_object(std::string_view method, boost::json::value params);

// {"jsonrpc":"2.0","method":"initialized"}: no params, no id.
std::string muse_initialized_line();

// A number gives its decimal text as JSON prints it, a string itself;
// anything else nothing.
std::optional<std::string> jsonrpc_id_to_string(const boost::json::value& id);

// error.code of an answer when it is an integer that fits int64; nothing
// otherwise (no error, not an object, a float, a string, a u64 above the
// signed range).
std::optional<int64_t> jsonrpc_error_code(const boost::json::value& message);

// ---- request ids

inline constexpr std::string_view kRequestIdPrefix = "vuvudazid-";

// "vuvudazid-" and n in decimal.
std::string request_id_text(uint64_t n);

// The per-child request counter. Copies share one count (the child record
// owns it; the senders hold copies); every take is one atomic fetch-and-add,
// so ids are unique per child and increase in the order they are taken.
class RequestCounter {
 public:
  explicit RequestCounter(uint64_t first = 0) : n_(std::make_shared<std::atomic<uint64_t>>(first)) {}
  // Over a count the child record already shares (its request counter).
  explicit RequestCounter(std::shared_ptr<std::atomic<uint64_t>> shared) : n_(std::move(shared)) {}
  uint64_t take() { return n_->fetch_add(1, std::memory_order_relaxed); }
  std::string next_id() { return request_id_text(take()); }
  // The value the next take gives (for tests and status).
  uint64_t peek() const { return n_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> n_;
};

// ---- requests awaiting their answer

// The table from request id to what the request was. Not synchronised: it
// is a member of the child's state and lives under that state's lock.
template <class Entry>
class PendingRequests {
 public:
  void insert(std::string id, Entry e) { map_.insert_or_assign(std::move(id), std::move(e)); }
  // Removes and gives the entry of `id` (the answer has come).
  std::optional<Entry> take(const std::string& id) {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    Entry e = std::move(it->second);
    map_.erase(it);
    return e;
  }
  bool erase(const std::string& id) { return map_.erase(id) > 0; }
  bool contains(const std::string& id) const { return map_.count(id) > 0; }
  const Entry* find(const std::string& id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }
  const std::map<std::string, Entry>& entries() const { return map_; }

 private:
  std::map<std::string, Entry> map_;
};

// Sending one tracked request, the same steps on every JSON-RPC wire (the
// caller holds the lock that guards `pending`): take the id, encode the line
// with `encode(id)`, insert the entry, hand the line to `enqueue`; when the
// hand-over is refused the entry is removed again and the refusal returned.
// `enqueue(std::string line)` returns std::expected<void, E>.
template <class Entry, class Encode, class Enqueue>
auto send_tracked(PendingRequests<Entry>& pending, RequestCounter& counter, Entry entry, Encode&& encode,
                  Enqueue&& enqueue)
    -> std::expected<std::string, typename decltype(enqueue(std::string{}))::error_type> {
  std::string id = counter.next_id();
  std::string line = encode(std::string_view(id));
  pending.insert(id, std::move(entry));
  auto sent = enqueue(std::move(line));
  if (!sent) {
    pending.erase(id);
    return std::unexpected(std::move(sent.error()));
  }
  return id;
}

}  // namespace quorrin::jsonrpc
