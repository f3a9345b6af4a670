// The shell's updater facility over libcurl (see updater.h).
#include "platform/shell/updater.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log/log.h"

// Handed to posix_spawn in updater_install, so the installer inherits this process's environment.
extern char** environ;

namespace quorrin::platform::shell {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Global libcurl setup must happen before the first handle and not race between threads; call_once
// gives both, however many transfers start at the same time.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A missing key and a value of another type both give the fallback, so a mistyped string field
// reads as absent and raises no error.
std::string str_or(const bj::object& o, std::string_view key, std::string fallback = {}) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : fallback;
}

// Looks at the first n characters only; a longer string passes, which lets rfc3339_valid hand over
// the whole rest of the text from each field's start.
bool is_digits(std::string_view s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or an offset.
bool rfc3339_valid(std::string_view t) {
  // The first 19 characters are the date and time, and the zone needs at least one more, hence 20.
  // This length test comes first because the fixed indexes after it rely on it. Only digits and
  // separators are checked, not calendar ranges.
  if (t.size() < 20 || !is_digits(t, 4) || t[4] != '-' || !is_digits(t.substr(5), 2) || t[7] != '-' ||
      !is_digits(t.substr(8), 2) || (t[10] != 'T' && t[10] != 't') || !is_digits(t.substr(11), 2) || t[13] != ':' ||
      !is_digits(t.substr(14), 2) || t[16] != ':' || !is_digits(t.substr(17), 2))
    return false;
  t.remove_prefix(19);
  if (t.starts_with('.')) {
    // n counts the dot, so 1 means no digit followed it. For 2024-05-01T10:20:30.25Z the rest is
    // ".25Z", n ends at 3, and "Z" is left for the zone test.
    size_t n = 1;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    if (n == 1) return false;
    t.remove_prefix(n);
  }
  if (t == "Z" || t == "z") return true;
  return t.size() == 6 && (t[0] == '+' || t[0] == '-') && is_digits(t.substr(1), 2) && t[3] == ':' &&
         is_digits(t.substr(4), 2);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // searched word is not expanded again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Fills each placeholder in three spellings, since a URL may carry its braces plain or
// percent-encoded in either letter case. With current "1.2.0", "/{{target}}/{{current_version}}"
// becomes "/linux/1.2.0". Values go in as they are, without URL encoding.
std::string endpoint_fill(std::string url, std::string_view current) {
  const std::pair<std::string_view, std::string_view> words[] = {
      {"current_version", current}, {"target", kUpdaterTarget}, {"arch", kUpdaterArch}, {"bundle_type", "appimage"}};
  for (auto [name, value] : words) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
    replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", value);
  }
  return url;
}

// State of one http_get call, shared by the three libcurl callbacks. The stopped and timed_out
// flags record why a callback aborted, which the curl code alone does not tell. last_piece has
// meaning only once head_at is set.
struct Transfer {
  const HttpGet* get = nullptr;
  const HttpSink* sink = nullptr;
  CURL* curl = nullptr;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> head_at;
  Clock::time_point last_piece;
  bool stopped = false;
  bool timed_out = false;
  bool in_head = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Only a status line opens a head, so the blank line that ends trailers after a chunked body
  // does not report a second one.
  if (line.starts_with("HTTP/")) t.in_head = true;
  if (t.in_head && (line == "\r\n" || line == "\n")) {
    t.in_head = false;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;  // an interim answer; the real head follows
    // libcurl reports -1 when the server declared no length; the sink then gets an empty optional,
    // which stays distinct from a declared length of 0.
    curl_off_t len = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    t.head_at = t.last_piece = Clock::now();
    std::optional<uint64_t> length;
    if (len >= 0) length = static_cast<uint64_t>(len);
    if (t.sink->head && !t.sink->head(status, length)) {
      t.stopped = true;
      // Returning a count other than the one received makes libcurl abort the transfer; stopped
      // marks that as the sink's choice.
      return 0;
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_piece = Clock::now();
  if (t.sink->piece && !t.sink->piece(std::span<const char>(data, size * n))) {
    t.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

// libcurl calls this regularly even while no data moves, which is what lets a silent server be
// noticed; a nonzero return aborts. Before the head only `idle` counts, from the start of the
// call. After it, `idle` runs from the latest piece and `total` from the head, so a slow but
// steady body still ends at `total`.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  auto now = Clock::now();
  bool late = !t.head_at ? now - t.started > t.get->idle
                         : now - t.last_piece > t.get->idle || now - *t.head_at > t.get->total;
  if (late) t.timed_out = true;
  return late ? 1 : 0;
}

}  // namespace

// Strict about endpoints, the three flags and the install mode, where a wrong type or word fails
// the whole parse. The other strings fall back to empty, and headers whose value is not a string
// are skipped. Missing endpoints parse well; updater_check is what refuses an empty list.
std::expected<UpdaterConfig, std::string> updater_config_parse(const bj::value& entry) {
  if (!entry.is_object()) return std::unexpected(std::string("invalid type: expected a map"));
  const auto& o = entry.get_object();
  UpdaterConfig c;
  if (auto* e = o.if_contains("endpoints")) {
    if (!e->is_array()) return std::unexpected(std::string("invalid type: `endpoints` expected a sequence"));
    for (const auto& u : e->get_array()) {
      if (!u.is_string()) return std::unexpected(std::string("invalid type: `endpoints` expected a sequence of URLs"));
      std::string_view s = u.get_string();
      if (!s.starts_with("https://")) return std::unexpected("the endpoint " + std::string(s) + " is not an HTTPS URL");
      c.endpoints.emplace_back(s);
    }
  }
  // An absent key leaves the struct's default in place; a present one must be a real boolean, so
  // the text "true" is an error.
  auto flag = [&](std::string_view key, bool& out) -> std::expected<void, std::string> {
    auto* v = o.if_contains(key);
    if (!v) return {};
    if (!v->is_bool()) return std::unexpected("invalid type: `" + std::string(key) + "` expected a boolean");
    out = v->get_bool();
    return {};
  };
  for (auto [key, out] : {std::pair<std::string_view, bool*>{"requireSignedVersion", &c.require_signed_version},
                          {"dangerousAcceptInvalidCerts", &c.accept_invalid_certs},
                          {"dangerousAcceptInvalidHostnames", &c.accept_invalid_hostnames}})
    if (auto r = flag(key, *out); !r) return std::unexpected(r.error());
  c.pubkey = str_or(o, "pubkey");
  c.ca_file = str_or(o, "caFile");
  c.installer = str_or(o, "installer");
  if (auto* w = o.if_contains("windows"); w && w->is_object()) {
    if (auto* m = w->get_object().if_contains("installMode")) {
      if (!m->is_string() || (m->get_string() != "passive" && m->get_string() != "basicUi" && m->get_string() != "quiet"))
        return std::unexpected(std::string("unknown variant in `installMode`, expected one of `passive`, `basicUi`, `quiet`"));
      c.install_mode = std::string(m->get_string());
    }
  }
  if (auto* h = o.if_contains("headers"); h && h->is_object())
    for (const auto& kv : h->get_object())
      if (kv.value().is_string()) c.headers.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
  return c;
}

// Runs one blocking transfer on the calling thread; the sink's functions run on that thread too,
// before this returns. `done` means the exchange completed, whatever the status: a 404 or a
// redirect, which is not followed, also ends as `done`, so the caller must judge the status given
// to `head`.
HttpResult http_get(const HttpGet& get, const HttpSink& sink) {
  curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return {HttpEnd::failed, "the HTTP client could not be set up"};
  Transfer t;
  t.get = &get;
  t.sink = &sink;
  t.curl = curl;
  char err[CURL_ERROR_SIZE] = {};
  curl_slist* hdrs = nullptr;
  // curl_slist_append copies the text, so the temporary string may go, but the list itself is not
  // copied by the handle and has to live until the transfer is over.
  for (const auto& [k, v] : get.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, get.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUpdaterUserAgent).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // The progress callback is off by default; without this line on_progress would not run and
  // neither `idle` nor `total` would be enforced.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (!get.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, get.ca_file.c_str());
  if (get.accept_invalid_certs) curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  if (get.accept_invalid_hostnames) curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // "*" matches every host and so turns off proxies, including those named in environment
  // variables. With neither field set, libcurl's own use of those variables stays in force.
  if (get.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  else if (get.proxy) curl_easy_setopt(curl, CURLOPT_PROXY, get.proxy->c_str());
  CURLcode rc = curl_easy_perform(curl);
  HttpResult r;
  // An abort by a callback comes back as a curl error, so the flags are read before the error is
  // called a failure. The error buffer is preferred for its detail; it is empty when libcurl wrote
  // nothing there.
  if (rc == CURLE_OK) r.end = HttpEnd::done;
  else if (t.timed_out || rc == CURLE_OPERATION_TIMEDOUT) r.end = HttpEnd::timed_out;
  else if (t.stopped) r.end = HttpEnd::stopped;
  else {
    r.end = HttpEnd::failed;
    r.text = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);
  return r;
}

// A transport failure, an oversized body or a status outside 2xx moves on to the next endpoint. A
// timeout, a 204, or a 2xx answer ends the check, even when that answer's manifest is unusable. An
// empty optional means no update; when no endpoint decides, the last failure is returned.
std::expected<std::optional<Update>, CheckFailure> updater_check(const UpdaterConfig& config, std::string_view current,
                                                                  std::chrono::milliseconds limit) {
  if (config.endpoints.empty()) return std::unexpected(CheckFailure{false, "the updater has no endpoints"});
  auto deadline = Clock::now() + limit;
  CheckFailure last{false, "update endpoint did not respond with a successful status code"};
  for (const auto& endpoint : config.endpoints) {
    // The deadline is shared by all endpoints: each starts with what earlier ones left over, and a
    // spent limit ends the check before another request goes out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(CheckFailure{true, "timed out"});
    HttpGet get;
    get.url = endpoint_fill(endpoint, current);
    get.headers = config.headers;
    get.headers.emplace_back("Accept", "application/json");
    get.ca_file = config.ca_file;
    get.accept_invalid_certs = config.accept_invalid_certs;
    get.accept_invalid_hostnames = config.accept_invalid_hostnames;
    get.idle = get.total = left;
    long status = 0;
    std::string body;
    constexpr size_t kManifestCap = 4u << 20;
    // The comma expression stores the status and still returns true, so only the size cap below
    // can stop this transfer. That is why `stopped` can be reported as an oversized manifest.
    auto r = http_get(get, {[&](long s, std::optional<uint64_t>) { return status = s, true; },
                            [&](std::span<const char> p) {
                              // Tested before the append, so body never grows beyond 4 MiB (4u <<
                              // 20 is 4194304 bytes), even when the server declares no length.
                              if (body.size() + p.size() > kManifestCap) return false;
                              body.append(p.data(), p.size());
                              return true;
                            }});
    if (r.end == HttpEnd::timed_out) return std::unexpected(CheckFailure{true, "timed out"});
    if (r.end == HttpEnd::failed) {
      last = {false, r.text};
      continue;
    }
    if (r.end == HttpEnd::stopped) {
      last = {false, "failed to deserialize update response: the manifest is over its size cap"};
      continue;
    }
    if (status == 204) {  // the feed says there is nothing
      log::info("update endpoint returned 204 No Content");
      return std::optional<Update>{};
    }
    if (status < 200 || status > 299) {
      last = {false, "update endpoint did not respond with a successful status code"};
      continue;
    }
    boost::system::error_code ec;
    bj::value doc = bj::parse(body, ec);
    if (ec) return std::unexpected(CheckFailure{false, "failed to deserialize update response: " + ec.message()});
    if (!doc.is_object() || !doc.get_object().if_contains("version") || !doc.at("version").is_string())
      return std::unexpected(CheckFailure{false, "failed to deserialize update response: missing field `version`"});
    const auto& o = doc.get_object();
    Update u;
    u.version = std::string(o.at("version").get_string());
    // Compared byte for byte: "1.2.0" against "1.2.0" is no update, while "v1.2.0" or an older
    // "1.1.0" is offered. It comes before the url and signature checks, so a manifest for the
    // running version needs neither.
    if (u.version == current) return std::optional<Update>{};
    if (auto* n = o.if_contains("notes"); n && n->is_string()) u.notes = std::string(n->get_string());
    // The date is optional; one of the wrong shape is left out and does not fail the check.
    if (auto* d = o.if_contains("pub_date"); d && d->is_string() && rfc3339_valid(d->get_string()))
      u.pub_date = std::string(d->get_string());
    // Two manifest layouts are read: url and signature at the top level, or inside platforms under
    // "linux-x86_64". Once platforms is present, the top level no longer serves as a fallback for
    // them.
    const bj::object* entry = &o;
    if (auto* p = o.if_contains("platforms")) {
      std::string key = std::string(kUpdaterTarget) + "-" + std::string(kUpdaterArch);
      const bj::value* e = p->is_object() ? p->get_object().if_contains(key) : nullptr;
      if (!e || !e->is_object())
        return std::unexpected(CheckFailure{false, "the platform `" + key + "` was not found in the response `platforms` object"});
      entry = &e->get_object();
    }
    u.url = str_or(*entry, "url");
    if (u.url.empty()) return std::unexpected(CheckFailure{false, "the `url` field was not set on the updater response"});
    u.signature = str_or(*entry, "signature");
    if (u.signature.empty())
      return std::unexpected(CheckFailure{false, "the `signature` field was not set on the updater response"});
    // The Update carries what the download and install need from the configuration, so those steps
    // can work without the UpdaterConfig.
    u.headers = config.headers;
    u.ca_file = config.ca_file;
    u.install_mode = config.install_mode;
    u.installer = config.installer;
    return std::optional<Update>(std::move(u));
  }
  return std::unexpected(last);
}

namespace {

// Shared by updater_install, which makes the folders, and updater_leftovers_remove, which finds
// them by this prefix; changing it strands folders made under the old one.
constexpr std::string_view kInstallFolderPrefix = "quorrin-update-";

// A TMPDIR that is set but empty counts as unset. Install and cleanup both resolve the root here,
// so they look in the same place when given the same argument.
std::string install_temp_root(const std::string& given) {
  if (!given.empty()) return given;
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

// Looks only at the leading bytes to choose the package kind and does not read update.signature,
// so the caller must have verified the bytes before. A returned text is a failure; the empty
// string comes back only when exit_process is set and returns, otherwise success ends the process.
std::string updater_install(const Update& update, std::span<const uint8_t> bytes, const InstallSeams& seams) {
  static constexpr uint8_t kCompound[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  bool exe = bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
  bool msi = bytes.size() >= 8 && std::memcmp(bytes.data(), kCompound, 8) == 0;
  if (!exe && !msi) return "the update is neither an installer executable nor an installer package";
  std::string dir = install_temp_root(seams.temp_root) + "/" + std::string(kInstallFolderPrefix) + "XXXXXX";
  // mkdtemp writes the unique name over the six X's in place, so dir holds the real path from here
  // on, and creates the folder with access for its owner only.
  if (!::mkdtemp(dir.data())) return "could not make the installer's folder: " + std::string(std::strerror(errno));
  std::string file = dir + (exe ? "/installer.exe" : "/installer.msi");
  // The bytes go to a name of their own first: the installer's name holds
  // only a whole, verified installer, whatever ends this process midway.
  std::string part = file + ".part";
  // A failure leaves neither the files nor their folder.
  struct Leftover {
    std::string file, part, dir;
    bool keep = false;
    // Runs on each early return. rmdir takes only an empty folder, so both files go first;
    // unlinking a name that does not exist yet does no harm.
    ~Leftover() {
      if (keep) return;
      ::unlink(part.c_str());
      ::unlink(file.c_str());
      ::rmdir(dir.c_str());
    }
  } leftover{file, part, dir};
  // The folder is locked while this run writes it and, through the
  // inherited descriptor, while the installer it starts runs from it: a
  // later start removes only the folders no one holds (updater_leftovers_remove).
  int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int e = errno;
    if (held >= 0) ::close(held);
    return "could not lock the installer's folder: " + std::string(std::strerror(e));
  }
  struct Held {
    int fd;
    ~Held() { ::close(fd); }
  } hold{held};
  // O_EXCL makes the open fail if the name already exists, so the bytes go into a file this call
  // created.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return "could not create the installer file: " + std::string(std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so done advances by what was accepted; an interrupted
  // call is repeated from the same offset.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return "could not write the installer file: " + std::string(std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // Flushed to disk before the rename below, so the final name is not given to data still waiting
  // in the cache.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return "could not write the installer file: " + std::string(std::strerror(errno));
  // What runs is what was verified: the file is read back and compared.
  fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "could not read the installer file back: " + std::string(std::strerror(errno));
  std::string back;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop with a short copy, which the size comparison below then rejects.
    if (n < 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (back.size() != bytes.size() || std::memcmp(back.data(), bytes.data(), bytes.size()) != 0)
    return "the written installer differs from the verified update";
  if (::rename(part.c_str(), file.c_str()) != 0)
    return "could not name the installer file: " + std::string(std::strerror(errno));
  std::string self(PATH_MAX, '\0');
  ssize_t sl = ::readlink("/proc/self/exe", self.data(), self.size());
  // readlink adds no terminator and returns the length, so the buffer is cut to it; on failure
  // self becomes empty.
  self.resize(sl > 0 ? static_cast<size_t>(sl) : 0);
  std::string program = update.installer;
  // The text up to and including the last slash is kept: "/opt/app/bin/main" gives
  // "/opt/app/bin/quorrin-installer".
  if (program.empty()) program = self.substr(0, self.rfind('/') + 1) + "quorrin-installer";
  const std::string& mode = update.install_mode;
  std::vector<std::string> args{program};
  if (msi) {
    // Any mode other than "quiet" and "basicUi" falls to the passive flag, here and in the
    // executable branch, where basicUi is expressed by adding no flag.
    args.insert(args.end(), {"/i", file, mode == "quiet" ? "/quiet" : mode == "basicUi" ? "/qb+" : "/passive", "/promptrestart"});
  } else {
    args.push_back(file);
    if (mode == "quiet") args.emplace_back("/S");
    else if (mode != "basicUi") args.emplace_back("/P");
    args.emplace_back("/UPDATE");
  }
  // Each entry is a separate argument and no shell is involved, so a path with spaces needs no
  // quoting.
  args.insert(args.end(), {"AUTOLAUNCHAPP=True", "LAUNCHAPP=" + (seams.relaunch.empty() ? self : seams.relaunch)});
  // Comes before the spawn, so if the installer cannot be started, the function returns its error
  // with the hook already run.
  if (update.before_exit) update.before_exit();
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not grow or change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Puts the installer in a session of its own, apart from this process's terminal session, since
  // it has to outlive this process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The folder's lock goes to the installer alone: the descriptor is kept
  // open across its exec (a dup onto itself clears close-on-exec there),
  // and no other program this process starts meanwhile gets it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, hold.fd, hold.fd);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno. It also takes
  // program as a path, without searching PATH.
  if (rc != 0) return "the installer could not be started: " + std::string(std::strerror(rc));
  // From here the installer runs from the folder, so the guard must no longer delete it;
  // updater_leftovers_remove clears it in a later run.
  leftover.keep = true;
  if (seams.exit_process) {
    seams.exit_process();
    return {};
  }
  // _exit skips destructors, exit handlers and stdio flushing, so pending log text on stderr is
  // written out by hand.
  std::fflush(stderr);
  ::_exit(0);
}

// Works through directory descriptors, so each folder is examined, emptied and removed relative to
// the root that was opened. Failures are passed over: a folder that cannot be opened, locked or
// removed just is not counted, and an unreadable root gives 0.
size_t updater_leftovers_remove(const std::string& temp_root) {
  const std::string root = install_temp_root(temp_root);
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return 0;
  // closedir also closes the descriptor it was given; the duplicate keeps rootfd open for the
  // openat and unlinkat calls below.
  DIR* listing = ::fdopendir(::dup(rootfd));
  if (!listing) {
    ::close(rootfd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view n = e->d_name;
    // mkdtemp's suffix is six characters, so a match is exactly 15 + 6 = 21 long. Names are
    // collected first, so no entry is removed while the listing is being read.
    if (n.size() == kInstallFolderPrefix.size() + 6 && n.starts_with(kInstallFolderPrefix)) names.emplace_back(n);
  }
  ::closedir(listing);
  size_t removed = 0;
  for (const auto& name : names) {
    // Only a real folder of this user's, never through a link, and only
    // when no run or installer holds it.
    int fd = ::openat(rootfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat sb {};
    // flock does not wait here: a lock held by a running install, or by its installer through the
    // inherited descriptor, fails at once and the folder is left alone.
    if (::fstat(fd, &sb) != 0 || sb.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // What a run puts there: its installer, whole or in part. Anything
    // else keeps the folder.
    for (std::string_view f : {"installer.exe", "installer.msi", "installer.exe.part", "installer.msi.part"})
      ::unlinkat(fd, std::string(f).c_str(), 0);
    // Fails when something else is still inside, which keeps the folder and leaves it out of the
    // count. The lock stays held until after this step.
    if (::unlinkat(rootfd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    ::close(fd);
  }
  ::close(rootfd);
  return removed;
}

}  // namespace quorrin::platform::shell
