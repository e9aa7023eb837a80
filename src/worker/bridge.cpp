#include "worker/bridge.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "worker/archive.h"

namespace lorvane::worker {

namespace fs = std::filesystem;

namespace {

// A reply is one line; the largest real one (a job list with its logs) is well under a
// megabyte, so a line past this is a broken worker, not a big answer.
constexpr size_t kMaxReplyLine = 64u << 20;
// The error text quotes the end of the worker's standard error: the Python trace ends there.
constexpr size_t kErrorTail = 8u << 10;
// How long a worker that was asked to stop may take to end before it is killed: it stops its
// running job first, which puts a swapped settings file back (a kill leaves that to the next
// scan's recovery).
constexpr auto kStopGrace = std::chrono::seconds(15);

const char* const kPlanPaths[] = {"/api/tests",          "/api/tests/run",
                                  "/api/compare",        "/api/benchmark",
                                  "/api/benchmark/mtp",  "/api/benchmark/draft"};

Status writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(std::string("write: ") + std::strerror(errno));
    done += static_cast<size_t>(w);
  }
  return {};
}

std::string trimmed(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

Result<Runtime> sdkPaths(const fs::path& dataDir) {
  auto folder = runtimeFolder(dataDir, archiveDigest());
  if (!folder) return std::unexpected(folder.error());
  Runtime rt{*folder, *folder / "sdk_worker.py"};
  std::error_code ec;
  if (!fs::exists(rt.script, ec)) {
    if (auto u = unpack(archiveBytes(), rt.folder); !u) return std::unexpected(u.error());
  }
  return rt;
}

Json planMessage(const history::Plan& plan) {
  Json out = Json::object();
  for (const auto& [rel, e] : plan) out[rel] = Json::array({e.modelKey, e.loadKey, e.variant});
  return out;
}

bool carriesPlan(const std::string& path) {
  for (const char* p : kPlanPaths)
    if (path == p) return true;
  return false;
}

std::string Bridge::stoppedText(const std::string& why) {
  std::string tail;
  {
    std::lock_guard lock(errMu_);
    tail = trimmed(errTail_);
  }
  std::string text = "SDK worker stopped: " + why;
  if (!tail.empty()) text += " " + tail;
  return text;
}

Status Bridge::start() {
  auto rt = sdkPaths(dataDir_);
  if (!rt) return fail("SDK worker stopped: " + rt.error().message);
  {
    std::lock_guard lock(errMu_);
    errTail_.clear();
  }
  pending_.clear();
  auto child = Child::spawn({"python3", "-B", "-X", "utf8", rt->script.string(), dataDir_.string()},
                            rt->folder);
  if (!child) {
    if (child.error().message.find("executable file not found") != std::string::npos)
      return fail("SDK worker stopped: python3 was not found. Benchmarks need Python 3.10 or "
                  "later as python3 on this computer.");
    return fail("SDK worker stopped: " + child.error().message);
  }
  child_ = std::move(*child);
  int fd = child_->error();
  errReader_ = std::thread([this, fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(errMu_);
      errTail_.append(buf, static_cast<size_t>(n));
      if (errTail_.size() > 2 * kErrorTail) errTail_.erase(0, errTail_.size() - kErrorTail);
    }
  });
  return {};
}

void Bridge::stop() {
  if (!child_) return;
  child_->wait(kStopGrace);
  // The reader ends when the worker (and anything it started) has closed its standard error;
  // the kill above ends the whole process group, so this join cannot hang for long.
  if (errReader_.joinable()) errReader_.join();
  child_.reset();
  pending_.clear();
}

Result<std::string> Bridge::readLine() {
  auto deadline = std::chrono::steady_clock::now() + replyLimit;
  char buf[65536];
  for (;;) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (pending_.size() > kMaxReplyLine) return fail("reply longer than 64 MiB");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no reply within " + std::to_string(replyLimit.count() / 1000) + " s.");
    pollfd p{child_->output(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    if (rc <= 0) continue;
    ssize_t n = ::read(child_->output(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return fail("EOF");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

Result<Json> Bridge::sdk(const std::string& path, const Json& args, const Json* plan) {
  if (!child_ && path == "/api/jobs") return Json{{"jobs", Json::array()}};
  if (!child_) {
    if (auto s = start(); !s) return std::unexpected(s.error());
  }
  Json message = {{"path", path}, {"args", args}};
  if (plan) message["plan"] = *plan;
  if (auto w = writeAll(child_->input(), dumpSafe(message) + "\n"); !w) {
    stop();
    return fail(stoppedText(w.error().message));
  }
  auto line = readLine();
  if (!line) {
    // Give a worker that just died a moment to finish its last words on standard error.
    std::string why = line.error().message;
    Child* c = child_.get();
    std::string ended = c->wait(kStopGrace);
    if (errReader_.joinable()) errReader_.join();
    if (why == "EOF") why = ended == "<nil>" ? "it ended." : "it ended (" + ended + ").";
    std::string text = stoppedText(why);
    stop();
    return fail(text);
  }
  auto reply = parseJson(*line);
  if (!reply || !reply->is_object()) {
    stop();
    return fail(stoppedText(reply ? "reply is not a JSON object" : reply.error().message));
  }
  const Json& error = member(*reply, "error");
  if (error.is_string() && !error.get<std::string>().empty()) return fail(error.get<std::string>());
  const Json& data = member(*reply, "data");
  if (!data.is_object()) return fail("SDK worker reply has no data");
  return data;
}

bool Bridge::busy() {
  if (!child_) return false;
  auto reply = sdk("/api/jobs", Json::object());
  // A worker that could not answer has been stopped, and its jobs with it; one that answered
  // with an error may still be running something.
  if (!reply) return running();
  for (const Json& job : member(*reply, "jobs")) {
    std::string status = textAt(job, "status");
    if (status == "queued" || status == "running") return true;
  }
  return false;
}

}  // namespace lorvane::worker
