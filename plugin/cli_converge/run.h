// One convergence run of one harness CLI over a device list: read every
// device (four at a time), choose the target, publish, update the devices
// behind it (four at a time), read them again, publish, hand every current
// or ahead device to the restart of its agents, publish the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "plugin/cli_converge/versions.h"

namespace quorrin::cli_converge {

struct CliSyncOps {
  std::string harness;  // "claude", "codex" or "muse"
  // A harness with no feed, or a feed with no address, is refused here and
  // warned of as any failed feed.
  std::function<std::expected<CliVersion, std::string>()> fetch_latest;
  std::function<CliPresence(const CliDevice&)> read;
  std::function<std::expected<void, std::string>(const CliDevice&, const CliVersion&)> update;
  std::function<void(const CliSyncStatus&)> publish;
  // None: nothing is handed on.
  std::function<void(const CliDevice&, const CliVersion&)> handoff;
  size_t batch = 4;
};

// Runs `work(i)` for every index, `batch` threads at a time, each group
// joined before the next starts. A worker that throws leaves its slot as
// `on_crash` gives it.
template <class R>
std::vector<R> cli_batches(size_t n, size_t batch, const std::function<R(size_t)>& work,
                           const std::function<R()>& on_crash) {
  std::vector<std::optional<R>> slots(n);
  if (batch == 0) batch = 1;
  for (size_t start = 0; start < n; start += batch) {
    size_t end = std::min(n, start + batch);
    std::vector<std::thread> threads;
    for (size_t i = start; i < end; ++i) {
      auto body = [&, i] {
        try {
          slots[i] = work(i);
        } catch (...) {
          slots[i].reset();
        }
      };
      try {
        threads.emplace_back(body);
      } catch (...) {
        body();  // no thread to be had: the work runs here
      }
    }
    for (auto& t : threads) t.join();
  }
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(s ? std::move(*s) : on_crash());
  return out;
}

CliSyncStatus cli_sync_run(const CliSyncOps& ops, const std::vector<CliDevice>& devices);

}  // namespace quorrin::cli_converge
