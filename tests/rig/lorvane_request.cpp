// Test driver: opens the same Desktop as the program (LORVANE_DATA_DIR, LMSTUDIO_HOME from the
// environment) and serves requests read from standard input, one per line as
// "<path>\t<body JSON>", answering one line each: {"ok":true,"reply":{...}} or
// {"ok":false,"error":"..."}. State (plan, target) lasts for the whole run, as in the window.
// For https tests, LORVANE_TEST_CA_FILE names the one certificate authority the HTTP client
// trusts (through its test hook).
#include <iostream>
#include <string>

#include "app/desktop.h"
#include "support/http.h"

int main() {
  using namespace lorvane;
  const char* dir = std::getenv("LORVANE_DATA_DIR");
  if (!dir || !*dir) {
    std::cerr << "LORVANE_DATA_DIR must name a test data folder\n";
    return 2;
  }
  if (const char* ca = std::getenv("LORVANE_TEST_CA_FILE"); ca && *ca) http::setTestCaFile(ca);
  auto desktop = app::Desktop::open(dir);
  if (!desktop) {
    std::cerr << desktop.error().message << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto tab = line.find('\t');
    std::string path = line.substr(0, tab);
    std::string body = tab == std::string::npos ? "null" : line.substr(tab + 1);
    auto r = (*desktop)->request(path, body);
    Json out = r ? Json{{"ok", true}, {"reply", *r}} : Json{{"ok", false}, {"error", r.error().message}};
    std::cout << dumpSafe(out) << std::endl;
  }
  return 0;
}
