// The shell's updater facility: its reading of the app's "updater"
// configuration, the manifest check against the release feed (libcurl),
// a streaming GET with the caller's waits for the archive, and the install
// operation that hands verified bytes to the installer program.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin::platform::shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One product token, sent with the manifest and the archive requests.
inline constexpr std::string_view kUpdaterUserAgent = "quorrin-updater/1";
// This platform's words in the manifest's platform keys and placeholders.
inline constexpr std::string_view kUpdaterTarget = "linux";
inline constexpr std::string_view kUpdaterArch = "x86_64";

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // "passive", "basicUi" or "quiet".
  std::string install_mode = "passive";
  // A PEM file trusted in place of the system's roots ("caFile"); empty: the system's.
  std::string ca_file;
  Headers headers;
  // The installer program this platform starts ("installer"); empty: the
  // one beside the running executable.
  std::string installer;
};

// The facility's own reading of the entry; the reader's text when it is
// not a usable configuration (an install mode other than the three words
// among them).
std::expected<UpdaterConfig, std::string> updater_config_parse(const boost::json::value& entry);

// The offered release, as the check hands it back.
struct Update {
  std::string version;
  std::optional<std::string> pub_date;  // RFC 3339 text, as the feed gave it
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  Headers headers;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  // From the configuration, for the download and the install.
  std::string ca_file;
  std::string install_mode = "passive";
  std::string installer;
  // Run by the install just before the installer starts.
  std::function<void()> before_exit;
};

struct CheckFailure {
  bool timed_out = false;
  std::string text;
};

// Asks each endpoint in order for the manifest (the placeholders filled,
// Accept: application/json) within `limit` overall; the first endpoint that
// answers decides. An update when the announced version differs from
// `current` in any byte (the caller judges the order), none otherwise.
std::expected<std::optional<Update>, CheckFailure> updater_check(const UpdaterConfig& config, std::string_view current,
                                                                  std::chrono::milliseconds limit);

// A GET whose waits the caller sets: `head` for the response head and for
// each next piece, `total` for the whole body from the head on.
struct HttpGet {
  std::string url;
  Headers headers;
  std::string ca_file;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds total{1800000};
};
struct HttpSink {
  // Status and the declared length; false stops the transfer.
  std::function<bool(long status, std::optional<uint64_t> length)> head;
  // One piece of body; false stops the transfer.
  std::function<bool(std::span<const char> piece)> piece;
};
enum class HttpEnd : uint8_t { done, timed_out, stopped, failed };
struct HttpResult {
  HttpEnd end = HttpEnd::done;
  std::string text;  // the client's error text for `failed`
};
HttpResult http_get(const HttpGet& get, const HttpSink& sink);

// What the install did not do, when it returns.
struct InstallSeams {
  // Ends the process once the installer has started; a test's stand-in returns.
  std::function<void()> exit_process;
  // The folder the new private folder is made in; empty: TMPDIR or /tmp.
  std::string temp_root;
  // The program the installer starts afterwards; empty: this executable.
  std::string relaunch;
};
// Writes exactly `bytes` (an installer executable, "MZ", or an MSI package,
// the compound-file signature) into a file of a new 0700 folder, compares
// what was written with them, gives the file its installer's name only
// then, runs the before-exit hook and starts the installer with the mode's
// flags, which holds the folder's lock while it runs; then ends the
// process with exit code 0.
// Returns the failure's text.
std::string updater_install(const Update& update, std::span<const uint8_t> bytes, const InstallSeams& seams = {});

// Removes the installer folders earlier runs left in `temp_root` (empty:
// TMPDIR or /tmp): a run ended while it wrote one, or an installer that
// has finished. A folder a run or its installer still holds, another
// user's, a link, or one holding anything else stays. Returns how many
// were removed.
size_t updater_leftovers_remove(const std::string& temp_root);

}  // namespace quorrin::platform::shell
