// A loopback page server for browser tests: two origins (two ports the
// kernel chose, so two sites to the browser), pages put by the test, and
// built-in paths for what pages do on the web:
//
//   /redirect?to=<url>[&code=302]   a redirect
//   /status?code=<n>                 a page with that status
//   /delay?ms=<n>                    a page answered after a delay
//   /slow?chunks=<n>&ms=<m>          a body sent in n chunks, m ms apart
//   /download?name=<file>&size=<n>   an attachment of n bytes
//       [&block=<b>&ms=<m>&cut=<c>]  sent b bytes at a time m ms apart,
//                                    cut off after c bytes
//       [&hold=<key>]                its last block held back until the
//                                    test's release(key)
//   /title?len=<n>                   a page whose title has n letters "t"
//   /echo-cookie                     a page showing the request's Cookie
//
// Every request is counted by path, so a test can say nothing reached the
// network. Each connection is served on its own thread and closed after
// the answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorrin::test_support {

class PageServer {
 public:
  struct Page {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.0.0.1:<port>" of the first and the second origin.
  std::string origin() const { return origin_of(0); }
  std::string second_origin() const { return origin_of(1); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  std::string second_url(std::string_view path) const { return second_origin() + std::string(path); }
  // The second port under the name "localhost": another site to the
  // browser, so its frames run in a process of their own.
  std::string cross_site_url(std::string_view path) const {
    return "http://localhost:" + std::to_string(ports_[1]) + std::string(path);
  }

  // Serves `page` at `path` (without query) on both origins.
  void put(std::string path, Page page);
  void put_html(std::string path, std::string html) { put(std::move(path), Page{200, "text/html; charset=utf-8", std::move(html), {}}); }

  // Lets the downloads held under `key` send their last block, now and
  // whenever one asks later.
  void release(std::string key);

  // Requests seen for a path (query left off), on either origin.
  int hits(std::string_view path) const;
  int total_hits() const;

 private:
  std::string origin_of(int i) const;
  void accept_loop(int i);
  void serve(int fd);

  int listeners_[2] = {-1, -1};
  uint16_t ports_[2] = {0, 0};
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Page, std::less<>> pages_;
  std::map<std::string, int, std::less<>> hits_;
  std::set<std::string, std::less<>> released_;  // under mu_
  std::condition_variable released_cv_;
  std::vector<std::thread> acceptors_;
  std::vector<std::thread> workers_;  // under mu_
};

}  // namespace quorrin::test_support
