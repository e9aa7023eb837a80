// SHA-256 over bytes given in pieces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace lorvane {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Lower-case hexadecimal digest; the object must not be updated afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Digest of one piece of bytes, in lower-case hexadecimal.
std::string sha256Hex(std::string_view bytes);

}  // namespace lorvane
