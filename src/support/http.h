// A small HTTP client on libcurl: one request per call, on a new easy handle, so calls on
// different threads share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace lorvane::http {

struct Request {
  std::string method = "GET";  // "GET", "HEAD", "POST" or any other verb, sent as written
  std::string url;             // http or https only; other schemes fail the call
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;  // sent as is; absent sends none
};

enum class Proxy {
  kEnvironment,  // a proxy when http_proxy, HTTPS_PROXY, NO_PROXY and the like name one
  kNone,         // always a direct connection, whatever the environment says
};

struct Options {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // whole request, body included
  // Bodies longer than this fail the call as soon as the excess arrives.
  uint64_t maxBody = 64ull << 20;
  Proxy proxy = Proxy::kEnvironment;
  // Called after each chunk of the body with the bytes received so far and the length the
  // server announced (0 when it announced none). Runs on the calling thread.
  std::function<void(uint64_t received, uint64_t total)> progress;
  // When set, each chunk of the body goes here instead of into Response::body, together with
  // the response's status. Returning false stops the transfer: fetch then returns the response
  // with `stopped` set. Runs on the calling thread.
  std::function<bool(long status, std::string_view chunk)> sink;
};

struct Response {
  long status = 0;
  // Header names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;      // empty when Options::sink took the body
  bool stopped = false;  // the sink asked to stop
};

// Sends `request` and reads the whole answer. Redirects are never followed: a 3xx answer is
// returned like any other, with its `location` header. Every request opens its own connection
// (none is kept or reused) and no signal is used for time-outs, so this is safe on any thread.
// Fails, with libcurl's description, when the URL or its scheme is refused, the connection or
// TLS handshake fails, a time-out passes, or the body exceeds `maxBody`
// ("response body larger than N bytes").
Result<Response> fetch(const Request& request, const Options& options);

// Tests only: trust the certificate authorities in this PEM file (and no others) for https.
// An empty path restores the system's trust store. Applies to calls started afterwards.
void setTestCaFile(const std::string& path);

}  // namespace lorvane::http
