/*
 * Parses the arguments of one subcommand, checks its preconditions and then reports on the store
 * or changes it; the exit status is the result. store_command picks the cmd_ function. Import and
 * remove-projects hand a plan builder to locked_edit, which loads the document under the lock,
 * asks for ops and saves them, and store_edit_report turns the outcome into text and status.
 * Reset, rollback and recover do not take that path. Checks of arguments and token file, where a
 * subcommand has them, come before any step that changes the disk.
 */
#include "engine/store/store_cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/text/ascii.h"
#include "base/log/log.h"
#include "base/os/os.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/store/cutover.h"
#include "engine/store/export.h"
#include "engine/store/merge.h"
#include "engine/store/migrate.h"
#include "engine/store/store.h"
#include "base/text/digits.h"

namespace quorrin::store {

namespace bj = boost::json;

namespace {

// The bytes \xE2\x80\xA6 are the UTF-8 form of an ellipsis, escaped so that the text does not
// depend on the source file's encoding.
constexpr std::string_view kUsage =
    "usage: store dump --engine-dir <dir> [--token-file <path>]\n"
    "       store reset --engine-dir <dir>\n"
    "       store migrate --dry-run --source <vuvudazid file>\n"
    "       store import --merge --source <vuvudazid file> --engine-dir <dir> [--token-file <path>]\n"
    "       store remove-projects [--ids <a,b>] [--under <dir>] [--id-prefix <p>] --engine-dir <dir> "
    "[--token-file <path>]\n"
    "       store rollback --engine-dir <dir> --vuvudazid <file> [--engine-port <p>]... [--token-file <path>]\n"
    "       store rollback --release --engine-dir <dir>\n"
    "       store recover --engine-dir <dir> --vuvudazid <file> [--token-file <path>]\n"
    "       store cutover --source <file> --engine-dir <dev-\xE2\x80\xA6 dir>";

// Engine id given to the migration in a dry run, which takes no --engine-dir and so has no
// engine.json to read one from.
constexpr std::string_view kDryRunEngine = "00000000-0000-4000-8000-000000000000";

// Returns 2, so a caller can write `return usage(err)` and keep a malformed call apart from a
// refusal, which gives 1.
int usage(std::ostream& err) {
  err << kUsage << '\n';
  return 2;
}

// Matches whole arguments: --merge is found, --merge=1 is not.
bool has_flag(std::span<const std::string> args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// A given --token-file must give a token (serve's own reader decides); the
// token itself is not used further.
bool store_token_check(std::span<const std::string> args, const TokenFileCheck& token_file_ok, std::ostream& err) {
  auto path = store_opt_value(args, "--token-file");
  if (!path || token_file_ok(*path)) return true;
  err << "refused: token file unreadable\n";
  return false;
}

// Outcome of locked_edit. `kind` tells which other field counts: `invalid` goes with refused, `io`
// with io. After a refused or failed save `count` still holds the planned number, so look at
// `kind` first.
struct EditResult {
  enum class Kind { count, no_store, skipped, refused, io } kind = Kind::count;
  uint64_t count = 0;
  OpInvalid invalid;
  IoKind io = IoKind::Other;
};

// Only refused and io give status 1; an absent store is a success with a note on `out`. For
// skipped nothing is printed, so the caller must speak for itself, as cmd_import does.
int store_edit_report(const EditResult& r, std::string_view verb, std::ostream& out, std::ostream& err) {
  switch (r.kind) {
    case EditResult::Kind::count: out << verb << ' ' << r.count << " project(s)\n"; return 0;
    case EditResult::Kind::no_store: out << "no store\n"; return 0;
    case EditResult::Kind::skipped: return 0;
    case EditResult::Kind::refused:
      err << "store: the edit was refused (reason=" << r.invalid.reason << " op=" << r.invalid.index << ")\n";
      return 1;
    case EditResult::Kind::io:
      err << "store: the store cannot be written (" << store_error_debug(StoreIo{r.io}) << ")\n";
      return 1;
  }
  // Reached only if `kind` holds a value outside the enum, as each named case returns above.
  return 1;
}

// Runs `build` on the loaded document under the store's locks and applies
// the ops it gives. `build` may answer none to stop without an edit.
template <class Build>
EditResult locked_edit(StoreHandle& h, Build build) {
  EditResult r;
  // Looked at before locking, so that an absent store is reported as no_store and not as an io
  // failure.
  if (!fs::file_stamp(h.store_file())) {
    r.kind = EditResult::Kind::no_store;
    return r;
  }
  // `l` lives until the function returns, so the document that `build` reads is the one the ops
  // are applied to.
  auto l = store_lock_loaded(h);
  if (!l) {
    r.kind = EditResult::Kind::io;
    r.io = l.error();
    return r;
  }
  std::optional<OpsAndCount> plan = build(l->state()->doc);
  if (!plan) {
    r.kind = EditResult::Kind::skipped;
    return r;
  }
  r.count = plan->count;
  // No ops means no save, so the store's revision stays as it was; importing the same file a
  // second time answers 0 this way.
  if (plan->ops.empty()) return r;
  auto applied = store_apply_save(*l, plan->ops);
  if (!applied) {
    // A rejected op carries its reason and index for the message. Any other error ends as io, with
    // IoKind::Other when it is not a StoreIo.
    if (auto* inv = std::get_if<OpInvalid>(&applied.error())) {
      r.kind = EditResult::Kind::refused;
      r.invalid = *inv;
    } else {
      r.kind = EditResult::Kind::io;
      auto* io = std::get_if<StoreIo>(&applied.error());
      r.io = io ? io->kind : IoKind::Other;
    }
  }
  return r;
}

// Gives a handle only where both store.json and a well-formed engine id exist. It prints "no
// store" itself, so a caller that gets nullopt just returns 0.
std::optional<std::unique_ptr<StoreHandle>> store_open_existing(const stdfs::path& engine_dir, std::ostream& out) {
  auto id = store_engine_id_read(engine_dir);
  if (!fs::file_stamp(engine_dir / "store" / "store.json") || !id) {
    out << "no store\n";
    return std::nullopt;
  }
  return std::make_unique<StoreHandle>(engine_dir, *id);
}

// Splits a path for comparison. A leading slash becomes a part of its own, so /a and a differ;
// empty parts and "." are dropped, so /a//b/./c/ gives "/", a, b, c. A ".." stays as it is, and
// symlinks are not resolved, as the disk is not consulted.
std::vector<std::string> path_parts(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// Compares whole parts, not characters: /home/u/src/new has 5 parts and begins with the 4 of
// /home/u/src, while /home/u/sr ends in the part sr, which is not src. A path equal to `dir`
// matches too.
bool path_at_or_below(std::string_view path, std::string_view dir) {
  auto p = path_parts(path), d = path_parts(dir);
  // The size test must come first, because this form of std::equal reads as many elements of `p`
  // as `d` has.
  return p.size() >= d.size() && std::equal(d.begin(), d.end(), p.begin());
}

int cmd_dump(std::span<const std::string> args, const stdfs::path& dir, const TokenFileCheck& token_ok, std::ostream& out,
             std::ostream& err) {
  if (!store_token_check(args, token_ok, err)) return 1;
  stdfs::path file = dir / "store" / "store.json";
  StoreDoc doc;
  if (fs::file_stamp(file)) {
    // Held for the read alone: it is released before the result is looked at, so the printing runs
    // without it.
    auto lock = fs::LockFile::acquire_existing(dir / "store" / "lock", true);
    auto parsed = store_file_read(file);
    if (lock) lock->release();
    if (!parsed) {
      err << "store dump: the store cannot be read (" << parsed.error() << ")\n";
      return 1;
    }
    doc = std::move(parsed->doc);
  } else {
    // With no store a fresh document is printed and nothing is written to disk.
    doc = store_doc_new(store_engine_id_read(dir).value_or(""));
  }
  out << json::to_pretty_text(store_doc_to_json(doc)) << '\n';
  return 0;
}

int cmd_reset(const stdfs::path& dir, std::ostream& out, std::ostream& err) {
  // Without the trimming, /x/dev-a/ would have an empty filename and be refused. A lone / is kept,
  // as the loop stops at one character.
  std::string d = dir.string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::string last = stdfs::path(d).filename().string();
  if (!last.starts_with("dev-") || !text::utf8_valid(last)) {
    err << "refused: reset is dev-only\n";
    return 1;
  }
  stdfs::path store_dir = dir / "store";
  if (!fs::file_stamp(store_dir)) {
    out << "reset: no store\n";
    return 0;
  }
  // The time in milliseconds keeps the names of successive resets apart, so an earlier moved store
  // stays beside a later one.
  std::string name = "store.reset-" + std::to_string(time::unix_ms_now());
  // The lock file lies inside the store directory and so moves along with it in the rename.
  auto lock = fs::LockFile::acquire_existing(store_dir / "lock", false);
  int rc = ::rename(store_dir.c_str(), (dir / name).c_str());
  // errno is copied at once, because releasing the lock may overwrite it.
  std::error_code ec = os::errno_code();
  if (lock) lock->release();
  if (rc != 0) {
    err << "store reset: could not move the store aside (" << io_kind_name(io_kind_of(ec)) << ")\n";
    return 1;
  }
  out << "reset: moved the store aside to " << name << '\n';
  return 0;
}

// Tries a migration without writing a store: the source is migrated in memory, exported back, and
// the export compared with the source. Refusals go to `out` like the result; only a usage error
// goes to `err`.
int cmd_dry_run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto source_path = store_opt_value(args, "--source");
  if (!has_flag(args, "--dry-run") || !source_path) return usage(err);
  auto text = fs::read_file(*source_path);
  if (!text) {
    out << "dry-run refused reason=unreadable\n";
    return 1;
  }
  auto migrated = migrate_vuvudazid_logged(*text, kDryRunEngine, time::unix_ms_now(), true, {}, "dryRun");
  if (!migrated) {
    out << "dry-run refused reason=" << migrated.error().word() << '\n';
    return 1;
  }
  VuvudazidExport exported = export_vuvudazid_document(*migrated);
  auto source = json::parse_value(*text, json::ParseOptions{.max_depth = 512});
  if (!source) {
    out << "dry-run refused reason=unparseable\n";
    return 1;
  }
  // Both must hold: the export left nothing out, and the documents are equal. A project without a
  // path, for one, gets through the migration but fails here.
  if (exported.left_out.empty() && vuvudazid_docs_equivalent(*source, exported.document)) {
    MigrateCounts c = migrate_counts_of(*migrated).value_or(MigrateCounts{});
    out << "dry-run ok projects=" << c.projects << " threads=" << c.threads << " local=" << c.local_threads
        << " remote=" << c.remote_threads << " tasks=" << c.tasks << " hosts=" << c.hosts
        << " profiles=" << c.browser_profiles << " roundtrip=equal\n";
    return 0;
  }
  out << "dry-run refused reason=roundtripMismatch\n";
  return 1;
}

int cmd_import(std::span<const std::string> args, const stdfs::path& dir, const TokenFileCheck& token_ok,
               std::ostream& out, std::ostream& err) {
  auto source_path = store_opt_value(args, "--source");
  if (!has_flag(args, "--merge") || !source_path) return usage(err);
  if (!store_token_check(args, token_ok, err)) return 1;
  auto handle = store_open_existing(dir, out);
  if (!handle) return 0;
  StoreHandle& h = **handle;
  auto text = fs::read_file(*source_path);
  if (!text) {
    out << "import refused reason=unreadable\n";
    return 1;
  }
  // Migrated under the id of the target's engine, and before locked_edit takes the lock, so a
  // large file does not lengthen the time it is held.
  auto migrated = migrate_vuvudazid_logged(*text, h.engine_id(), time::unix_ms_now(), true, {}, "merge");
  if (!migrated) {
    out << "import refused reason=" << migrated.error().word() << '\n';
    return 1;
  }
  EditResult r = locked_edit(h, [&](const StoreDoc& target) -> std::optional<OpsAndCount> {
    // A store whose document has no migrated_from takes no import; the empty answer becomes
    // skipped and nothing is saved.
    if (target.migrated_from.is_null()) return std::nullopt;
    return merge_store_docs(target, *migrated);
  });
  if (r.kind == EditResult::Kind::skipped) {
    out << "not imported\n";
    return 0;
  }
  return store_edit_report(r, "imported", out, err);
}

int cmd_remove_projects(std::span<const std::string> args, const stdfs::path& dir, const TokenFileCheck& token_ok,
                        std::ostream& out, std::ostream& err) {
  std::vector<std::string> ids;
  if (auto v = store_opt_value(args, "--ids")) {
    std::string_view rest = *v;
    // Splits at commas, trims each piece and drops empty ones: " p-api , ," gives just p-api. At
    // the last piece c is npos, so substr takes all that is left and the loop ends.
    while (true) {
      size_t c = rest.find(',');
      std::string_view piece = text::trim_ascii(rest.substr(0, c));
      if (!piece.empty()) ids.emplace_back(piece);
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  auto under = store_opt_value(args, "--under");
  auto prefix = store_opt_value(args, "--id-prefix");
  // At least one selector is needed; an --ids of blanks and commas alone counts as none.
  if (ids.empty() && !under && !prefix) return usage(err);
  if (!store_token_check(args, token_ok, err)) return 1;
  auto handle = store_open_existing(dir, out);
  if (!handle) return 0;
  EditResult r = locked_edit(**handle, [&](const StoreDoc& doc) -> std::optional<OpsAndCount> {
    // Selection runs inside the lock on the loaded document, so the ids fit the state being
    // edited. Those from --ids come first, and a project that --under or --id-prefix finds again
    // is not added twice.
    std::vector<std::string> list = ids;
    for (auto& id : store_select_projects(doc, under, prefix)) {
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(std::move(id));
    }
    return project_removal_ops(doc, list);
  });
  return store_edit_report(r, "removed", out, err);
}

// A u16 in decimal, one "+" allowed in front, leading zeros too; not 0.
std::optional<uint16_t> parse_port(std::string_view s) {
  // With 65535 as the upper bound, the cast below cannot lose bits.
  auto v = text::decimal_value(s, 65535);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

int cmd_rollback(std::span<const std::string> args, const stdfs::path& dir, const TokenFileCheck& token_ok,
                 std::ostream& out, std::ostream& err) {
  // --release removes the hold alone: it needs no --vuvudazid, reads no token file and probes no
  // port.
  if (has_flag(args, "--release")) {
    auto r = store_hold_remove(dir);
    if (!r) {
      err << "rollback: the hold could not be removed (" << io_kind_name(r.error()) << ")\n";
      return 1;
    }
    out << (*r == HoldRemoved::removed ? "hold released" : "no hold") << '\n';
    return 0;
  }
  auto vuvudazid = store_opt_value(args, "--vuvudazid");
  if (!vuvudazid) return usage(err);
  std::vector<uint16_t> ports;
  constexpr std::string_view opt = "--engine-port";
  // A loop of its own, since store_opt_value stops at the first match and --engine-port may be
  // repeated. The ports are parsed before the first probe, so a malformed number ends in usage
  // with no connection made.
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string_view> text;
    if (args[i] == opt) {
      if (i + 1 < args.size()) text = args[++i];
    } else if (args[i].starts_with(opt) && args[i].size() > opt.size() && args[i][opt.size()] == '=') {
      text = std::string_view(args[i]).substr(opt.size() + 1);
    }
    if (!text) continue;
    auto port = parse_port(*text);
    if (!port) return usage(err);
    ports.push_back(*port);
  }
  if (!store_token_check(args, token_ok, err)) return 1;
  uint64_t total = 0;
  for (uint16_t port : ports) {
    // An engine that is reached but gives no usable answer stops the rollback, since its windows
    // cannot be counted; a port where nothing listens adds 0.
    auto n = store_probe_engine(port);
    if (!n) {
      err << "refused: " << n.error() << '\n';
      return 1;
    }
    total += *n;
  }
  if (total > 0) {
    log::warn("tillerd.store_rollback")
        .kv("outcome", "refused")
        .kv("reason", "appsConnected")
        .kv("threads", "-")
        .kv("projects", "-");
    err << "refused: " << total << " app window(s) connected \xE2\x80\x94 quit them first\n";
    return 1;
  }
  auto r = store_rollback(dir, *vuvudazid, time::unix_ms_now());
  if (!r) {
    err << r.error() << '\n';
    return 1;
  }
  out << "rolled back threads=" << r->threads << " projects=" << r->projects << " hold=on\n";
  return 0;
}

// Rebuilds the store by running the cutover on a stamped file. The checks go from the engine id to
// the file, its stamp and the backup, each with its own message, and store_cutover is called only
// when they have passed.
int cmd_recover(std::span<const std::string> args, const stdfs::path& dir, const TokenFileCheck& token_ok,
                std::ostream& out, std::ostream& err) {
  auto vuvudazid = store_opt_value(args, "--vuvudazid");
  if (!vuvudazid) return usage(err);
  if (!store_token_check(args, token_ok, err)) return 1;
  auto id = store_engine_id_read(dir);
  if (!id) {
    err << "refused: no engine identity in the engine dir\n";
    return 1;
  }
  auto bytes = fs::read_file(*vuvudazid);
  if (!bytes) {
    err << "refused: the vuvudazid file is unreadable\n";
    return 1;
  }
  auto stamp = vuvudazid_stamp_read(*bytes);
  if (!stamp) {
    err << "refused: the vuvudazid file is not stamped\n";
    return 1;
  }
  if (stamp->engine_id != *id) {
    err << "refused: the stamp names another engine\n";
    return 1;
  }
  // The backup must be a bare file name: with a slash or backslash it could lead out of
  // store-backups. A name such as ".." has neither but is a directory, so is_regular_file turns it
  // down. With `ec` a failed lookup gives false instead of throwing.
  std::error_code ec;
  if (stamp->backup.empty() || stamp->backup.find('/') != std::string::npos ||
      stamp->backup.find('\\') != std::string::npos || !stdfs::is_regular_file(dir / "store-backups" / stamp->backup, ec)) {
    err << "refused: backup missing\n";
    return 1;
  }
  StoreHandle h(dir, *id);
  auto r = store_cutover(h, *vuvudazid, {}, time::unix_ms_now());
  if (r) {
    out << "recovered from backup threads=" << r->counts.threads << " lost-after-cutover=unknown\n";
    return 0;
  }
  if (r.error().kind == CutoverError::Kind::alreadyMigrated) {
    err << "refused: the store already holds the cutover\n";
    return 1;
  }
  err << "refused: recovery stopped at step " << r.error().step << " (reason=" << r.error().reason << ")\n";
  return 1;
}

}  // namespace

// The first occurrence decides, even when its value is empty: "--c=" followed by "--c 5" still
// gives nullopt.
std::optional<std::string> store_opt_value(std::span<const std::string> args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      return args[i + 1];
    }
    // The character after the name must be "=", so a longer option that begins the same way is not
    // taken for this one; the size test keeps the index within the string.
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      std::string rest = a.substr(name.size() + 1);
      if (rest.empty()) return std::nullopt;
      return rest;
    }
  }
  return std::nullopt;
}

// Gives nullopt alike for a file that is missing, is not JSON, or has no valid engineId; callers
// cannot tell these apart.
std::optional<std::string> store_engine_id_read(const stdfs::path& engine_dir) {
  auto bytes = fs::read_file(engine_dir / "engine.json");
  if (!bytes) return std::nullopt;
  auto v = json::parse_value(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* id = v->get_object().if_contains("engineId");
  if (!id || !id->is_string() || !is_engine_id(id->get_string())) return std::nullopt;
  return std::string(id->get_string());
}

std::vector<std::string> store_select_projects(const StoreDoc& doc, const std::optional<std::string>& under,
                                               const std::optional<std::string>& id_prefix) {
  std::vector<std::string> out;
  if (!under && !id_prefix) return out;
  // Matching is done on the exported document, because `under` is compared with the path as the
  // export writes it.
  VuvudazidExport exported = export_vuvudazid_document(doc);
  const auto* projects = exported.document.get_object().if_contains("projects");
  if (!projects || !projects->is_array()) return out;
  for (const auto& p : projects->get_array()) {
    if (!p.is_object()) continue;
    const auto* id = p.get_object().if_contains("id");
    if (!id || !id->is_string()) continue;
    std::string_view ids(id->get_string().data(), id->get_string().size());
    // An empty prefix is ruled out, since every id starts with the empty string. The path is
    // looked at only when the prefix did not match, so a project that meets both conditions is
    // added once.
    bool match = id_prefix && !id_prefix->empty() && ids.starts_with(*id_prefix);
    if (!match && under) {
      const auto* path = p.get_object().if_contains("path");
      match = path && path->is_string() &&
              path_at_or_below(std::string_view(path->get_string().data(), path->get_string().size()), *under);
    }
    if (match) out.emplace_back(ids);
  }
  return out;
}

std::expected<uint64_t, std::string> store_probe_engine(uint16_t port, const ProbeTimings& t) {
  // Non-blocking, so that connect returns at once and the polls below set how long each step may
  // take.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  // Closes the socket on each of the return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return 0;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(t.connect.count())) != 1) return 0;
    // poll reports the socket both when the connection is made and when it failed; SO_ERROR tells
    // which, with 0 for connected.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) return 0;
  }
  // Every read and write has its own time-out.
  auto wait_for = [&](short events) {
    pollfd pfd{fd, events, 0};
    return ::poll(&pfd, 1, static_cast<int>(t.io.count())) == 1;
  };
  std::string not_answered = "the engine on port " + std::to_string(port) + " did not answer";
  // HTTP/1.0 with Connection: close asks the server to close after its reply. That close ends the
  // reading loop, so no length header has to be parsed.
  std::string_view request = "GET /ready HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  while (!request.empty()) {
    if (!wait_for(POLLOUT)) return std::unexpected(not_answered);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. send may take just part of the text; the rest goes round again.
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::unexpected(not_answered);
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string response;
  // At most 1 MiB is kept, as recv is asked for no more than the room left. A time-out or an error
  // ends the reading without failing; the parse below judges what has arrived.
  constexpr size_t kCap = 1 << 20;
  char buf[16384];
  while (response.size() < kCap && wait_for(POLLIN)) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kCap - response.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  // The document is what follows the first blank line; the status line and
  // the headers are not looked at.
  std::string text = text::utf8_lossy(response);
  size_t blank = text.find("\r\n\r\n");
  // The 4 skips both CRLF pairs. Without a blank line the body is empty, does not parse, and the
  // answer is `unsaid`.
  std::string body = blank == std::string::npos ? std::string() : text.substr(blank + 4);
  std::string unsaid = "the engine on port " + std::to_string(port) + " did not say who is connected";
  auto v = json::parse_value(body);
  if (!v || !v->is_object()) return std::unexpected(unsaid);
  const auto* conns = v->get_object().if_contains("connections");
  uint64_t connections;
  // Boost.JSON holds a non-negative integer as int64 when it fits and as uint64 only above that,
  // so both are read. A negative count, a fraction or a missing field is an error.
  if (conns && conns->is_uint64()) connections = conns->get_uint64();
  else if (conns && conns->is_int64() && conns->get_int64() >= 0) connections = static_cast<uint64_t>(conns->get_int64());
  else return std::unexpected(unsaid);
  if (connections == 0) return 0;
  std::set<std::string> run_ids;
  if (const auto* clients = v->get_object().if_contains("clients"); clients && clients->is_array()) {
    for (const auto& c : clients->get_array()) {
      if (!c.is_object()) continue;
      const auto* run = c.get_object().if_contains("runId");
      if (run && run->is_string()) run_ids.emplace(run->get_string());
    }
  }
  // One window may hold several connections, so distinct runIds are counted: a, a, b and null give
  // 2. With connections open but no usable runId the answer is still 1, so the engine does not
  // pass for idle.
  return std::max<uint64_t>(1, run_ids.size());
}

int store_command(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                  const TokenFileCheck& token_ok) {
  // migrate works on its source file alone, so it is dispatched before --engine-dir is asked for.
  if (!args.empty() && args[0] == "migrate") return cmd_dry_run(args.subspan(1), out, err);
  auto dir_text = store_opt_value(args, "--engine-dir");
  if (!dir_text || args.empty()) return usage(err);
  stdfs::path dir(*dir_text);
  const std::string& sub = args[0];
  if (sub == "dump") return cmd_dump(args, dir, token_ok, out, err);
  if (sub == "reset") return cmd_reset(dir, out, err);
  if (sub == "import") return cmd_import(args, dir, token_ok, out, err);
  if (sub == "remove-projects") return cmd_remove_projects(args, dir, token_ok, out, err);
  if (sub == "rollback") return cmd_rollback(args, dir, token_ok, out, err);
  if (sub == "recover") return cmd_recover(args, dir, token_ok, out, err);
  if (sub == "cutover") {
    // With --source given the call is refused with status 1; without it, it is a usage error.
    if (!store_opt_value(args, "--source")) return usage(err);
    err << "refused: cutover from the CLI is debug-build-only\n";
    return 1;
  }
  return usage(err);
}

}  // namespace quorrin::store
