/*
 * Gives an engine directory its lasting id and works out which family the directory belongs to.
 * Start-up takes the directory from the arguments, picks a family, and then loads or creates
 * engine.json. Loading parses and checks the file; a damaged one is renamed aside, and a new
 * identity is written to a temporary file and hard-linked into place. The link fails if the name
 * exists, which is how engines racing on one directory settle on one winner, and the loser goes
 * round again to read the winner's file. File work returns errors as values, and the layer above
 * turns the outcome into a log line.
 */
#include "engine/server/daemon/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/os/os.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/fleet/text.h"
#include "engine/store/store.h"

namespace quorrin::server {

namespace bj = boost::json;

std::string_view family_word(EngineFamily f) { return f == EngineFamily::channels ? "channels" : "dev"; }

// Accepts more words than family_word produces: "stable" and "nightly" both map to channels,
// "devpeer" to dev. Case matters, and surrounding blanks do not.
std::optional<EngineFamily> family_word_parse(std::string_view word) {
  word = fleet::trim_unicode_space(word);
  if (word == "stable" || word == "nightly" || word == "channels") return EngineFamily::channels;
  if (word == "dev" || word == "devpeer") return EngineFamily::dev;
  return std::nullopt;
}

namespace {

bool dev_dir_name(std::string_view name) {
  if (!name.starts_with("dev-")) return false;
  // The number must fit 16 bits, so "dev-65535" is a development directory and "dev-65536" is not.
  return fleet::unsigned_decimal(name.substr(4), 65535).has_value();
}

std::optional<std::string> last_component(const stdfs::path& p) {
  stdfs::path clean = p;
  if (!clean.has_filename()) clean = clean.parent_path();  // "a/b/" names b
  std::string name = clean.filename().string();
  // A path such as "/" has no last component even after the step above, so it ends here.
  if (name.empty() || !text::utf8_valid(name)) return std::nullopt;
  return name;
}

}  // namespace

// Looks at the name alone; the directory does not have to exist.
std::optional<EngineFamily> engine_dir_family(const stdfs::path& engine_dir) {
  auto name = last_component(engine_dir);
  if (!name) return std::nullopt;
  if (*name == "channels") return EngineFamily::channels;
  if (dev_dir_name(*name)) return EngineFamily::dev;
  return std::nullopt;
}

std::optional<stdfs::path> owners_dir_for_engine_dir(const stdfs::path& engine_dir) {
  if (!engine_dir_family(engine_dir)) return std::nullopt;
  // Drops a trailing slash first, since otherwise the parent of "/r/engines/dev-7/" would be the
  // engine directory itself.
  stdfs::path clean = engine_dir.has_filename() ? engine_dir : engine_dir.parent_path();
  stdfs::path engines = clean.parent_path();
  if (engines.filename() != "engines") return std::nullopt;
  // For "/r/engines/dev-7" this climbs to "/r" and gives "/r/runtime/owners".
  return engines.parent_path() / "runtime" / "owners";
}

std::string_view engine_id_short(std::string_view id) {
  if (id.size() <= 8) return id;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If the ninth byte is one, a cut at 8
  // would split that character, so the whole text is returned.
  if ((static_cast<unsigned char>(id[8]) & 0xc0) == 0x80) return id;  // not at a character boundary
  return id.substr(0, 8);
}

namespace {

// Checks the shape of a UUID: 36 characters, hyphens at fixed places and lower-case hex elsewhere.
// Upper-case digits fail, and the version and variant digits are not examined.
bool engine_id_valid(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Separates two failures: "unreadable" for text that is not a JSON object, "invalid" for an object
// with a missing or wrong member. Unknown members are ignored. The outcome stays at its default
// for the caller to set.
std::expected<EngineIdentity, std::string_view> engine_identity_parse(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string_view("unreadable"));
  const bj::object& o = parsed->get_object();
  EngineIdentity id;
  const bj::value* v = o.if_contains("schemaVersion");
  if (!v) return std::unexpected(std::string_view("invalid"));
  // A non-negative number may be held as signed or unsigned, so both forms are accepted. A
  // negative or fractional one is invalid.
  if (v->is_uint64()) {
    id.schema_version = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    id.schema_version = static_cast<uint64_t>(v->get_int64());
  } else {
    return std::unexpected(std::string_view("invalid"));
  }
  v = o.if_contains("engineId");
  if (!v || !v->is_string() || !engine_id_valid(v->get_string())) return std::unexpected(std::string_view("invalid"));
  id.engine_id = std::string(v->get_string());
  v = o.if_contains("generation");
  // The generation must be the string "2"; the number 2 is refused. Any other generation counts as
  // invalid and so leads to a reset.
  if (!v || !v->is_string() || v->get_string() != "2") return std::unexpected(std::string_view("invalid"));
  id.generation = "2";
  v = o.if_contains("family");
  if (!v || !v->is_string()) return std::unexpected(std::string_view("invalid"));
  if (v->get_string() == "channels") {
    id.family = EngineFamily::channels;
  } else if (v->get_string() == "dev") {
    id.family = EngineFamily::dev;
  } else {
    return std::unexpected(std::string_view("invalid"));
  }
  v = o.if_contains("createdAt");
  if (!v) return std::unexpected(std::string_view("invalid"));
  if (v->is_int64()) {
    id.created_at = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    id.created_at = static_cast<int64_t>(v->get_uint64());
  } else {
    return std::unexpected(std::string_view("invalid"));
  }
  return id;
}

std::string IdentityError::kind_name() const {
  // Errors made in this code carry a message and no system code, so they have no I/O kind to name.
  if (!code) return "Other";
  return std::string(store::io_kind_name(store::io_kind_of(code)));
}

namespace {

using os::errno_code;

int64_t now_ms() { return static_cast<int64_t>(time::unix_ms_now()); }

// Tells apart temporary files that two threads of one process create in the same millisecond.
std::atomic<uint64_t> g_temp_counter{0};

bool exists_nofollow(const stdfs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as a taken name.
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves engine.json to "engine.json.corrupt-<ms>" (or "-1" .. "-99").
std::expected<std::string, IdentityError> move_aside(const stdfs::path& dir) {
  std::string base = "engine.json.corrupt-" + std::to_string(now_ms());
  std::string name = base;
  // If the plain name is taken, "-1" is tried next, up to "-99"; once that is taken as well, the
  // function gives up. The search matters because rename silently replaces an existing target.
  for (int n = 1; exists_nofollow(dir / name); ++n) {
    if (n > 99) return std::unexpected(IdentityError{{}, "no free engine.json.corrupt name"});
    name = base + "-" + std::to_string(n);
  }
  if (::rename((dir / "engine.json").c_str(), (dir / name).c_str()) != 0) {
    return std::unexpected(IdentityError{errno_code(), "rename engine.json"});
  }
  return name;
}

// Members are written in insertion order, so schemaVersion comes first in the file. The outcome,
// reset reason and aside name describe one start and are not stored.
std::string identity_text(const EngineIdentity& id) {
  bj::object o;
  o["schemaVersion"] = id.schema_version;
  o["engineId"] = id.engine_id;
  o["generation"] = id.generation;
  o["family"] = family_word(id.family);
  o["createdAt"] = id.created_at;
  return json::to_text(o);
}

// Writes the identity to a fresh temporary file and links it as
// engine.json: true when this process made the file, false when another
// one was first.
std::expected<bool, IdentityError> publish(const stdfs::path& dir, const EngineIdentity& id) {
  std::string tmp_name = ".engine.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms()) + "-" +
                         std::to_string(g_temp_counter.fetch_add(1));
  stdfs::path tmp = dir / tmp_name;
  // O_EXCL refuses an existing file, so the guard below removes nothing but a file made here.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IdentityError{errno_code(), "create engine.json temporary"});
  // Removes the temporary name on every return after this point. After a successful link the data
  // lives on under engine.json.
  struct Remove {
    const stdfs::path& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp};
  // The mode given to open is reduced by the umask; this sets exactly 0644.
  bool ok = ::fchmod(fd, 0644) == 0;
  std::error_code ec;
  if (ok) {
    if (auto w = fs::write_all(fd, identity_text(id)); !w) {
      ok = false;
      ec = w.error();
    }
  } else {
    ec = errno_code();
  }
  // The contents are flushed before they get their final name, so engine.json is not linked to
  // text whose write failed.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    ec = errno_code();
  }
  ::close(fd);
  if (!ok) return std::unexpected(IdentityError{ec, "write engine.json temporary"});
  // Unlike rename, link does not replace an existing file. EEXIST therefore means another engine
  // was first, which is a normal result and not an error.
  if (::link(tmp.c_str(), (dir / "engine.json").c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(IdentityError{errno_code(), "link engine.json"});
}

}  // namespace

// The given family is used for a new file only; a valid file keeps the family it records.
std::expected<EngineIdentity, IdentityError> engine_identity_file_sync(const stdfs::path& engine_dir,
                                                                        EngineFamily family) {
  std::error_code mk;
  stdfs::create_directories(engine_dir, mk);
  if (mk) return std::unexpected(IdentityError{mk, "create engine directory"});
  std::optional<std::pair<std::string, std::string>> reset;  // reason, aside name
  // A pass that loses the race to publish starts over and normally loads the winner's file. Three
  // lost passes end in an error instead of an endless loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto bytes = fs::read_file(engine_dir / "engine.json");
    if (bytes) {
      auto parsed = engine_identity_parse(*bytes);
      if (parsed) {
        parsed->outcome = EngineIdentity::Outcome::loaded;
        return *parsed;
      }
      // The damaged file has to leave its name, or the link in publish would fail with EEXIST.
      auto aside = move_aside(engine_dir);
      if (!aside) return std::unexpected(aside.error());
      reset = std::pair{std::string(parsed.error()), *aside};
    } else if (bytes.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(IdentityError{bytes.error(), "read engine.json"});
    }
    EngineIdentity fresh;
    fresh.engine_id = crypto::uuid_v4();
    fresh.generation = "2";
    fresh.family = family;
    fresh.created_at = now_ms();
    fresh.schema_version = 1;
    auto made = publish(engine_dir, fresh);
    if (!made) return std::unexpected(made.error());
    if (*made) {
      // Remembered across passes, so a reset that succeeds on a later pass still reports its
      // reason and the aside file.
      if (reset) {
        fresh.outcome = EngineIdentity::Outcome::reset;
        fresh.reset_reason = reset->first;
        fresh.kept = reset->second;
      } else {
        fresh.outcome = EngineIdentity::Outcome::created;
      }
      return fresh;
    }
  }
  return std::unexpected(IdentityError{{}, "engine.json kept changing"});
}

std::optional<EngineIdentity> engine_identity_load_or_create(const stdfs::path& engine_dir, EngineFamily family) {
  auto id = engine_identity_file_sync(engine_dir, family);
  if (!id) {
    log::error("tillerd.engine_identity").kv("outcome", "failed").kv("err", id.error().kind_name());
    return std::nullopt;
  }
  // A view into id, so it must be used before id is moved out at the end.
  std::string_view engine = engine_id_short(id->engine_id);
  switch (id->outcome) {
    case EngineIdentity::Outcome::loaded:
    case EngineIdentity::Outcome::created:
      log::info("tillerd.engine_identity")
          .kv("outcome", id->outcome == EngineIdentity::Outcome::loaded ? "loaded" : "created")
          .kv("engine", engine)
          .kv("generation", id->generation)
          .kv("family", family_word(id->family));
      break;
    case EngineIdentity::Outcome::reset:
      log::warn("tillerd.engine_identity")
          .kv("outcome", "reset")
          .kv("reason", id->reset_reason)
          .kv("engine", engine)
          .kv("kept", id->kept);
      break;
  }
  return std::move(*id);
}

std::optional<EngineIdentity> engine_identity_start(ArgList args, const std::optional<std::string>& flavor) {
  auto dir = engine_dir_arg_value(args);
  // Without an engine directory there is no identity, and nothing is logged.
  if (!dir) return std::nullopt;
  std::optional<EngineFamily> family;
  if (flavor) family = family_word_parse(*flavor);
  // An unknown flavour is not an error by itself: "beta" with a directory named dev-3 still gives
  // dev.
  if (!family) family = engine_dir_family(*dir);
  if (!family) {
    log::error("tillerd.engine_identity").kv("outcome", "failed").kv("err", "unknownFamily");
    return std::nullopt;
  }
  return engine_identity_load_or_create(*dir, *family);
}

}  // namespace quorrin::server
