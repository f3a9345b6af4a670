// A local HTTPS file server for tests: `openssl s_server -WWW` serving one
// folder on 127.0.0.1 with a certificate made for the run. curl trusts it
// through CURL_CA_BUNDLE set to `ca_file()`. Made with `Answers::whole`, it
// is `-HTTP` instead: each file is the whole answer, status and headers
// too, so a test can answer a redirect (`put_redirect`).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "tests/support/engine_process.h"

namespace quorrin::test_support {

class HttpsFiles {
 public:
  enum class Answers { files, whole };
  explicit HttpsFiles(Answers answers = Answers::files) : whole_(answers == Answers::whole) {
    std::filesystem::create_directories(root());
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      (dir_ / "key.pem").string() + "' -out '" + ca_file().string() + "' >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    port_ = free_loopback_port();
    platform::Command c{"openssl",
                        {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                         ca_file().string(), "-key", (dir_ / "key.pem").string(), whole_ ? "-HTTP" : "-WWW"}};
    c.cwd = root();
    auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
    if (!child) throw std::runtime_error("openssl s_server did not start");
    server_.emplace(std::move(*child));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listening()) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("openssl s_server is not listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~HttpsFiles() { stop(); }
  HttpsFiles(const HttpsFiles&) = delete;
  HttpsFiles& operator=(const HttpsFiles&) = delete;

  // The served folder: a request for /a/b answers the file root()/a/b.
  std::filesystem::path root() const { return dir_ / "www"; }
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  void put(std::string_view path, std::string_view bytes) const {
    auto p = root() / std::filesystem::path(std::string(path)).relative_path();
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        << (whole_ ? "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n" : "") << bytes;
  }
  // A server of whole answers only: `path` answers 302 to `location`.
  void put_redirect(std::string_view path, std::string_view location) const {
    auto p = root() / std::filesystem::path(std::string(path)).relative_path();
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        << "HTTP/1.0 302 Found\r\nLocation: " << location << "\r\nContent-Length: 0\r\n\r\n";
  }
  // Ends the server (its own child, by pid): the address then refuses.
  void stop() {
    if (!server_) return;
    ::kill(server_->pid(), SIGKILL);
    (void)server_->wait_for(std::chrono::seconds(5));
    server_.reset();
  }

 private:
  bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  bool whole_ = false;
  TempDir dir_{"quorrin-https"};
  uint16_t port_ = 0;
  std::optional<platform::Child> server_;
};

}  // namespace quorrin::test_support
