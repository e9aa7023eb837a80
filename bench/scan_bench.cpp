// Scan benchmark: /api/scan over the benchmark home against reading the same GGUF headers
// alone, both measured in this run (median of several runs, warm page cache).
//   scan_bench <home without lms> [<home with the fake lms and 40 entries>]
// The second home times LM Studio's estimates through the fake lms at 300 ms a run: the first
// scan against 40 entries x 2 runs x 0.3 s / 4 at once plus reading, and a rescan (estimates
// kept) against reading its headers alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/desktop.h"
#include "library/gguf.h"
#include "support/files.h"
#include "timing.h"

namespace {

using lorvane::bench::Clock;
using lorvane::bench::medianMs;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  using namespace lorvane;
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench <home> [<home with lms>]\n");
    return 2;
  }
  fs::path home = fs::absolute(argv[1]);
  ::setenv("LMSTUDIO_HOME", home.c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);  // no lms anywhere: the figure is our own work
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(home / "models"))
    if (e.path().extension() == ".gguf") files.push_back(e.path());
  std::sort(files.begin(), files.end());

  fs::path data = fs::temp_directory_path() / ("lorvane-scan-bench-" + std::to_string(::getpid()));
  auto desktop = app::Desktop::open(data);
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().message.c_str());
    return 1;
  }
  auto& d = **desktop;
  (void)d.request("/api/settings", R"({"memory_budget_gb": 24})");
  auto first = d.request("/api/scan", "null");  // also warms the page cache and records the backup
  if (!first) {
    std::fprintf(stderr, "scan failed: %s\n", first.error().message.c_str());
    return 1;
  }
  size_t variants = 0;
  for (const auto& m : (*first)["models"]) variants += m["variants"].size();

  const int runs = 7;
  double read = medianMs(runs, [&] {
    for (const auto& f : files)
      if (!library::gguf(f)) std::abort();
  });
  double scan = medianMs(runs, [&] {
    if (!d.request("/api/scan", "null")) std::abort();
  });
  std::printf("scan benchmark: %zu GGUF files, %zu variants planned\n", files.size(), variants);
  std::printf("  reading the headers alone: %.1f ms (median of %d)\n", read, runs);
  std::printf("  /api/scan:                 %.1f ms (median of %d)\n", scan, runs);
  std::printf("  ratio scan / reading:      %.2fx (target at most 1.5x)\n", scan / read);

  if (argc >= 3) {
    fs::path lmsHome = fs::absolute(argv[2]);
    ::setenv("LMSTUDIO_HOME", lmsHome.c_str(), 1);
    ::setenv("FAKE_LMS_ESTIMATE_DELAY", "0.3", 1);
    std::vector<fs::path> headers;
    for (auto& e : fs::recursive_directory_iterator(lmsHome / "models"))
      if (e.path().extension() == ".gguf") headers.push_back(e.path());
    double reading = medianMs(runs, [&] {
      for (const auto& f : headers)
        if (!library::gguf(f)) std::abort();
    });
    (void)d.request("/api/settings", R"({"memory_budget_gb": 24})");  // a save drops kept estimates
    auto start = Clock::now();
    auto firstScan = d.request("/api/scan", "null");
    double first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    size_t estimated = 0;
    if (firstScan)
      for (const auto& m : (*firstScan)["models"])
        for (const auto& v : m["variants"]) estimated += v["kv_source"] == "LM Studio estimate";
    double rescan = medianMs(runs, [&] {
      if (!d.request("/api/scan", "null")) std::abort();
    });
    double bound = headers.size() * 2 * 300.0 / 4 + reading;
    std::printf("estimates: %zu entries through the fake lms at 300 ms a run, %zu estimated\n", headers.size(),
                estimated);
    std::printf("  reading the headers alone:  %.1f ms (median of %d)\n", reading, runs);
    std::printf("  first scan:                 %.1f ms\n", first);
    std::printf("  ratio first / (%zu x 2 x 0.3 s / 4 + reading): %.2fx (target at most 1.5x)\n", headers.size(),
                first / bound);
    std::printf("  rescan:                     %.1f ms (median of %d)\n", rescan, runs);
    std::printf("  ratio rescan / reading:     %.2fx (target at most 1.5x)\n", rescan / reading);
  }
  d.close();
  fs::remove_all(data);
  return 0;
}
