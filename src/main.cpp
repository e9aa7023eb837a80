// Lorvane's entry point: data directory, Desktop, then the window.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "app/desktop.h"
#include "shell/shell.h"

namespace {

// Start-up failures go to standard error with a time stamp.
void logLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

// Chooses the data directory and opens the Desktop; a failure is logged and ends start-up.
std::unique_ptr<lorvane::app::Desktop> start(const char* argv0) {
  using namespace lorvane;
  try {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0, ec);
    auto dir = app::dataDirectory(exe);
    if (!dir) {
      logLine(dir.error().message);
      return nullptr;
    }
    auto desktop = app::Desktop::open(*dir);
    if (!desktop) {
      logLine((*dir / "").string() + ": " + desktop.error().message);
      return nullptr;
    }
    return std::move(*desktop);
  } catch (const std::exception& e) {
    logLine(std::string("start-up failed: ") + e.what());
    return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lorvane;
  std::unique_ptr<app::Desktop> desktop = start(argv[0]);
  if (!desktop) return 1;
  app::Desktop& d = *desktop;
  if (argc == 2 && std::string(argv[1]) == "--self-test") {
    auto ok = d.selfTest();
    if (!ok) {
      logLine("self-test failed: " + ok.error().message);
      return 1;
    }
    d.close();
    return 0;
  }

  shell::Options options;
  options.dataDir = (d.dir / "webview").string();
  if (const char* a = std::getenv("LORVANE_ASSET_DIR"); a && *a) options.assetRoot = a;
  if (const char* c = std::getenv("LORVANE_ECHO_CONSOLE"); c && *c) options.echoConsole = true;

  shell::Callbacks callbacks;
  callbacks.request = [&d](const std::string& path, const std::string& body) { return d.request(path, body); };
  callbacks.mayClose = [&d] { return d.mayClose(); };
  callbacks.started = [&d](shell::Window& w) { d.window = &w; };
  auto rc = shell::run(options, callbacks);
  if (!rc) logLine(rc.error().message);
  d.window = nullptr;
  d.close();
  return 0;
}
