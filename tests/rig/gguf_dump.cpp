// Prints what the library reads, as JSON on standard output (invalid UTF-8 replaced), so that
// tests in other languages can compare it with independent readers:
//   gguf_dump <file>...       one line per file: {"path", "gguf"} or {"path", "error"}
//   gguf_dump --scan <root>   the model entries of scanModels(root), one JSON array
#include <iostream>
#include <string>

#include "library/gguf.h"
#include "library/scan.h"

int main(int argc, char** argv) {
  using namespace lorvane;
  if (argc < 2) {
    std::cerr << "usage: gguf_dump <file>... | gguf_dump --scan <root>\n";
    return 2;
  }
  if (std::string(argv[1]) == "--scan") {
    if (argc != 3) {
      std::cerr << "usage: gguf_dump --scan <root>\n";
      return 2;
    }
    std::cout << dumpSafe(library::scanModels(argv[2])) << "\n";
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    auto meta = library::gguf(argv[i]);
    Json line = {{"path", argv[i]}};
    if (meta) line["gguf"] = std::move(*meta);
    else line["error"] = meta.error().message;
    std::cout << dumpSafe(line) << "\n";
  }
  return 0;
}
