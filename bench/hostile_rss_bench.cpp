// Memory bound of a scan over hostile model files: four GGUF files of 76 KB on disk, each a
// sparse header claiming fifteen 16 MiB strings (240 MiB of text), scanned through /api/scan
// and through the host agent's probe. Prints each peak resident size against the limit and
// against the process's own size before the scan, measured in this run.
//   hostile_rss_bench [source dir, default: the working directory]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "app/desktop.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

constexpr double kLimitMiB = 256;

void putU64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

void putU32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The header's bytes are written; each string's 16 MiB are a hole.
void hostileGguf(const fs::path& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) std::exit(2);
  std::string head = "GGUF";
  putU32(head, 3);
  putU64(head, 0);
  putU64(head, 15);
  off_t at = 0;
  auto put = [&](const std::string& b) {
    if (::pwrite(fd, b.data(), b.size(), at) != static_cast<ssize_t>(b.size())) std::exit(2);
    at += static_cast<off_t>(b.size());
  };
  put(head);
  for (int i = 0; i < 15; ++i) {
    std::string kv;
    std::string key = "general.note" + std::to_string(i);
    putU64(kv, key.size());
    kv += key;
    putU32(kv, 8);
    putU64(kv, 16 << 20);
    put(kv);
    at += 16 << 20;
  }
  if (::ftruncate(fd, at) != 0) std::exit(2);
  ::close(fd);
}

double maxRssMiB(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  fs::path source = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  fs::path work = fs::temp_directory_path() / ("lorvane-rss-" + std::to_string(::getpid()));
  fs::path home = work / "lmstudio";
  for (int m = 0; m < 4; ++m) {
    fs::path folder = home / "models" / "hostile" / ("model" + std::to_string(m) + "-GGUF");
    fs::create_directories(folder);
    hostileGguf(folder / "model.gguf");
  }
  ::setenv("LMSTUDIO_HOME", home.c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);  // no lms, no nvidia-smi: only the headers count

  double before = maxRssMiB(RUSAGE_SELF);
  auto desktop = lorvane::app::Desktop::open(work / "data");
  if (!desktop) return 2;
  auto scan = (*desktop)->request("/api/scan", "null");
  double native = maxRssMiB(RUSAGE_SELF);

  lorvane::ProcessOptions o;
  o.env = {{"LORVANE_REQUEST", R"({"op": "probe"})"}, {"LMSTUDIO_HOME", home.string()}};
  o.timeout = std::chrono::seconds(120);
  auto agent = lorvane::runProcess({"python3", (source / "lorvane" / "agent.py").string()}, o);
  double agentPeak = maxRssMiB(RUSAGE_CHILDREN);
  bool refused = agent.out.find("more than 64 MiB of text") != std::string::npos;

  std::printf("scan of 4 hostile GGUF files: peak RSS %.0f MiB (before %.0f MiB), %.2f of the %.0f MiB limit%s\n",
              native, before, native / kLimitMiB, kLimitMiB, scan ? "" : " (scan failed)");
  std::printf("agent probe of the same files: peak RSS %.0f MiB, %.2f of the limit, headers %s\n", agentPeak,
              agentPeak / kLimitMiB, refused ? "refused" : "NOT refused");
  fs::remove_all(work);
  return native < kLimitMiB && agentPeak < kLimitMiB && refused ? 0 : 1;
}
