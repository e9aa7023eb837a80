// The one error type of Lorvane: every fallible call returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace lorvane {

// A failure: one plain sentence that reaches the page unchanged.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of a call that returns nothing on success.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace lorvane
