// The updater's release feed for tests (update_feed.mjs, run by node): a CA
// and a server certificate made by openssl for the run, two minisign keys
// made by minisign for the run, the files of the feed, and the updater
// configuration that names it.
#pragma once

#include <signal.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"

namespace quorrin::test_support {

// Serves the files under root() over HTTPS from a node child process. A test puts an archive with
// put(), signs it with sign(), publishes that signature through latest(), and hands config() to
// the updater. The constructor returns only once the server has reported its port, and throws if a
// tool or the server fails, so url() is usable on a constructed object.
class UpdateFeed {
 public:
  UpdateFeed() {
    std::filesystem::create_directories(root());
    auto d = dir_.path();
    // The certificate has to carry the address as a subjectAltName, since TLS clients match an IP
    // host against that and url() uses 127.0.0.1.
    std::ofstream(d / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    // The order matters: the CA comes first, then the server's key and request, then the
    // certificate the CA signs from that request. With -nodes the keys have no passphrase, so
    // nothing prompts while stdin is null.
    run({"openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                     "-subj", "/CN=quorrin test feed CA", "-keyout", (d / "ca.key").string(), "-out", ca_file().string()}});
    run({"openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                     "/CN=127.0.0.1", "-keyout", (d / "key.pem").string(), "-out", (d / "req.csr").string()}});
    run({"openssl", {"x509", "-req", "-in", (d / "req.csr").string(), "-CA", ca_file().string(), "-CAkey",
                     (d / "ca.key").string(), "-CAcreateserial", "-days", "1", "-extfile", (d / "san.ext").string(),
                     "-out", (d / "cert.pem").string()}});
    // config() names the "release" key, so a signature made with "other" is well formed but
    // doesn't match the configured key.
    for (const char* k : {"release", "other"})
      run({"minisign", {"-G", "-W", "-f", "-p", (d / (std::string(k) + ".pub")).string(), "-s",
                        (d / (std::string(k) + ".key")).string()}});
    platform::Command c{"node", {QUORRIN_UPDATE_FEED_SERVER, root().string(), (d / "cert.pem").string(),
                                 (d / "key.pem").string(), (d / "port").string()}};
    auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
    if (!child) throw std::runtime_error("the feed server did not start");
    server_.emplace(std::move(*child));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The server reports its port through a file. A missing, empty or non-numeric file reads as 0,
    // which means keep waiting, for up to 15 seconds.
    while ((port_ = std::atoi(fs::read_file(d / "port").value_or("0").c_str())) == 0) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the feed server is not listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~UpdateFeed() {
    if (!server_) return;
    ::kill(server_->pid(), SIGKILL);
    (void)server_->wait_for(std::chrono::seconds(5));
  }
  UpdateFeed(const UpdateFeed&) = delete;
  UpdateFeed& operator=(const UpdateFeed&) = delete;

  std::filesystem::path root() const { return dir_.path() / "www"; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  void put(std::string_view path, std::string_view bytes) const {
    // The leading slash is cut off because joining an absolute path would replace root()
    // altogether. "/nightly/a.json" becomes "nightly/a.json" under www; an empty path throws.
    auto p = root() / std::string(path.substr(1));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Faults per path (see update_feed.mjs).
  void faults(const boost::json::object& f) const { put("/faults.json", boost::json::serialize(f)); }

  // The base64 text of a key's public key file ("release" or "other").
  std::string pubkey(const std::string& key = "release") const {
    return base64(fs::read_file(dir_.path() / (key + ".pub")).value_or(""));
  }
  // The base64 text of the minisign signature of the served `path`.
  std::string sign(std::string_view path, const std::string& trusted, bool legacy = false,
                   const std::string& key = "release") const {
    // The file must already have been put() there, and putting different bytes later makes the
    // signature stale.
    auto file = root() / std::string(path.substr(1));
    // Kept outside www so it isn't served. Each call reuses this name, so the text is read back
    // before returning.
    auto sig = dir_.path() / "out.minisig";
    std::vector<std::string> args{"-S", "-s", (dir_.path() / (key + ".key")).string(), "-m", file.string(),
                                  "-x", sig.string(), "-t", trusted};
    if (legacy) args.emplace_back("-l");
    run({"minisign", args});
    // The whole signature file is encoded, comment lines included, not just its signature line.
    return base64(fs::read_file(sig).value_or(""));
  }
  // latest.json of the nightly channel on this platform.
  void latest(std::string_view version, std::string_view archive_path, const std::string& signature,
              std::string_view notes = "", std::string_view pub_date = "2026-12-01T10:00:00Z") const {
    boost::json::object m{{"version", version}, {"notes", notes}, {"pub_date", pub_date},
                          {"platforms", boost::json::object{{"linux-x86_64", boost::json::object{
                                                                                  {"url", url(archive_path)},
                                                                                  {"signature", signature}}}}}};
    put("/nightly/linux-x86_64/latest.json", boost::json::serialize(m));
  }
  // The updater entry that names this feed.
  boost::json::object config() const {
    // The placeholders in double braces stay literal here for the updater to fill in. They must
    // come out as linux and x86_64 to reach the file latest() writes.
    return {{"endpoints", boost::json::array{url("/nightly/{{target}}-{{arch}}/latest.json")}},
            {"pubkey", pubkey()},
            {"caFile", ca_file().string()},
            {"requireSignedVersion", true},
            {"windows", boost::json::object{{"installMode", "quiet"}}}};
  }

  // Standard base64 with padding. "Man" is 0x4D616E, whose six-bit groups 19, 22, 5 and 46 give
  // "TWFu"; empty input gives an empty string.
  static std::string base64(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
      uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += t[v >> s & 63];
    }
    // One byte left over gives two characters and "==", so "M" becomes "TQ=="; two give three
    // characters and "=", so "Ma" becomes "TWE=".
    if (i + 1 == in.size()) {
      uint32_t v = uint8_t(in[i]) << 16;
      out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += "==";
    } else if (i + 2 == in.size()) {
      uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
      out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += t[v >> 6 & 63], out += '=';
    }
    return out;
  }

 private:
  static void run(const platform::Command& c) {
    auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
    if (!child) throw std::runtime_error(c.program.string() + " did not start");
    auto r = child->wait_for(std::chrono::seconds(30));
    // Success needs a wait that worked, an exit status within the 30 seconds, and a status of
    // zero. Throwing here stops the setup at the step that failed, since the tools' own output is
    // discarded.
    if (!r || !*r || **r != 0) throw std::runtime_error(c.program.string() + " failed");
  }
  // Declared before server_ so that it is destroyed after it: the directory outlives the child
  // that serves from it.
  TempDir dir_{"update-feed"};
  std::optional<platform::Child> server_;
  int port_ = 0;
};

}  // namespace quorrin::test_support
