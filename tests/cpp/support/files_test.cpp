#include <gtest/gtest.h>

#include <random>

#include "support/files.h"
#include "support/process.h"
#include "temp_dir.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, KilledWriterLeavesOldOrNewFileWhole) {
  test::TempDir tmp;
  fs::path file = tmp.path() / "cfg" / "m.json";
  ASSERT_TRUE(atomicWrite(file, std::string(8 << 20, 'a')));
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    ProcessOptions o;
    o.timeout = std::chrono::milliseconds(20 + rng() % 180);  // the time limit ends it with SIGKILL
    auto r = runProcess({std::string(LORVANE_BINARY_DIR) + "/bin/atomic_writer", file.string()}, o);
    ASSERT_TRUE(r.timedOut) << r.failureText() << r.err;
    auto text = readFile(file);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), size_t{8 << 20});
    char first = (*text)[0];
    EXPECT_TRUE(first == 'a' || first == 'b');
    EXPECT_EQ(text->find_first_not_of(first), std::string::npos) << "round " << round;
  }
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemporary) {
  test::TempDir tmp;
  // A folder in the way makes the final rename fail, even for root.
  fs::path target = tmp.path() / "f.json";
  fs::create_directories(target / "inside");
  auto r = atomicWrite(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("rename"), std::string::npos) << r.error().message;
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(Process, OutputsLimitAndExitTexts) {
  auto ok = runProcess({"sh", "-c", "printf out; printf err >&2"});
  EXPECT_EQ(ok.out, "out");
  EXPECT_EQ(ok.err, "err");
  EXPECT_EQ(ok.failureText(), "<nil>");
  EXPECT_EQ(runProcess({"sh", "-c", "exit 3"}).failureText(), "exit status 3");
  ProcessOptions quick;
  quick.timeout = std::chrono::milliseconds(100);
  auto slow = runProcess({"sleep", "5"}, quick);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.failureText(), "signal: killed");
  auto start = std::chrono::steady_clock::now();
  auto silent = runProcess({"sh", "-c", "exec >&- 2>&-; sleep 5"}, quick);  // closes its output, runs on
  EXPECT_TRUE(silent.timedOut);
  EXPECT_EQ(silent.failureText(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ProcessOptions in;
  in.input = std::string(1 << 20, 'x');
  EXPECT_EQ(runProcess({"wc", "-c"}, in).out, "1048576\n");
  EXPECT_FALSE(runProcess({"no-such-program-here"}).started);
}

}  // namespace
}  // namespace lorvane
