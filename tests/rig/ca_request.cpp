// Test driver like lorvane_request (same input and output lines), for https tests: before the
// first request it trusts the certificate authority in the PEM file named by
// LORVANE_TEST_CA_FILE, through the HTTP client's test hook, and no other.
#include <iostream>
#include <string>

#include "app/desktop.h"
#include "support/http.h"

int main() {
  using namespace lorvane;
  const char* dir = std::getenv("LORVANE_DATA_DIR");
  const char* ca = std::getenv("LORVANE_TEST_CA_FILE");
  if (!dir || !*dir || !ca || !*ca) {
    std::cerr << "LORVANE_DATA_DIR and LORVANE_TEST_CA_FILE must name test files\n";
    return 2;
  }
  http::setTestCaFile(ca);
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
