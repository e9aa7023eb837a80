// Test helper: replaces one file over and over with large files of one repeated letter, until
// killed. The atomic-write test kills it at random moments and checks the file is always whole.
#include <string>

#include "support/files.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (int i = 0;; ++i) {
    std::string data(8 << 20, i % 2 ? 'b' : 'a');
    if (!lorvane::atomicWrite(argv[1], data)) return 1;
  }
}
