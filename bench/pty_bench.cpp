// A raw pty session's output as the page receives it, against the floor of
// a bare read loop on an openpty master, in the same run: `cat` of the same
// file of mixed UTF-8 and escapes on each. The session's path is the app's
// whole one: the reader (cursor filter, UTF-8 decoding with a carry, the
// replay), the plugin's "pty:data:" emit, the shell's event socket, and a
// page-like client reading it over loopback. Then the client stops reading
// for 5 s while a second `cat` floods, and the process's peak resident
// memory over those seconds is read (the shell bounds what it queues for a
// page that does not read, so the peak must stay small).
// Goal: the session at least 0.5 x the bare loop's MB/s.
//
// Usage: pty_bench [MiB, default 256] (or QUORRIN_PTY_BENCH_MIB)
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "platform/pty.h"
#include "platform/shell/app.h"
#include "plugin/kernel/events.h"
#include "plugin/pty/session.h"
#include "tests/support/ws_client.h"

using namespace quorrin;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;
namespace shell = quorrin::platform::shell;
namespace ts = quorrin::test_support;

namespace {

double bare(const std::string& file, size_t& total) {
  auto pair = platform::PtyPair::open({50, 200, 0, 0});
  auto t0 = Clock::now();
  auto child = pair->spawn({"sh", {"-c", "stty raw -echo; exec cat '" + file + "'"}});
  pair->close_slave();
  std::vector<char> buf(65536);
  total = 0;
  for (;;) {
    ssize_t n = ::read(pair->master_fd(), buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  (void)(*child)->wait();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(total) / s / 1e6;
}

class NoAssets final : public shell::AssetSource {
 public:
  std::optional<std::string_view> compressed(std::string_view) const override { return std::nullopt; }
  std::span<const std::string_view> global_script_hashes() const override { return {}; }
  std::span<const std::string_view> page_script_hashes(std::string_view) const override { return {}; }
};

// As the app hands the plugin's events to the shell.
class ShellEvents final : public vuvudazid::AppEvents {
 public:
  explicit ShellEvents(shell::App& app) : app_(app) {}
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    // A terminal's reader may wait for a slow page: its program then waits
    // on its full terminal, and nothing is lost.
    if (event.starts_with("pty:data:"))
      return app_.emit_serialized_paced(event, payload, 128, std::chrono::milliseconds(2000));
    return app_.emit_serialized(event, payload);
  }

 private:
  shell::App& app_;
};

uint64_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

struct Page {
  NoAssets assets;
  std::unique_ptr<shell::App> app;
  std::thread loop;
  std::shared_ptr<ShellEvents> events;
  std::unique_ptr<ts::WsClient> ws;
  bool start() {
    shell::AppConfig c;
    c.product_name = "bench";
    c.identifier = "bench";
    c.csp = "default-src 'self'";
    c.windows.push_back(shell::WindowConfig{"main", "index.html", "t", 800, 600, true, false, true});
    c.assets = &assets;
    c.open_browser = false;
    app = std::make_unique<shell::App>(std::move(c));
    if (!app->start()) return false;
    loop = std::thread([this] { (void)app->run(); });
    events = std::make_shared<ShellEvents>(*app);
    auto url = app->window_url("main");
    auto key = url.substr(url.find("#key=") + 5);
    auto host = app->origin().substr(7);
    uint16_t port = static_cast<uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
    ts::WsClient::Options o;
    o.path = "/events";
    o.headers = {{"Host", host}, {"Origin", app->origin()}, {"Sec-WebSocket-Protocol", "quorrin-key." + key}};
    auto w = ts::WsClient::connect(ts::Endpoint::tcp(port), o);
    if (!w) return false;
    ws = std::move(*w);
    // Registered once an event reaches it.
    for (int i = 0; i < 100; ++i) {
      (void)app->emit("bench:hello", bj::value(nullptr));
      if (auto f = ws->read_frame(std::chrono::milliseconds(50)); f && f->find("bench:hello") != std::string::npos) break;
    }
    while (ws->read_frame(std::chrono::milliseconds(100))) {
    }
    return true;
  }
  ~Page() {
    ws.reset();
    if (app) app->exit(0);
    if (loop.joinable()) loop.join();
  }
};

// The UTF-8 length of the frame's "chunk" string, read off its JSON text
// without building a document (the page's side must not be what is timed).
size_t chunk_bytes(std::string_view f) {
  constexpr std::string_view key = "\"chunk\":\"";
  size_t i = f.find(key);
  if (i == std::string_view::npos) return 0;
  size_t n = 0;
  for (i += key.size(); i < f.size() && f[i] != '"'; ++i) {
    if (f[i] != '\\') {
      ++n;
      continue;
    }
    if (++i >= f.size()) break;
    if (f[i] != 'u') {
      ++n;
      continue;
    }
    unsigned cp = static_cast<unsigned>(std::strtoul(std::string(f.substr(i + 1, 4)).c_str(), nullptr, 16));
    i += 4;
    if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair: one 4-byte character
      n += 4;
      i += 6;
    } else {
      n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    }
  }
  return n;
}

pty::PtyEmitter page_emitter(Page& page) {
  pty::PtyEmitter e;
  auto ev = page.events;
  e.data = [ev](std::string_view name, std::string_view chunk) { return agents::emit_pty_data(*ev, name, chunk); };
  e.exit = [ev](std::string_view name, std::optional<int32_t> code) { return agents::emit_pty_exit(*ev, name, code); };
  return e;
}

// The session's chunks as the page decodes them, until `want` bytes or the exit.
double session(Page& page, const std::string& file, size_t want, size_t& got) {
  auto t0 = Clock::now();
  auto s = pty::pty_spawn_raw_session("bench", {"sh", {"-c", "stty raw -echo; exec cat '" + file + "'"}}, 50, 200,
                                      page_emitter(page));
  if (!s) return 0;
  pty::pty_replay_subscribe(**s, page_emitter(page));
  got = 0;
  auto last = Clock::now();
  // A page the shell dropped hears nothing more: 3 s of silence ends the run.
  while (got < want && Clock::now() - last < std::chrono::seconds(3)) {
    auto f = page.ws->read_frame(std::chrono::milliseconds(500));
    if (!f) continue;
    last = Clock::now();
    if (f->find("\"pty:data:bench\"") == std::string::npos) {
      if (f->find("\"pty:exit:bench\"") != std::string::npos && got >= want) break;
      continue;
    }
    got += chunk_bytes(*f);
  }
  double secs = std::chrono::duration<double>(last - t0).count();
  return static_cast<double>(got) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  if (const char* e = std::getenv("QUORRIN_PTY_BENCH_MIB")) mib = std::strtoul(e, nullptr, 10);
  if (argc > 1) mib = std::strtoul(argv[1], nullptr, 10);
  test_support::TempDir dir{"quorrin-pty-bench"};
  auto file = (dir.path() / "mixed.txt").string();
  {
    std::ofstream f(file, std::ios::binary);
    std::string line = "plain ascii text \x1b[31mred\x1b[0m caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x1b]0;t\x07 z\r\n";
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    for (size_t i = 0; i < mib; ++i) f << block;
  }
  size_t bare_bytes = 0;
  double b = bare(file, bare_bytes);
  Page page;
  if (!page.start()) {
    std::fprintf(stderr, "pty_bench: the shell's event socket did not come up\n");
    return 1;
  }
  size_t got = 0;
  double s = session(page, file, bare_bytes, got);

  // The stall: a fresh flood while the page reads nothing for 5 s.
  uint64_t before = rss_kib(), peak = before;
  auto flood = pty::pty_spawn_raw_session("stall", {"sh", {"-c", "stty raw -echo; exec cat '" + file + "'"}}, 50, 200,
                                          page_emitter(page));
  if (flood) pty::pty_replay_subscribe(**flood, page_emitter(page));
  for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
    peak = std::max(peak, rss_kib());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (flood) pty::pty_session_close(**flood);
  // Dropped or not: what the shell had queued drains, then a probe tells.
  while (page.ws->read_frame(std::chrono::milliseconds(300))) {
  }
  (void)page.app->emit("bench:probe", bj::value(nullptr));
  bool dropped = true;
  for (int i = 0; i < 10 && dropped; ++i)
    if (auto f = page.ws->read_frame(std::chrono::milliseconds(100)); f && f->find("bench:probe") != std::string::npos)
      dropped = false;

  std::printf("pty_bench: cat of %zu MiB of mixed UTF-8 and escapes on a pty\n", mib);
  std::printf("  bare read loop on an openpty master            %8.1f MB/s\n", b);
  std::printf("  raw session to a page on the event socket      %8.1f MB/s  (%zu of %zu bytes%s)\n", s, got, bare_bytes,
              got < bare_bytes ? ": the shell dropped the page before the end" : "");
  std::printf("  ratio %.2f (goal >= 0.50: %s)\n", s / b,
              got < bare_bytes ? "no verdict, the page lost bytes" : s / b >= 0.5 ? "met" : "missed");
  std::printf("  page stalled 5 s during a flood: RSS %llu KiB before, peak %llu KiB (+%llu KiB); the page was %s\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak),
              static_cast<unsigned long long>(peak - before), dropped ? "dropped by the shell" : "still served");
  return got == bare_bytes ? 0 : 2;
}
