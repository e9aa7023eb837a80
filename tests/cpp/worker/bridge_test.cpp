// The worker bridge against the real embedded archive and the python3 on PATH.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>
#include <zip.h>

#include "temp_dir.h"
#include "worker/archive.h"
#include "worker/bridge.h"

namespace lorvane::worker {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::TempDir;

// A zip of the given (name, content) entries, built with libzip in memory.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir t;
  fs::path file = t.path() / "a.zip";
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool hasTempFolder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".sdk-")) return true;
  return false;
}

TEST(Unpack, RefusesPathsOutsideTheFolderAndLeavesNothingBehind) {
  for (const std::string bad : {"../evil.py", "/etc/evil", "a/../../evil", "a//b", "a\\b"}) {
    TempDir t;
    std::string zip = makeZip({{"sdk_worker.py", "print(1)"}, {bad, "x"}});
    auto r = unpack(zip, t.path() / "sdk-1");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid SDK path") << bad;
    EXPECT_FALSE(fs::exists(t.path() / "sdk-1")) << bad;
    EXPECT_FALSE(hasTempFolder(t.path())) << bad;
    EXPECT_FALSE(fs::exists(t.path().parent_path() / "evil.py"));
  }
}

TEST(Unpack, DamagedArchiveFailsCleanly) {
  TempDir t;
  std::string zip = makeZip({{"sdk_worker.py", std::string(5000, 'a')}});
  // Flip bytes in the compressed data of the only entry: the checksum no longer matches.
  zip[60] ^= 0x55;
  zip[61] ^= 0x55;
  auto r = unpack(zip, t.path() / "sdk-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("SDK archive: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(t.path() / "sdk-1"));
  EXPECT_FALSE(hasTempFolder(t.path()));
}

TEST(Unpack, WritesOwnerOnlyFiles) {
  TempDir t;
  ASSERT_TRUE(unpack(makeZip({{"sdk_worker.py", "x"}, {"packages/a/b.py", "y"}}), t.path() / "sdk-1"));
  auto perms = fs::status(t.path() / "sdk-1/packages/a/b.py").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(t.path() / "sdk-1/packages/a/b.py");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "y");
}

TEST(RuntimeFolder, DataDirectoryWhenSetElseUserCache) {
  EnvVar data("LORVANE_DATA_DIR"), cache("XDG_CACHE_HOME");
  data.set("/d");
  EXPECT_EQ(runtimeFolder("/d", "ab").value(), fs::path("/d/Lorvane/sdk-ab"));
  data.unset();
  cache.set("/c");
  EXPECT_EQ(runtimeFolder("/d", "ab").value(), fs::path("/c/Lorvane/sdk-ab"));
}

// A bridge on a fresh data folder, with LORVANE_DATA_DIR pointing at it.
struct BridgeTest : ::testing::Test {
  TempDir t;
  EnvVar data{"LORVANE_DATA_DIR"};
  EnvVar path{"PATH"};
  fs::path runtime;
  void SetUp() override {
    data.set(t.path().string());
    runtime = runtimeFolder(t.path(), archiveDigest()).value();
  }
};

TEST_F(BridgeTest, JobsBeforeAnyWorkerStartsNothing) {
  Bridge b(t.path());
  auto r = b.sdk("/api/jobs", Json::object());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json::parse(R"({"jobs":[]})"));
  EXPECT_FALSE(b.running());
  EXPECT_FALSE(b.busy());
  EXPECT_FALSE(fs::exists(t.path() / "Lorvane"));
}

TEST_F(BridgeTest, StartsOnceUnpacksOnceAndReportsTheSdk) {
  {
    Bridge b(t.path());
    auto r = b.sdk("/api/sdk", Json());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["installed"], true);
    EXPECT_EQ((*r)["version"], "1.5.0");
    EXPECT_TRUE(b.running());
    EXPECT_FALSE(b.busy());
    auto jobs = b.sdk("/api/jobs", Json::object());
    ASSERT_TRUE(jobs) << jobs.error().message;
    EXPECT_EQ((*jobs)["jobs"], Json::array());
  }
  // A second start finds the unpacked runtime and leaves it alone.
  std::ofstream(runtime / "marker") << "kept";
  Bridge again(t.path());
  ASSERT_TRUE(again.sdk("/api/sdk", Json()));
  EXPECT_TRUE(fs::exists(runtime / "marker"));
  EXPECT_FALSE(hasTempFolder(runtime.parent_path()));
}

TEST_F(BridgeTest, WorkerErrorsAreRepliesAndTheWorkerKeepsRunning) {
  Bridge b(t.path());
  auto r = b.sdk("/api/nothing", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unknown SDK operation");
  EXPECT_TRUE(b.running());
  auto job = b.sdk("/api/job", Json{{"id", {"abc"}}});
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message, "No such job (jobs are kept until the app is closed).");
}

TEST_F(BridgeTest, MissingPython) {
  path.set((t.path() / "empty").string());
  Bridge b(t.path());
  auto r = b.sdk("/api/sdk", Json());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "SDK worker stopped: python3 was not found. Benchmarks need Python 3.10 or later as "
            "python3 on this computer.");
  EXPECT_FALSE(b.running());
}

// Each way the worker fails to come up gives its reason after "SDK worker stopped:", and the
// next request, once the cause is gone, starts a new worker.
TEST_F(BridgeTest, WorkerThatCannotStartSaysWhyAndTheNextRequestRetries) {
  ASSERT_TRUE(sdkPaths(t.path()));
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
    std::string expect;
  } cases[] = {
      {"other Python", runtime / "python-version", "3.2\n", "needs Python 3.2"},
      {"SDK does not import", runtime / "packages/lmstudio/__init__.py",
       "raise ImportError('damaged copy')\n", "damaged copy"},
  };
  for (const auto& c : cases) {
    std::ifstream in(c.file, std::ios::binary);
    std::string original(std::istreambuf_iterator<char>(in), {});
    std::ofstream(c.file, std::ios::binary | std::ios::trunc) << c.text;
    // A stale compiled copy would still import: drop it.
    std::error_code ec;
    fs::remove_all(c.file.parent_path() / "__pycache__", ec);
    Bridge b(t.path());
    auto r = b.sdk("/api/sdk", Json());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with("SDK worker stopped: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
    EXPECT_FALSE(b.running());
    std::ofstream(c.file, std::ios::binary | std::ios::trunc) << original;
    auto again = b.sdk("/api/sdk", Json());
    EXPECT_TRUE(again) << c.name << ": " << again.error().message;
  }
}

TEST_F(BridgeTest, KilledWorkerIsReportedAndReplaced) {
  Bridge b(t.path());
  ASSERT_TRUE(b.sdk("/api/sdk", Json()));
  // The worker runs in its own process group; find it through /proc as our only python child.
  pid_t victim = -1;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && line.find("(python") != std::string::npos)
      victim = std::stoi(e.path().filename().string());
  }
  ASSERT_GT(victim, 0);
  ::kill(victim, SIGKILL);
  usleep(200000);
  // A dead worker runs no jobs: busy() stops it instead of blocking every change, and the next
  // request starts a new one.
  EXPECT_FALSE(b.busy());
  EXPECT_FALSE(b.running());
  auto r = b.sdk("/api/sdk", Json());
  EXPECT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace lorvane::worker
