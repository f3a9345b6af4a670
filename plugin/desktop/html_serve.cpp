#include "plugin/desktop/html_serve.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/crypto/crypto.h"
#include "base/net/http.h"
#include "base/text/ascii.h"
#include "base/text/space.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/command_run/shell.h"
#include "plugin/loopback/http_listener.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::desktop {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kHtmlServeTypes{{
    {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
    {"map", "application/json"},          {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},  {"csv", "text/csv; charset=utf-8"},
    {"svg", "image/svg+xml"},             {"png", "image/png"},
    {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},                 {"webp", "image/webp"},
    {"avif", "image/avif"},               {"ico", "image/x-icon"},
    {"woff", "font/woff"},                {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},                  {"otf", "font/otf"},
    {"wasm", "application/wasm"},         {"pdf", "application/pdf"},
}};

std::string html_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

enum class ServeFailure : uint8_t { fileNotFound, denied, fileTooLarge, hostUnreachable, fileUnreadable };
std::string_view serve_failure_word(ServeFailure f) {
  switch (f) {
    case ServeFailure::fileNotFound: return "fileNotFound";
    case ServeFailure::denied: return "denied";
    case ServeFailure::fileTooLarge: return "fileTooLarge";
    case ServeFailure::hostUnreachable: return "hostUnreachable";
    case ServeFailure::fileUnreadable: return "fileUnreadable";
  }
  return "fileUnreadable";
}

// Where an agent's files are read: its folder as its host sees it, and the
// way to that host.
struct ServeRoot {
  transport::HostTransport transport;
  std::string folder;
  bool remote = false;
};

std::expected<ServeRoot, std::string> serve_root_resolve(AppState& st, std::string_view project_id,
                                                         std::string_view agent_id) {
  auto spec = command_run::chat_shell_command_build(st, project_id, agent_id);
  if (!spec) return std::unexpected(spec.error());
  // Remote means an SSH host; this PC's distribution is this PC.
  return ServeRoot{spec->transport, spec->cwd, std::holds_alternative<transport::Ssh>(spec->transport)};
}

std::expected<std::string, ServeFailure> serve_script_run(const ServeRoot& root, std::string_view rel,
                                                          std::string_view mode) {
  if (!text::utf8_valid(root.folder)) return std::unexpected(ServeFailure::fileNotFound);
  std::vector<std::string> words{"bash", "-c", std::string(html_serve_script()), "vuvudazid-serve-html", root.folder,
                                 std::string(rel), std::string(mode), std::to_string(kHtmlServeCap)};
  platform::Command cmd;
  if (auto c = transport::transport_ssh_command(root.transport, words)) {
    cmd = *c;
  } else if (std::holds_alternative<transport::Local>(root.transport)) {
    cmd = transport::spawn_gate_check("bash");
    cmd.args.assign(words.begin() + 1, words.end());
  } else {
    return std::unexpected(ServeFailure::fileUnreadable);
  }
  auto opts = transport::remote_run_options(std::chrono::seconds(30));
  opts.stdout_cap = kHtmlServeCap + 1;
  auto run = transport::transport_run_bounded(cmd, std::nullopt, opts, "remote exec");
  if (!run) return std::unexpected(ServeFailure::hostUnreachable);
  switch (run->exit_code) {
    case 0:
      if (run->out.bytes.size() > kHtmlServeCap || run->out.truncated) return std::unexpected(ServeFailure::fileTooLarge);
      return std::move(run->out.bytes);
    case 3: return std::unexpected(ServeFailure::fileNotFound);
    case 4: return std::unexpected(ServeFailure::fileTooLarge);
    case 5: return std::unexpected(ServeFailure::denied);
    case 255: return std::unexpected(ServeFailure::hostUnreachable);
    default: return std::unexpected(ServeFailure::fileUnreadable);
  }
}

// A path segment as a URL carries it: what is not plainly safe in one, and
// "%" itself, so the server's decoding gives the name back.
std::string html_segment_encode(std::string_view seg) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : seg) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One answer, through base's writer; an answer to HEAD keeps the length of
// the body it leaves out.
std::string html_response(unsigned status, std::string_view type, std::string_view body, bool head) {
  std::string r = net::http_answer_text(net::HttpAnswer(status, std::string(body), std::string(type), false,
                                                        {{"Cache-Control", "no-store"},
                                                         {"Referrer-Policy", "no-referrer"},
                                                         {"X-Content-Type-Options", "nosniff"},
                                                         {"Connection", "close"}}));
  if (head) r.resize(r.size() - body.size());
  return r;
}

// A request that could not be read: 408 when its time ran out, else 400.
std::string read_failure_answer(unsigned status) {
  if (status == 408) return html_response(408, "text/plain", "Request timeout", false);
  return html_response(400, "text/plain", "Bad request", false);
}

// A refusal of a request's head: its line, and the answer, which carries
// its type.
loopback::HttpResponse head_refusal(unsigned status) {
  kit::info("html_serve.request").kv("outcome", "refused").kv("status", status);
  return loopback::HttpResponse{static_cast<uint16_t>(status), {{"Content-Type", "text/plain"}}, "Not available"};
}

// An answer in this server's form: a refusal of the head as it is; the
// reader's own (400, 408, and its 413 for a body announced past its cap,
// which is a request this server cannot read) in this server's words.
std::string answer_text(const loopback::HttpResponse& r) {
  if (r.headers.empty()) return read_failure_answer(r.status);
  return html_response(r.status, r.headers.front().second, r.body, false);
}

// What a judged head asks for.
struct Admitted {
  std::string project_id, agent_id, rel;
  bool head = false;
};

// The server: the listener and the grants, for the life of the process.
class HtmlServer {
 public:
  static HtmlServer& instance() {
    static HtmlServer* s = new HtmlServer();
    return *s;
  }

  // The port, the listener started on first use; none when it cannot be
  // (the next grant tries again).
  std::optional<uint16_t> ensure_listening(AppState& st) {
    std::lock_guard lk(listen_mu_);
    if (running_) return port_;
    auto fd = loopback::loopback_bind(0);
    if (!fd) {
      kit::warn("html_serve.listen").kv("outcome", "failed").kv("err", fd.error().message());
      return std::nullopt;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    const uint16_t port = ntohs(a.sin_port);
    auto held = std::make_shared<os::Fd>(std::move(*fd));
    // The request's one deadline, 15 s from its accept, is the head's: a
    // head that is not one, or has not come whole by then, is answered by
    // the accept thread, and so is every head the server refuses (its
    // method, its Host, its target or its grant). A body is never waited
    // for: a GET or HEAD needs none, so an announced one that never comes
    // holds no worker and no queue place.
    loopback::ListenerOptions opts;
    opts.head_deadline = kRequestLimit;
    opts.head_timed_out = [] { kit::info("html_serve.request").kv("outcome", "refused").kv("status", 408); };
    opts.head_check = [this, port](const loopback::HttpRequest& head) -> std::optional<loopback::HttpResponse> {
      auto admitted = admit(head, port);
      if (!admitted) return std::move(admitted.error());
      return std::nullopt;
    };
    opts.answer_text = answer_text;
    auto started = loopback::loopback_http_listener_start(
        "html-serve", [held](const std::atomic<bool>&) -> std::optional<os::Fd> { return std::move(*held); },
        [this, port, state = &st](os::Fd c, std::string received) { handle(c.get(), received, port, *state); },
        std::move(opts));
    if (!started) return std::nullopt;
    kit::info("html_serve.listen").kv("port", port).kv("outcome", "bound");
    running_ = true;
    port_ = port;
    return port;
  }

  std::string grant_key(std::string_view project_id, std::string_view agent_id) {
    std::lock_guard lk(grants_mu_);
    for (const auto& [key, g] : grants_)
      if (g.first == project_id && g.second == agent_id) return key;
    std::string key;
    for (char c : crypto::uuid_v4())
      if (c != '-') key += c;
    grants_.emplace(key, std::pair{std::string(project_id), std::string(agent_id)});
    return key;
  }

 private:
  static constexpr auto kRequestLimit = std::chrono::seconds(15);

  std::optional<std::pair<std::string, std::string>> grant_of(std::string_view key) {
    std::lock_guard lk(grants_mu_);
    auto it = grants_.find(std::string(key));
    if (it == grants_.end()) return std::nullopt;
    return it->second;
  }

  // The head judged, in the order of its answers: a body announced past
  // the reader's cap (400), the method (405), the Host (403), the target
  // and the grant (404). A refusal is logged and answered.
  std::expected<Admitted, loopback::HttpResponse> admit(const loopback::HttpRequest& req, uint16_t port) {
    if (auto too_long = loopback::http_declared_length_check(req)) return std::unexpected(std::move(*too_long));
    const bool is_head = req.method == "HEAD";
    if (req.method != "GET" && !is_head) return std::unexpected(head_refusal(405));
    auto host = req.headers.find("host");
    if (host == req.headers.end() || host->second != "127.0.0.1:" + std::to_string(port))
      return std::unexpected(head_refusal(403));
    std::string_view target = req.target;
    target = target.substr(0, target.find_first_of("?#"));
    if (!target.starts_with('/')) return std::unexpected(head_refusal(404));
    target.remove_prefix(1);
    size_t slash = target.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::unexpected(head_refusal(404));
    auto decoded = html_serve_decode_path(target.substr(slash + 1));
    if (!decoded) return std::unexpected(head_refusal(404));
    auto rel = html_serve_relative_path(*decoded);
    if (!rel) return std::unexpected(head_refusal(404));
    auto grant = grant_of(target.substr(0, slash));
    if (!grant) return std::unexpected(head_refusal(404));
    return Admitted{std::move(grant->first), std::move(grant->second), std::move(*rel), is_head};
  }

  // One connection of the listener's workers: a whole head its accept
  // thread admitted, one answer. What came after the head is not read.
  void handle(int fd, std::string_view received, uint16_t port, AppState& st) {
    auto send = [fd](std::string bytes) {
      (void)loopback::http_write_response(fd, bytes, kRequestLimit);
      // What the peer has sent of a body is read off, so that the close
      // does not reset the answer away; what it has not sent is not
      // waited for.
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      for (size_t n = 0; n < (1u << 20);) {
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) break;
        n += static_cast<size_t>(got);
      }
    };
    auto req = loopback::http_parse_head(received);
    if (!req) return send(read_failure_answer(400));
    const auto started = Clock::now();
    auto admitted = admit(*req, port);
    if (!admitted) return send(answer_text(admitted.error()));
    const bool is_head = admitted->head;
    const std::string& agent_id = admitted->agent_id;
    const std::string& rel = admitted->rel;
    std::expected<std::string, ServeFailure> bytes = std::unexpected(ServeFailure::fileNotFound);
    if (auto root = serve_root_resolve(st, admitted->project_id, agent_id)) bytes = serve_script_run(*root, rel, "cat");
    if (bytes) {
      kit::info("html_serve.request").kv("agent", agent_id).kv("outcome", "served").kv("bytes", bytes->size())
          .kv("took_ms", time::ms_since(started));
      auto type = html_serve_content_type(rel);
      return send(html_response(200, type ? *type : "application/octet-stream", *bytes, is_head));
    }
    ServeFailure f = bytes.error();
    kit::info("html_serve.request").kv("agent", agent_id).kv("outcome", "refused").kv("reason", serve_failure_word(f))
        .kv("took_ms", time::ms_since(started));
    if (f == ServeFailure::denied) return send(html_response(404, "text/plain", "Not available", false));
    unsigned status = 500;
    std::string_view body = "This file is not available.";
    if (f == ServeFailure::fileNotFound) status = 404;
    if (f == ServeFailure::fileTooLarge) status = 413, body = "This file is too large to open here.";
    if (f == ServeFailure::hostUnreachable) status = 502, body = "The thread's box could not be reached.";
    send(html_response(status, "text/plain; charset=utf-8", body, is_head));
  }

  std::mutex listen_mu_;
  bool running_ = false;
  uint16_t port_ = 0;
  std::mutex grants_mu_;
  std::map<std::string, std::pair<std::string, std::string>> grants_;
};

}  // namespace

std::optional<std::string_view> html_serve_content_type(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = leaf.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = html_lower(leaf.substr(dot + 1));
  for (const auto& [e, type] : kHtmlServeTypes)
    if (e == ext) return type;
  return std::nullopt;
}

std::optional<std::string> html_serve_relative_path(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::string_view leaf;
  for (size_t at = 0;;) {
    size_t next = rel.find('/', at);
    std::string_view c = rel.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (c.empty() || c == "." || c == ".." || c == ".git") return std::nullopt;
    if (!out.empty()) out += '/';
    out += c;
    leaf = c;
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  if (leaf.starts_with('.') || !html_serve_content_type(leaf)) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> html_serve_path_check(std::string_view folder, std::string_view requested) {
  std::string_view p = text::trim_unicode_space(requested);
  size_t cut = p.find_last_of("/\\");
  std::string leaf = html_lower(cut == std::string_view::npos ? p : p.substr(cut + 1));
  bool html = (leaf.size() > 5 && leaf.ends_with(".html")) || (leaf.size() > 4 && leaf.ends_with(".htm"));
  if (!html) return std::unexpected(std::string("notAnHtmlFile"));
  std::string rel;
  if (p.starts_with('/')) {
    std::string_view root = folder;
    while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
    if (!(p.size() > root.size() + 1 && p.starts_with(root) && (root == "/" || p[root.size()] == '/')))
      return std::unexpected(std::string("outsideAgentFolder"));
    rel = std::string(p.substr(root == "/" ? 1 : root.size() + 1));
    if (!text::utf8_valid(rel)) return std::unexpected(std::string("fileNotFound"));
  } else if (p.starts_with("./")) {
    rel = std::string(p.substr(2));
  } else {
    rel = std::string(p);
  }
  auto valid = html_serve_relative_path(rel);
  if (!valid) return std::unexpected(std::string("outsideAgentFolder"));
  return *valid;
}

std::optional<std::string> html_serve_decode_path(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = text::hex_value(s[i + 1]), lo = text::hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!text::utf8_valid(out)) return std::nullopt;
  return out;
}

std::string_view html_serve_script() {
  // Every check is made again once the file is open on descriptor 3, and
  // the open file must be the checked one: a link swapped in between is
  // not followed out of the folder. Paths are resolved by `cd -P` in the
  // script's own shell, with `realpath` only for a leaf that is a link, so
  // a plain file costs no process but the one that reads it; in "cat" mode
  // the size is the client's check of the bytes read (at most cap + 1).
  static constexpr std::string_view kScript = R"SH(set -u
f=$1; p=$2; mode=$3; cap=$4
cd -P -- "$f" 2>/dev/null || exit 3
r=${PWD%/}
check() {
  case $p in */*) d=$r/${p%/*}; leaf=${p##*/} ;; *) d=$r; leaf=$p ;; esac
  cd -P -- "$d" 2>/dev/null || exit 3
  if [ -L "$leaf" ]; then t=$(realpath -e -- "${PWD%/}/$leaf" 2>/dev/null) || exit 3
  else [ -e "$leaf" ] || exit 3; t=${PWD%/}/$leaf
  fi
  case $t in "$r"/*) ;; *) exit 3 ;; esac
  q=${t#"$r"/}
  case "/$q/" in */.git/*) exit 5 ;; esac
  case $q in *\\*) exit 5 ;; esac
  leaf=${q##*/}
  case $leaf in .*) exit 5 ;; esac
  shopt -s nocasematch
  case $leaf in
    *.html|*.htm|*.css|*.js|*.mjs|*.json|*.map|*.txt|*.md|*.csv|*.svg|*.png|*.jpg|*.jpeg|*.gif|*.webp|*.avif|*.ico|*.woff|*.woff2|*.ttf|*.otf|*.wasm|*.pdf) ;;
    *) exit 5 ;;
  esac
  shopt -u nocasematch
}
check
[ -f "$t" ] || exit 3
if [ "$mode" = stat ]; then
  n=$(wc -c < "$t") || exit 3
  [ "$n" -le "$cap" ] || exit 4
fi
exec 3< "$t" || exit 3
check
[ -f "$t" ] || exit 3
if [ /dev/fd/3 -ef "$t" ]; then :
elif [ -d /proc/self/fd ]; then exit 3
else
  a=$(ls -iLd /dev/fd/3 2>/dev/null); a=${a%% *}
  b=$(ls -iLd -- "$t" 2>/dev/null); b=${b%% *}
  [ -n "$a" ] && [ "$a" = "$b" ] || exit 3
fi
[ "$mode" = stat ] && exit 0
head -c $((cap + 1)) <&3
)SH";
  return kScript;
}

std::expected<std::string, std::string> html_serve_grant(AppState& st, std::string_view project_id,
                                                         std::string_view agent_id, std::string_view path) {
  bool remote = false;
  auto refuse = [&](std::string word) -> std::expected<std::string, std::string> {
    kit::info("html_serve.grant").kv("agent", agent_id).kv("remote", remote).kv("outcome", "refused").kv("reason", word);
    return std::unexpected(std::move(word));
  };
  auto root = serve_root_resolve(st, project_id, agent_id);
  if (!root) return refuse(root.error());
  remote = root->remote;
  auto rel = html_serve_path_check(root->folder, path);
  if (!rel) return refuse(rel.error());
  if (auto checked = serve_script_run(*root, *rel, "stat"); !checked) {
    ServeFailure f = checked.error();
    return refuse(std::string(serve_failure_word(f == ServeFailure::denied ? ServeFailure::fileNotFound : f)));
  }
  auto& server = HtmlServer::instance();
  auto port = server.ensure_listening(st);
  if (!port) return std::unexpected(std::string("listenFailed"));
  std::string key = server.grant_key(project_id, agent_id);
  kit::info("html_serve.grant").kv("agent", agent_id).kv("remote", remote).kv("outcome", "granted");
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/" + key;
  for (size_t at = 0;;) {
    size_t next = rel->find('/', at);
    url += "/" + html_segment_encode(std::string_view(*rel).substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return url;
}

}  // namespace quorrin::agents::desktop
