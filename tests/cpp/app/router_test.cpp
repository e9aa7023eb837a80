/*
 * Sends requests through the desktop's router and checks path matching, body parsing, error texts
 * and locking. Tests add handlers of their own through testRoutes to see what happens when one
 * throws or when many threads call at once. A fake window stands in for the real one where
 * printing and closing are tested. The request lock, mu, is also taken directly by some tests to
 * imitate a request in progress.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/desktop.h"
#include "history/snapshots.h"
#include "temp_dir.h"

namespace lorvane::app {
namespace {

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = Desktop::open(tmp.path() / "data");
    ASSERT_TRUE(d) << d.error().message;
    desktop = std::move(*d);
  }
  // Folds both outcomes into one string, so a table row can expect success as well: a good reply
  // reads "ok: " followed by its JSON.
  std::string error(const std::string& path, const std::string& body = "null") {
    auto r = desktop->request(path, body);
    return r ? "ok: " + r->dump() : r.error().message;
  }
  test::TempDir tmp;
  std::unique_ptr<Desktop> desktop;
};

TEST_F(Router, Failures) {
  // Fills the history first, so that the failure for id 77 is about that id and not about an empty
  // table.
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(history::record(*desktop->db, {}, "this computer", "backup", "n", {}, {}));
  // Paths match exactly, including case, and /api/print with a query is unknown although the plain
  // path works. An id that is missing, not a number or below 1 is invalid, while 77 is well formed
  // but not found. A null body is accepted; an empty one, an array or text after the object is
  // refused.
  struct Case {
    const char* path;
    const char* body;
    const char* error;  // exact text, or a prefix ending in "*"
  } cases[] = {
      {"/api/update?x=1", "null", "unknown request"},
      {"/api/updates", "null", "unknown request"},
      {"/api/print?x", "null", "unknown request"},
      {"/api/sdk/install", "null", "unknown request"},
      {"/api/Settings", "null", "unknown request"},
      {"/api/snapshot?id=0", "null", "invalid snapshot"},
      {"/api/snapshot?id=abc", "null", "invalid snapshot"},
      {"/api/snapshot", "null", "invalid snapshot"},
      {"/api/snapshot?id=-3", "null", "invalid snapshot"},
      {"/api/snapshot?id=77", "null", "no such snapshot"},
      {"api/scan", "null", "parse \"api/scan\": invalid URI for request"},
      {"/api/a%zzb", "null", "parse \"/api/a%zzb\": invalid URL escape \"%zz\""},
      {"/api/history", "", "[json.exception.parse_error.101]*"},
      {"/api/history", "[]", "json: cannot unmarshal array into an object"},
      {"/api/history", "{\"a\":1} x", "[json.exception.parse_error.101]*"},
      {"/nothing", "{}", "unknown request"},
      {"/api/benchmark", "{\"rel\":\"a.gguf.json\"}", "scan your models first"},
      {"/api/benchmark/mtp", "{\"rel\":\"a.gguf.json\"}", "scan your models first"},
      {"/api/compare", "{\"rel\":\"a.gguf.json\"}", "scan your models first"},
      {"/api/tests", "null", "scan your models first"},
      {"/api/jobs", "null", "ok: {\"jobs\":[]}"},
  };
  for (const auto& c : cases) {
    std::string got = error(c.path, c.body);
    std::string want = c.error;
    // The star stands for the rest of a JSON library message, so only the text before it is
    // compared.
    if (want.back() == '*') EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.path;
    else EXPECT_EQ(got, want) << c.path << " " << c.body;
  }
  // None of these needed the worker, so none started it.
  EXPECT_FALSE(desktop->worker->running());
}

TEST_F(Router, SettingsAndSnapshotQueries) {
  auto settings = desktop->request("/api/settings", "null");
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["theme"], "system");
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(history::record(*desktop->db, {}, "this computer", "backup", "n" + std::to_string(i + 1), {}, {}));
  // When a parameter is repeated, the first value counts.
  auto first = desktop->request("/api/snapshot?id=4&id=9", "null");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 4);
  // Escapes are decoded in both path and query before routing: %73 is s and %35 is 5, so this asks
  // for snapshot 5.
  auto escaped = desktop->request("/api/%73napshot?id=%35", "null");
  ASSERT_TRUE(escaped) << escaped.error().message;
  EXPECT_EQ((*escaped)["id"], 5);
}

TEST_F(Router, CrashInHandlerIsAnErrorAndTheLockIsFree) {
  desktop->testRoutes["/api/boom"] = {kNoGuard, [](Desktop&) -> Result<Json> {
                                        Json j = "text";
                                        return Json(j.at("missing"));  // throws a type error
                                      }};
  std::string got = error("/api/boom");
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(got.rfind("invalid model or request: ", 0), 0u) << got;
  EXPECT_NE(got.find("cannot use at() with string"), std::string::npos) << got;
  // Succeeds only if the exception released the lock on its way out. It must be unlocked again
  // before the next request, which needs it.
  EXPECT_TRUE(desktop->mu.try_lock());
  desktop->mu.unlock();
  EXPECT_EQ(error("/api/history"), "ok: {\"snapshots\":[]}");
}

TEST_F(Router, ConcurrentCallsRunOneAtATime) {
  std::atomic<int> inside{0}, most{0}, served{0};
  desktop->testRoutes["/api/slow"] = {kNoGuard, [&](Desktop&) -> Result<Json> {
                                        int now = ++inside;
                                        most = std::max(most.load(), now);
                                        // Keeps each handler inside long enough for others to
                                        // overlap if the lock did not hold them back. Run one
                                        // after another, the 16 calls take at least 80 ms.
                                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                        --inside;
                                        ++served;
                                        return Json::object();
                                      }};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(desktop->request("/api/slow", "null")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, 16);
  EXPECT_EQ(most, 1);
}

// Records message boxes as "title: text" and counts prints, so tests can check them; the remaining
// calls have no effect.
struct FakeWindow : shell::Window {
  std::vector<std::string> boxes;
  void messageBox(const std::string& title, const std::string& text) override { boxes.push_back(title + ": " + text); }
  std::optional<std::string> saveFileDialog(const std::string&, const std::string&) override { return {}; }
  void print() override { ++prints; }
  void showAndRaise() override {}
  void openUrl(const std::string&) override {}
  void sendEvent(const std::string&, const Json&) override {}
  void quit() override {}
  int prints = 0;
};

TEST_F(Router, PrintRunsWithoutTheLock) {
  FakeWindow w;
  desktop->window = &w;
  // Held across the request on the same thread, so a print route that waited for the lock would
  // hang the test here.
  std::lock_guard held(desktop->mu);
  auto r = desktop->request("/api/print", "not even json");
  ASSERT_TRUE(r);
  EXPECT_EQ(w.prints, 1);
  // The window is a local that dies before the fixture's desktop, so the pointer is cleared first.
  desktop->window = nullptr;
}

TEST_F(Router, CloseGuard) {
  FakeWindow w;
  desktop->window = &w;
  bool busy = false;
  // Takes the place of asking the worker for its jobs, so the test can switch between idle and
  // busy.
  desktop->busyOverride = [&] { return busy; };

  EXPECT_TRUE(desktop->mayClose());

  busy = true;
  EXPECT_FALSE(desktop->mayClose());
  ASSERT_EQ(w.boxes.size(), 1u);
  EXPECT_EQ(w.boxes[0], "Work in progress: Stop the active jobs in the Jobs panel or let them finish before closing.");
  // A successful try_lock also keeps the lock, and that plays the request in progress for the next
  // check until the unlock below.
  EXPECT_TRUE(desktop->mu.try_lock());  // released after the box
  // A request in progress: stay open, silently, without waiting.
  EXPECT_FALSE(desktop->mayClose());
  EXPECT_EQ(w.boxes.size(), 1u);
  desktop->mu.unlock();

  // Once leaving is set, closing is allowed even though busy is still true.
  desktop->leaving = true;
  EXPECT_TRUE(desktop->mayClose());
  desktop->window = nullptr;
}

}  // namespace
}  // namespace lorvane::app
