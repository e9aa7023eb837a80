// libFuzzer target for the GGUF header reader: any bytes must give a map or one of the
// reader's errors, within its memory limits, and the map must serialise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto meta = lorvane::library::ggufBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (meta) (void)lorvane::dumpSafe(*meta);
  return 0;
}
