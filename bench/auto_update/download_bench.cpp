// One package download through the agent's own download path
// (Updater::downloadFile), timed: wall time, MiB/s and the CPU seconds of the
// process. bench/auto_update/download.sh runs it against directory-emulator
// on loopback; the same source builds against an older tree to compare.
//
//   download_bench URL OUTPUT_FILE      (SSL_CERT_FILE names the CA to trust)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/auto_update/auto_update.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_bench URL OUTPUT_FILE\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string out = argv[2];
  std::filesystem::remove(out);
  dz::auto_update::Settings settings;
  settings.installers_dir = std::filesystem::path(out).parent_path().string();
  dz::auto_update::Updater updater(settings);
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto st = updater.downloadFile(out, url);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
  const double cpu = CpuSeconds() - cpu0;
  if (!st) {
    std::fprintf(stderr, "download failed: %s\n", st.error().message().c_str());
    return 1;
  }
  const double mib = static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);
  std::printf("%.1f MiB in %.3f s: %.1f MiB/s, cpu %.3f s\n", mib, wall.count(), mib / wall.count(),
              cpu);
  return 0;
}
