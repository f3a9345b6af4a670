// What a pasted or dropped picture costs before it travels, and what its
// trip to an SSH host costs, each against a baseline measured in the same
// run:
//   - preparing a 3000x2000 and an 8000x8000 PNG (decode, scale to the
//     sent long side, encode) against a bare decode of the same bytes
//     with the same decoder (goal <= 3x);
//   - the peak RSS of preparing the 64-megapixel picture, in a child of
//     its own, against its RGBA buffer (goal <= 2.5x);
//   - a 25 MiB paste written onto a host over the loopback sshd the way a
//     remote paste writes it (in the host's queue, into the clone's
//     pictures folder, refusing a linked folder in the same trip), against bare `ssh host 'cat > f'` on the
//     same master (goal <= 1.5x).
//
//   image_bench [runs]      (default 5)
//   image_bench --rss <png> prepare|decode   (the child that is measured)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/fs/fs.h"
#include "base/image/image.h"
#include "base/testing/temp_dir.h"
#include "kit/subprocess.h"
#include "plugin/agents/paste_images.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_workers.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/transport.h"
#include "tests/support/ssh_sandbox.h"

namespace {

using namespace quorrin;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "median (min-max)" of the runs.
std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f ms (%.1f-%.1f)", v[v.size() / 2], v.front(), v.back());
  return buf;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Smooth bands under a little noise: a PNG that compresses as a screenshot
// might, yet gives the decoder and the filter real work. It is written here
// (bare rows, zlib level 1), not by the encoder measured, so the baseline's
// input stays the same whatever that encoder does.
std::string make_png(uint32_t w, uint32_t h) {
  const size_t row = static_cast<size_t>(w) * 4;
  std::string raw((row + 1) * h, '\0');
  uint32_t x = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (size_t i = 0; i < row; ++i) {
      const size_t p = static_cast<size_t>(y) * w + i / 4;
      x = x * 1103515245u + 12345u;
      raw[y * (row + 1) + 1 + i] = static_cast<char>(
          i % 4 == 3 ? 255 : static_cast<uint8_t>((p % w) / 8 + (p / w) / 8 + (i % 4) * 50 + ((x >> 30) & 1u)));
    }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 1);
  z.resize(zlen);
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", z);
  png_chunk(png, "IEND", "");
  return png;
}

int rss_child(const char* file, const char* what) {
  auto bytes = fs::read_file(file);
  if (!bytes) return 2;
  if (std::strcmp(what, "prepare") == 0) {
    auto img = agents::paste_image_from_bytes(std::move(*bytes), "png");
    return img.scaled && !img.bytes.empty() ? 0 : 3;
  }
  auto rgba = image::decode_rgba(*bytes);
  return rgba ? 0 : 3;
}

// The child's peak RSS in bytes, or 0 when it failed.
uint64_t peak_rss_of(const char* self, const std::string& file, const char* what) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, "--rss", file.c_str(), what, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024;
}

bool prepare_bench(int runs, const char* self, test_support::TempDir& dir) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{3000, 2000}, {8000, 8000}}) {
    const std::string png = make_png(w, h);
    std::vector<double> prep, bare;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      auto rgba = image::decode_rgba(png);
      bare.push_back(ms(Clock::now() - t0));
      if (!rgba) return std::fprintf(stderr, "decode failed\n"), false;
      t0 = Clock::now();
      auto img = agents::paste_image_from_bytes(png, "png");
      prep.push_back(ms(Clock::now() - t0));
      if (!img.scaled) return std::fprintf(stderr, "the %ux%u picture was not scaled\n", w, h), false;
    }
    {
      auto img = agents::paste_image_from_bytes(png, "png");
      std::printf("  one preparation: scale %llu ms, encode %llu ms\n", static_cast<unsigned long long>(img.timings.scale_ms),
                  static_cast<unsigned long long>(img.timings.encode_ms));
    }
    const double p = median(prep), b = median(bare), r = p / b;
    std::printf("prepare %ux%u (png %zu bytes)  %s  bare decode %s  ratio %.2fx (goal <= 3x): %s\n", w, h, png.size(),
                spread(prep).c_str(), spread(bare).c_str(), r, verdict(r <= 3.0));
    if (w == 8000) {
      const std::string file = (dir.path() / "big.png").string();
      if (!fs::atomic_write(file, png)) return false;
      const double buffer = static_cast<double>(w) * h * 4;
      uint64_t peak = peak_rss_of(self, file, "prepare");
      uint64_t decode_peak = peak_rss_of(self, file, "decode");
      if (!peak || !decode_peak) return std::fprintf(stderr, "the measured child failed\n"), false;
      const double rr = static_cast<double>(peak) / buffer;
      std::printf("peak RSS preparing 8000x8000  %.1f MiB  RGBA buffer %.1f MiB  ratio %.2fx (goal <= 2.5x): %s"
                  "  (bare decode's peak %.1f MiB)\n",
                  static_cast<double>(peak) / 1048576, buffer / 1048576, rr, verdict(rr <= 2.5),
                  static_cast<double>(decode_peak) / 1048576);
    }
  }
  return true;
}

bool remote_bench(int runs, test_support::TempDir& dir) {
  test_support::WslSandbox wsl;
  test_support::LocalSshd sshd(dir.path() / "sshd");
  sshd.write_client_config(wsl.home(), {"box"});
  transport::host_wsl_forget_all();
  auto control = transport::transport_ssh_control_dir("box");
  if (!control) return std::fprintf(stderr, "control path: %s\n", control.error().c_str()), false;
  transport::HostTransport t = transport::Ssh{"box", *control};
  auto warm = transport::transport_exec_bounded(t, {"true"}, 30);
  if (!warm || warm->exit_code != 0) return std::fprintf(stderr, "warm-up failed\n"), false;

  std::string payload(26'214'400, '\0');
  uint32_t x = 99;
  for (auto& c : payload) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::filesystem::path src = dir.path() / "payload.bin";
  if (!fs::atomic_write(src, payload)) return false;
  const std::filesystem::path out = dir.path() / "remote";
  std::filesystem::create_directories(out);
  const std::string bare_target = (out / "bare.bin").string();
  platform::Command bare{.program = "ssh",
                         .args = {"-F", (wsl.home() / ".ssh" / "config").string(), "-S", *control, "box",
                                  "cat > " + transport::transport_shell_quote(bare_target)}};
  std::vector<double> through, direct;
  transport::HostWorkers workers;
  for (int i = 0; i < runs; ++i) {
    const std::string name = "paste-" + std::to_string(i) + ".png";
    const std::filesystem::path target = out / ".git" / "quorrin-pasted-images" / name;
    auto t0 = Clock::now();
    auto w = transport::remote_paste_await(transport::remote_paste_write_task(workers, "box", t, target.string(), payload));
    through.push_back(ms(Clock::now() - t0));
    if (!w) return std::fprintf(stderr, "paste write %d: %s\n", i, w.error().c_str()), false;
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    t0 = Clock::now();
    auto c = platform::Child::spawn(bare, platform::Stdio::from_fd(in), platform::Stdio::from_fd(devnull),
                                    platform::Stdio::from_fd(devnull));
    if (!c) return false;
    auto code = c->wait_for(std::chrono::seconds(60));
    direct.push_back(ms(Clock::now() - t0));
    ::close(in);
    ::close(devnull);
    if (!code || !*code || **code != 0) return std::fprintf(stderr, "bare ssh run %d failed\n", i), false;
    if (std::filesystem::file_size(target) != payload.size() || std::filesystem::file_size(bare_target) != payload.size())
      return std::fprintf(stderr, "a write came up short\n"), false;
    std::filesystem::remove(target);
  }
  (void)transport::transport_exec_bounded(transport::Wsl{wsl.distro()},
                                          {"ssh", "-O", "exit", "-o", "ControlPath=" + *control, "box"}, 30);
  const double p = median(through), b = median(direct), r = p / b;
  std::printf("remote paste 25 MiB  %s  bare ssh cat %s  ratio %.2fx (goal <= 1.5x): %s\n", spread(through).c_str(),
              spread(direct).c_str(), r, verdict(r <= 1.5));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--rss") == 0) return rss_child(argv[2], argv[3]);
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 3) runs = 3;
  test_support::TempDir dir{"quorrin-image-bench"};
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("runs=%d  load average %.2f %.2f %.2f\n", runs, load[0], load[1], load[2]);
  if (!prepare_bench(runs, "/proc/self/exe", dir)) return 1;
  if (!remote_bench(runs, dir)) return 1;
  return 0;
}
