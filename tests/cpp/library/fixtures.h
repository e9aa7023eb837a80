// Small builders for the library tests: GGUF bytes written by hand (so that malformed files
// can be made); temporary folders come from the shared test helpers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "temp_dir.h"

namespace lorvane::library::testing {

// Little-endian GGUF bytes, built field by field.
struct GgufBytes {
  std::string b;

  GgufBytes& uint(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  GgufBytes& u32(std::uint32_t v) { return uint(v, 4); }
  GgufBytes& u64(std::uint64_t v) { return uint(v, 8); }
  GgufBytes& str(std::string_view s) {
    u64(s.size());
    b.append(s);
    return *this;
  }
  GgufBytes& raw(std::string_view s) {
    b.append(s);
    return *this;
  }
  // Magic, version, tensor count 0 and the number of pairs.
  static GgufBytes start(std::uint64_t pairs, std::uint32_t version = 3) {
    GgufBytes g;
    g.raw("GGUF").u32(version).u64(0).u64(pairs);
    return g;
  }
  GgufBytes& kvString(std::string_view key, std::string_view value) {
    return str(key).u32(8).str(value);
  }
  GgufBytes& kvU32(std::string_view key, std::uint32_t value) { return str(key).u32(4).u32(value); }
  // A string array (type 9 of element type 8).
  template <class List>
  GgufBytes& kvStrings(std::string_view key, const List& items) {
    str(key).u32(9).u32(8).u64(std::size(items));
    for (const auto& s : items) str(s);
    return *this;
  }
};

using lorvane::test::TempDir;

}  // namespace lorvane::library::testing
