/*
 * Exercises atomic writing, guarded reading and the running of child processes against the real
 * file system and real programs. The parts lean on each other: one test has runProcess kill a
 * writer in the middle of its work and then lets readFile judge what is left. The file tests each
 * work in a temporary folder of their own, so whole directory listings can be compared. The last
 * test looks at the rig itself and checks which ssh comes first on PATH.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sys/stat.h>

#include "support/files.h"
#include "support/process.h"
#include "temp_dir.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, KilledWriterLeavesOldOrNewFileWhole) {
  test::TempDir tmp;
  fs::path file = tmp.path() / "cfg" / "m.json";
  // This first whole file gives a writer that is killed before its first rename something valid to
  // leave behind.
  ASSERT_TRUE(atomicWrite(file, std::string(8 << 20, 'a')));
  // The fixed seed gives the same series of time limits in every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    ProcessOptions o;
    // The remainder is 0 to 179, so the limits lie between 20 and 199 ms and the kill lands at
    // different points of the write.
    o.timeout = std::chrono::milliseconds(20 + rng() % 180);  // the time limit ends it with SIGKILL
    auto r = runProcess({std::string(LORVANE_BINARY_DIR) + "/bin/atomic_writer", file.string()}, o);
    // A writer that ended by itself would prove nothing, so a round counts only when the time
    // limit struck.
    ASSERT_TRUE(r.timedOut) << r.failureText() << r.err;
    auto text = readFile(file);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), size_t{8 << 20});
    char first = (*text)[0];
    EXPECT_TRUE(first == 'a' || first == 'b');
    // The search finds nothing only if all 8 MiB equal the first byte; a single byte of the other
    // letter would mean a mix of two writes.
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
  // The one entry is the f.json folder itself; a temporary left beside it would make the count 2.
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
  // Both outputs reach their end at once here, so waiting for end of output is not enough: the
  // time limit must also cover the wait for the exit.
  auto silent = runProcess({"sh", "-c", "exec >&- 2>&-; sleep 5"}, quick);  // closes its output, runs on
  EXPECT_TRUE(silent.timedOut);
  EXPECT_EQ(silent.failureText(), "signal: killed");
  // Three seconds lie well above the 100 ms limit and below the 5 s sleep, so waiting for the
  // child's natural end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ProcessOptions in;
  // 1 MiB is more than a pipe holds by default, so the input has to be fed while the child reads;
  // wc then counts 1 << 20 = 1048576 bytes.
  in.input = std::string(1 << 20, 'x');
  EXPECT_EQ(runProcess({"wc", "-c"}, in).out, "1048576\n");
  EXPECT_FALSE(runProcess({"no-such-program-here"}).started);
}

TEST(ReadFile, RefusesWhatIsNoRegularFileAndWhatIsTooLarge) {
  test::TempDir tmp;
  fs::path fifo = tmp.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = readFile(fifo);  // nobody writes: a blocking open would never return
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + fifo.string() + ": not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(readFile(tmp.path()).error().message, "read " + tmp.path().string() + ": not a regular file");
  // The file is one byte over 1 MiB: refused with a limit of 1 << 20, read whole with a limit one
  // higher, so the limit itself is still allowed.
  fs::path big = tmp.write("big.json", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(readFile(big, 1 << 20).error().message, "read " + big.string() + ": larger than 1 MiB");
  EXPECT_EQ(readFile(big, (1 << 20) + 1)->size(), size_t{(1 << 20) + 1});
}

// Only our own temporaries, and only those left before this program started, go.
TEST(AtomicWrite, RemovesStaleTemporariesOfOursOnly) {
  test::TempDir tmp;
  // An hour back lies before the start of this program, while .lorvane-new.tmp keeps its fresh
  // time and so must stay.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<fs::path> kept;
  for (const char* name : {".lorvane-123.tmp", ".lorvane-abc.tmp", ".lorvane-9.json", "notes.tmp", ".lorvane-new.tmp"}) {
    fs::path p = tmp.write(name, "x");
    if (std::string(name) != ".lorvane-new.tmp") fs::last_write_time(p, old);
  }
  // The link's name fits the pattern and its target is an hour old, so a check that followed the
  // link would take it for stale.
  fs::create_symlink(tmp.path() / "notes.tmp", tmp.path() / ".lorvane-link.tmp");
  ASSERT_TRUE(atomicWrite(tmp.path() / "f.json", "{}"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".lorvane-9.json", ".lorvane-link.tmp", ".lorvane-new.tmp", "f.json", "notes.tmp"}));
}

TEST(Process, StandardOutputLimitAndErrorTail) {
  ProcessOptions o;
  o.outputLimit = 1 << 20;
  // The shell offers about 50 MB, but exactly the first 1048576 bytes are kept and the failure
  // text names the limit instead of an exit status.
  auto flood = runProcess({"sh", "-c", "yes | head -c 50000000; echo done"}, o);
  EXPECT_TRUE(flood.outputTooLarge);
  EXPECT_EQ(flood.out.size(), size_t{1 << 20});
  EXPECT_EQ(flood.failureText(), "standard output over 1 MiB");
  // Error output is treated differently: of 300,003 bytes only the last kErrorTail are kept, so
  // the closing END survives, and the program still runs to its own exit status 2.
  auto noisy = runProcess({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; printf END >&2; exit 2"});
  EXPECT_EQ(noisy.err.size(), kErrorTail);
  EXPECT_TRUE(noisy.errCut);
  EXPECT_TRUE(noisy.err.ends_with("eeeEND"));
  EXPECT_EQ(noisy.failureText(), "exit status 2");
}

}  // namespace
}  // namespace lorvane

namespace lorvane {
namespace {

// ctest (which sets LORVANE_SOURCE_DIR) puts a refusing ssh first on PATH, so that a test that
// sets up no fake ssh of its own can never reach the real client or another computer.
TEST(TestRig, RealSshIsOutOfReachUnderCtest) {
  const char* source = std::getenv("LORVANE_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "run through ctest";
  // Asserted first: without the guard, nothing here may run the real ssh.
  ASSERT_EQ(findOnPath("ssh"), std::string(source) + "/tests/rig/ssh-guard/ssh");
  auto r = runProcess({"ssh", "127.0.0.1", "true"});
  // 255 is the status ssh itself uses for an error, so callers see the guard as a failed
  // connection.
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lorvane
