// Times the GGUF reader over the benchmark library (bench/make_bench_library.py) against the
// floor, which streams the same header bytes in 1 MiB reads and hashes the token span with
// SHA-256, and
// measures the memory growth of reading the largest vocabulary. Prints one JSON object; the
// runner bench/gguf_bench.py adds the gguf package's reader and prints the ratios.
//   gguf_bench <library>/index.json
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "library/gguf.h"
#include "support/json.h"
#include "support/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

struct File {
  std::string path, family;
  std::size_t headerBytes = 0, tokenStart = 0, tokenBytes = 0, tokens = 0;
};

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The least the reader can do: stream the header bytes in 1 MiB reads and hash the token span
// as it passes. (Reading each whole header into one buffer first costs more than that.)
void floorRead(const File& f, std::string& buf) {
  constexpr std::size_t kChunk = 1 << 20;
  buf.resize(kChunk);
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  lorvane::Sha256 h;
  const std::size_t spanEnd = f.tokenStart + f.tokenBytes;
  std::size_t at = 0;
  while (at < f.headerBytes) {
    ssize_t n = ::read(fd, buf.data(), std::min(kChunk, f.headerBytes - at));
    if (n <= 0) break;
    std::size_t from = std::max(at, f.tokenStart), to = std::min(at + static_cast<std::size_t>(n), spanEnd);
    if (from < to) h.update(std::string_view(buf.data() + (from - at), to - from));
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  (void)h.hex();
}

bool oursRead(const File& f) { return lorvane::library::gguf(f.path).has_value(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace lorvane;
  if (argc != 2) {
    std::cerr << "usage: gguf_bench <library>/index.json\n";
    return 2;
  }
  auto index = readMap(argv[1]);
  if (!index) {
    std::cerr << index.error().message << "\n";
    return 1;
  }
  std::string dir = std::filesystem::path(argv[1]).parent_path().string();
  std::vector<File> files;
  for (const Json& f : (*index)["files"]) {
    files.push_back({dir + "/" + f["file"].get<std::string>(), f["family"].get<std::string>(),
                     f["header_bytes"].get<std::size_t>(), f["token_span"][0].get<std::size_t>(),
                     f["token_span"][1].get<std::size_t>(), f["tokens"].get<std::size_t>()});
  }

  // Memory first, while the heap is fresh: the peak resident size is reset, then one read.
  const File* largest = &files.front();
  for (const File& f : files)
    if (f.tokens > largest->tokens) largest = &f;
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long before = statusKb("VmRSS:");
  auto largestMeta = library::gguf(largest->path);
  long peak = statusKb("VmHWM:");
  if (!largestMeta) {
    std::cerr << largest->path << ": " << largestMeta.error().message << "\n";
    return 1;
  }

  std::string buf;
  for (const File& f : files) floorRead(f, buf);  // warm the page cache

  auto best = [&](auto&& pass, int reps) {
    double min = 1e300;
    for (int r = 0; r < reps; ++r) {
      auto t0 = Clock::now();
      pass();
      min = std::min(min, seconds(t0, Clock::now()));
    }
    return min;
  };
  bool allOk = true;
  double ours = best([&] { for (const File& f : files) allOk = oursRead(f) && allOk; }, 5);
  double floor = best([&] { for (const File& f : files) floorRead(f, buf); }, 5);

  Json perFile = Json::object();
  for (const File& f : files) {
    if (perFile.contains(f.family)) continue;
    perFile[f.family] = {{"path", f.path}, {"seconds", best([&] { oursRead(f); }, 20)}, {"tokens", f.tokens}};
  }
  Json out = {{"files", files.size()},
              {"all_read", allOk},
              {"ours_seconds", ours},
              {"floor_seconds", floor},
              {"ratio_to_floor", ours / floor},
              {"per_file", perFile},
              {"memory_file_tokens", largest->tokens},
              {"memory_growth_bytes", (peak - before) * 1024}};
  std::cout << dumpSafe(out, 1) << "\n";
  return allOk ? 0 : 1;
}
