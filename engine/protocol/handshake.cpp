/*
 * Gathers the facts an engine announces in its welcome, makes the id of the running binary, and
 * cuts a client's hello down to a bounded record. The build id is made at most once per process
 * and lives in a shared slot: whoever first sets the started flag makes it, and the others wait or
 * return. The welcome takes its build id from the facts passed in, so building one never waits for
 * the hash.
 */
#include "engine/protocol/handshake.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/build/build_info.h"
#include "base/crypto/crypto.h"

namespace quorrin::protocol {

// Clients get the fixed names first, then "history" and "engineStore" only when their flag is set.
std::vector<std::string> welcome_features(bool history_enabled, bool store_enabled) {
  std::vector<std::string> f = {"retireNow",   "releaseIfIdle", "releaseConfirmsExit", "childrenByPath",
                                "setEffort",   "mcp",           "museMsp",             "museWorkflowControl",
                                "codexAppServer", "codexConfig", "autoResume",         "browserRelay"};
  if (history_enabled) f.emplace_back("history");
  if (store_enabled) f.emplace_back("engineStore");
  return f;
}

namespace {

// Gives 0 when the text is not a plain decimal number that fits 64 bits. White space is trimmed
// first because from_chars does not skip it.
uint64_t build_number() {
  std::string_view t = kBuildNumberText;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  uint64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // The second test refuses trailing text: "12a" parses as 12 but stops before the a, so the
  // result is 0.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return 0;
  return n;
}

}  // namespace

server::Welcome welcome_build(const WelcomeFacts& facts) {
  server::Welcome w;
  w.protocol_version = kProtocolVersion;
  w.daemon_version = std::string(kDaemonVersion);
  w.build_id = facts.build_id;
  w.commit = std::string(build_info::commit());
  w.features = welcome_features(facts.history_enabled, facts.store_enabled);
  w.build_number = build_number();
  if (facts.identity) {
    w.engine_id = facts.identity->engine_id;
    w.generation = facts.identity->generation;
  }
  return w;
}

std::optional<std::string> file_build_id(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uint64_t h = 0xcbf29ce484222325ull;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read broken off by a signal is tried again. Any other error gives no id at all, never the
    // hash of half a file.
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Passing h back in carries the hash across blocks, so the block size does not affect the id.
    h = crypto::fnv1a64(std::string_view(buf.data(), static_cast<size_t>(n)), h);
  }
  ::close(fd);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest four bits first, which keeps leading zeros: 0x1f becomes fourteen
  // zeros and "1f".
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = hex[h & 15];
  return out;
}

namespace {

// Never destroyed: the thread that makes the id may still be at work when
// the process exits.
struct BuildIdSlot {
  // Guards started and the writing of id. The hash is made without holding it.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> done{false};
  std::optional<std::string> id;  // written once, before done
};

BuildIdSlot& build_id_slot() {
  static BuildIdSlot* slot = new BuildIdSlot;
  return *slot;
}

void build_id_make(BuildIdSlot& s) {
  auto id = file_build_id("/proc/self/exe");
  std::lock_guard l(s.mu);
  s.id = std::move(id);
  // Stored after id, with release order, so a thread that sees done also sees the id. Holding the
  // lock keeps a waiter from missing the wake-up between its check and its sleep.
  s.done.store(true, std::memory_order_release);
  s.cv.notify_all();
}

}  // namespace

void engine_build_id_prefetch() {
  BuildIdSlot& s = build_id_slot();
  {
    // Released before the id is made, as build_id_make takes the same mutex.
    std::lock_guard l(s.mu);
    if (s.started) return;
    s.started = true;
  }
  try {
    std::thread([&s] { build_id_make(s); }).detach();
  } catch (const std::system_error&) {
    build_id_make(s);  // no thread to be had: made here, as without a prefetch
  }
}

bool engine_build_id_ready() { return build_id_slot().done.load(std::memory_order_acquire); }

const std::optional<std::string>& engine_build_id() {
  BuildIdSlot& s = build_id_slot();
  // Once done is set the id no longer changes, so it can be returned by reference without the
  // lock.
  if (s.done.load(std::memory_order_acquire)) return s.id;
  std::unique_lock l(s.mu);
  if (!s.started) {
    s.started = true;
    l.unlock();
    build_id_make(s);
    return s.id;
  }
  s.cv.wait(l, [&s] { return s.done.load(std::memory_order_acquire); });
  return s.id;
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    // Takes one lead byte, then the loop below takes its continuation bytes, so a character is
    // never split.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

ClientRecord record_client(const client::Hello& hello) {
  ClientRecord r;
  r.run_id = hello.client_run_id;
  if (hello.client_label) r.label = std::string(first_chars(*hello.client_label, 120));
  for (size_t i = 0; i < hello.capabilities.size() && i < 32; ++i) {
    r.capabilities.emplace_back(first_chars(hello.capabilities[i], 40));
    // Compares the shortened name, and only among the first 32, so a later "browserRelay" has no
    // effect.
    if (r.capabilities.back() == "browserRelay") r.browser_relay = true;
  }
  return r;
}

bool request_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 128 && !id.starts_with(kEngineRequestIdPrefix);
}

}  // namespace quorrin::protocol
