/*
 * Renders a JSON entry for the relay's current listener, writes it to a new file and hands back
 * the path with a fresh random token. A port gives a URL entry, a socket gives a command that runs
 * the engine's own binary as a bridge, and with neither the disk is left untouched. The folder is
 * kept in the relay, so later calls reuse it.
 */
#include "engine/mcp/child_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>

#include "base/crypto/crypto.h"
#include "base/json/write.h"
#include "base/text/utf8.h"

namespace quorrin::mcp {

namespace bj = boost::json;

namespace {

// A UUID's 36 characters less its four dashes leave 32 hex digits.
std::string hex32() {
  std::string s = crypto::uuid_v4();
  std::erase(s, '-');
  return s;
}

// Gives {"mcpServers":{"quorrin-browser":{…}}}, the shape shared by both kinds of entry.
std::string entry_text(bj::object server) {
  bj::object servers;
  servers["quorrin-browser"] = std::move(server);
  bj::object doc;
  doc["mcpServers"] = std::move(servers);
  return json::to_text(bj::value(std::move(doc)));
}

// Different ids can share a stem, as "a.b" and "a_b" both give "a_b"; the random part added to the
// file name keeps their files apart.
std::string file_stem(const std::string& agent_id) {
  // One "_" per character that is not [A-Za-z0-9-], multi-byte ones included.
  std::string out;
  for (size_t i = 0; i < agent_id.size();) {
    // The lead byte tells how many bytes the character takes: 0xC3 starts two, so "é" becomes a
    // single "_".
    auto c = static_cast<unsigned char>(agent_id[i]);
    size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += plain ? static_cast<char>(c) : '_';
    // The minimum keeps the index in range when the last character is cut short.
    i += std::min(len, agent_id.size() - i);
  }
  return out;
}

// Call this right after the failure, before another call can change errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

}  // namespace

std::string browser_mcp_http_entry(uint16_t port, const std::string& agent_id) {
  bj::object s;
  s["type"] = "http";
  s["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp/" + agent_id;
  bj::object h;
  // The name in the braces must match kBrowserMcpTokenVar, under which the child receives the
  // token.
  h["Authorization"] = "Bearer ${QUORRIN_BROWSER_MCP_TOKEN}";
  s["headers"] = std::move(h);
  return entry_text(std::move(s));
}

std::string browser_mcp_bridge_entry(const std::string& exe, const std::string& socket, const std::string& agent_id) {
  bj::object s;
  s["command"] = exe;
  // No --token-env is passed, so the bridge reads its default variable, the one set in env below.
  bj::array args{"mcp-bridge", "--socket", bj::string_view(socket), "--path", bj::string_view("/mcp/" + agent_id)};
  s["args"] = std::move(args);
  bj::object env;
  env["QUORRIN_BROWSER_MCP_TOKEN"] = "${QUORRIN_BROWSER_MCP_TOKEN}";
  s["env"] = std::move(env);
  return entry_text(std::move(s));
}

std::optional<std::map<std::string, std::string>> browser_mcp_token_env(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  return std::map<std::string, std::string>{{std::string(kBrowserMcpTokenVar), *token}};
}

std::variant<BrowserMcpChildConfig, NoListener, std::error_code> browser_mcp_child_config(BrowserRelay& relay,
                                                                                          const std::string& agent_id) {
  std::string entry;
  McpListener l = relay.listener();
  if (auto* p = std::get_if<ListenerPort>(&l)) {
    entry = browser_mcp_http_entry(p->port, agent_id);
  } else if (auto* s = std::get_if<ListenerSocket>(&l)) {
    std::string exe;
    if (auto known = relay.exe_path()) {
      exe = known->string();
    } else {
      std::error_code ec;
      stdfs::path link = stdfs::read_symlink("/proc/self/exe", ec);
      if (ec) return ec;
      exe = link.string();
      // Linux adds this suffix to the link's target once the running binary has been removed or
      // replaced, so "/opt/x (deleted)" becomes "/opt/x".
      constexpr std::string_view deleted = " (deleted)";
      if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    }
    entry = browser_mcp_bridge_entry(text::utf8_lossy(exe), text::utf8_lossy(s->path.string()), agent_id);
  } else {
    return NoListener{};
  }
  std::string token = hex32();
  stdfs::path dir;
  if (auto d = relay.config_dir()) {
    dir = *d;
  } else {
    // An empty TMPDIR counts as unset.
    const char* tmp = std::getenv("TMPDIR");
    dir = stdfs::path(tmp && *tmp ? tmp : "/tmp") / ("browser-mcp-" + hex32());
    relay.set_config_dir(dir);
  }
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return ec;
  // create_directories leaves the mode to the umask and accepts an existing folder, so the mode is
  // set on every call.
  if (::chmod(dir.c_str(), 0700) != 0) return errno_code();
  stdfs::path file = dir / (file_stem(agent_id) + "-" + hex32() + ".json");
  // O_EXCL makes an existing name an error instead of overwriting that file.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_code();
  size_t off = 0;
  while (off < entry.size()) {
    ssize_t n = ::write(fd, entry.data() + off, entry.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and would loop forever, so it becomes an I/O error. The
    // code is taken before close can change errno.
    if (n <= 0) {
      std::error_code wec = n < 0 ? errno_code() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return wec;
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return errno_code();
  return BrowserMcpChildConfig{std::move(token), std::move(file)};
}

}  // namespace quorrin::mcp
