/*
 * Performs one HTTP exchange per call by driving a libcurl easy handle to its end on the calling
 * thread. fetch keeps a Transfer on its stack and gives libcurl its address; the header and body
 * callbacks fill it in while curl_easy_perform runs. The body callback can end the transfer early
 * by returning 0, leaving a flag that fetch reads before libcurl's own result code. Calls share
 * only the one-time libcurl start-up and the CA file path, which is guarded by a mutex.
 */
#include "support/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "support/text.h"

namespace lorvane::http {

namespace {

std::mutex caMu;
std::string caFile;  // guarded by caMu; set by tests only

// Returns a copy, so the lock is not held during a transfer and a later setTestCaFile cannot
// change the path a running fetch uses.
std::string currentCaFile() {
  std::lock_guard g(caMu);
  return caFile;
}

// curl_global_init is not safe to race with other libcurl calls; every fetch passes here first.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const Options* options = nullptr;
  Response response;
  // Counts accepted bytes only, so it stays at or below maxBody and the subtraction in onBody
  // cannot wrap.
  uint64_t received = 0;
  bool tooLong = false;
};

long statusOf(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// libcurl 7.88 keeps reading past CURLOPT_MAXFILESIZE once a transfer has started (it checks
// only the announced length), so the limit is enforced here, per chunk.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // With maxBody 100 and 90 bytes received, a chunk of 10 passes; one of 11 is refused whole,
  // before the sink or the body gets any of it.
  if (n > t->options->maxBody - t->received) {
    t->tooLong = true;
    return 0;
  }
  t->received += n;
  std::string_view chunk(data, n);
  if (t->options->sink) {
    if (!t->options->sink(statusOf(t->curl), chunk)) {
      t->response.stopped = true;
      return 0;
    }
  } else {
    t->response.body.append(chunk);
  }
  if (t->options->progress) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    t->options->progress(t->received, total > 0 ? static_cast<uint64_t>(total) : 0);
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after a 100 Continue) starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon. It still returns n, because a smaller count
  // would make libcurl abort the transfer.
  if (colon == std::string_view::npos) return n;
  t->response.headers[lowerAscii(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<Response> fetch(const Request& request, const Options& options) {
  initOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("HTTP client could not start");
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.options = &options;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (options.proxy == Proxy::kNone) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  std::string ca = currentCaFile();
  if (!ca.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // Clears the default certificate folder as well, so that only the authorities in the file
    // count.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  // A custom verb alone would leave libcurl waiting for a body that a HEAD answer never carries.
  // This test comes first, so a body set on a HEAD request is not sent.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    // The explicit size lets the body hold NUL bytes. libcurl does not copy POSTFIELDS, so
    // request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // Without this libcurl waits up to a second for "100 Continue" before sending a large body.
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(c);
  // Both flags are checked before `code`, since a callback that returns 0 makes libcurl report a
  // write error even when the sink stopped on purpose.
  if (t.response.stopped) {
    t.response.status = statusOf(c);
    return std::move(t.response);
  }
  if (t.tooLong) return fail("response body larger than " + std::to_string(options.maxBody) + " bytes");
  if (code != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
  t.response.status = statusOf(c);
  return std::move(t.response);
}

void setTestCaFile(const std::string& path) {
  std::lock_guard g(caMu);
  caFile = path;
}

}  // namespace lorvane::http
