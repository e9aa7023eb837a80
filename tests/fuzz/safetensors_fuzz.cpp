// libFuzzer target for the readers of an MLX model folder: config.json (the architecture), the
// shard index and the safetensors header, each taken from the input and read from a folder on
// disk by the model scan, as LM Studio's folder would hold them. Any bytes must give an entry
// (with `arch`, or with it null) that serialises, within the readers' limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "library/scan.h"

namespace fs = std::filesystem;

namespace {

// One folder per fuzzing process, rewritten for every input.
const fs::path& root() {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("lorvane-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d / "pub" / "model-4bit");
    return d;
  }();
  return dir;
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fs::path folder = root() / "pub" / "model-4bit";
  put(folder / "config.json", in.ConsumeRandomLengthString(1 << 16));
  std::string index = in.ConsumeRandomLengthString(1 << 16);
  std::error_code ec;
  if (index.empty()) fs::remove(folder / "model.safetensors.index.json", ec);
  else put(folder / "model.safetensors.index.json", index);
  put(folder / "model-00001-of-00001.safetensors", in.ConsumeRemainingBytesAsString());
  lorvane::Json models = lorvane::library::scanModels(root());
  if (models.size() != 1 || !models[0].contains("arch")) std::abort();
  (void)lorvane::dumpSafe(models);
  return 0;
}
