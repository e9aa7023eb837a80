/*
 * Tests the install flow and the routes that lead to it, with a fake website on one side and a
 * fake application on the other. serve maps a path to a check, an install, the version or the
 * download page, and reaches the application only through the callbacks and flags of Host. An
 * install looks for refusals first, then fetches the record and the installer, asks once more
 * about running jobs, starts the installer and quits a moment later. The updating flag covers the
 * work, while leaving stays set once the installer has started. The last test runs startDetached
 * for real.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "site.h"
#include "support/files.h"
#include "update/install.h"

namespace lorvane::update {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::FakeSite;
namespace fs = std::filesystem;

// An application stand-in: records what the updater asks of it.
struct FakeApp {
  // Atomic because the install and the delayed quit may run on other threads while the test reads
  // these values.
  std::atomic<bool> updating{false}, leaving{false}, jobs{false};
  std::atomic<int> quits{0};
  // Guards events, which an install may fill from another thread; the test reads them after the
  // install has returned.
  std::mutex mu;
  std::vector<int> events;
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> opened;
  std::chrono::steady_clock::time_point quitAt;
  // Only the root exists at first: the update folder below it is not created here, so a test can
  // tell whether the updater made it.
  lorvane::test::TempDir cache;
  Host host;

  // The callbacks keep the address of this object. The atomics and the mutex prevent copying and
  // moving, so that address stays right for its whole life. An empty installedAt plays a portable
  // copy.
  explicit FakeApp(std::string installedAt = "/opt/lorvane/1.0.0") {
    host.updating = &updating;
    host.leaving = &leaving;
    host.installedAt = std::move(installedAt);
    host.updateFolder = [this]() -> Result<fs::path> { return folder(); };
    host.busy = [this] { return jobs.load(); };
    host.progress = [this](int p) {
      std::lock_guard g(mu);
      events.push_back(p);
    };
    host.openUrl = [this](const std::string& url) { opened.push_back(url); };
    host.start = [this](const std::vector<std::string>& argv) -> Status {
      started.push_back(argv);
      return {};
    };
    host.quit = [this] {
      // The time is stored before quits goes up, so a test that has seen the count change can read
      // quitAt without a lock.
      quitAt = std::chrono::steady_clock::now();
      ++quits;
    };
  }
  // A started install quits from a thread of its own a moment later: it must find us alive.
  ~FakeApp() {
    // Waits at most 200 * 10 ms = 2 s, and only when an install has set leaving but its quit has
    // not yet come.
    for (int i = 0; i < 200 && leaving && quits == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  fs::path folder() const { return cache.path() / "Lorvane" / "update"; }
};

const char kInstaller[] = "Lorvane-Setup-1.0.1-linux-x64.run";

TEST(Install, VerifiedInstallerStartsSilentlyThenTheWindowQuits) {
  FakeSite web;
  std::string installer = bytes(600000);
  web.publish("1.0.1", installer);
  FakeApp app;
  fs::create_directories(app.folder());
  // A leftover under another name must disappear, as an install empties the folder before it
  // downloads.
  std::ofstream(app.folder() / "left-from-last-time.run") << "old";

  auto begun = std::chrono::steady_clock::now();
  auto r = serve("/api/update/install", web.site("1.0.0"), app.host);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json::object());
  EXPECT_TRUE(app.leaving);
  // The work is over, so updating is down again, while leaving stays up until the process ends.
  EXPECT_FALSE(app.updating);

  fs::path file = app.folder() / kInstaller;
  ASSERT_EQ(app.started.size(), 1u);
  // The comparison covers the order of the arguments too. The last one carries the id of the test
  // program, since the install runs inside this process.
  EXPECT_EQ(app.started[0], (std::vector<std::string>{file.string(), "--quiet", "--", "--silent",
                                                      "--waitpid=" + std::to_string(::getpid())}));
  EXPECT_EQ(*readFile(file), installer);
  EXPECT_FALSE(fs::exists(app.folder() / "left-from-last-time.run"));
  struct stat st{};
  ASSERT_EQ(::stat(app.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // With chunks of 262144 bytes, 600000 gives 43.7% and 87.4%, cut to 43 and 87, and then the
  // rest.
  EXPECT_EQ(app.events, (std::vector<int>{43, 87, 100}));

  EXPECT_EQ(app.quits, 0) << "the quit waits for the reply to leave";
  // Polls for up to 2 s, because the quit comes from another thread after serve has returned.
  for (int i = 0; i < 100 && app.quits == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(app.quits, 1);
  EXPECT_GE(app.quitAt - begun, 300ms);
  // The record is fetched first and the installer second, with no further requests.
  EXPECT_EQ(web.requests(), (std::vector<std::string>{"/latest-release.json",
                                                      std::string("/releases/") + kInstaller}));

  // Once the installer runs, nothing else may start one.
  auto again = serve("/api/update/install", web.site("1.0.0"), app.host);
  // updating is already false and leaving true at this point, yet the text is the same as for an
  // install still under way.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "an update is already in progress");
}

TEST(Install, RefusalsChangeNothing) {
  FakeSite web;
  web.publish("1.0.1", bytes(1000));
  struct Case {
    const char* name;
    std::string installedAt;
    bool jobs;
    std::string current;
    std::string want;
    // The requests this case may cause: none for a portable copy or a running job, which are
    // refused before the website is asked, and only the record when nothing is newer.
    std::vector<std::string> requests;
  } cases[] = {
      {"portable copy",
       "",
       false,
       "1.0.0",
       "this copy can't update itself, so download the new version from the website",
       {}},
      {"job running",
       "/opt/lorvane/1.0.0",
       true,
       "1.0.0",
       "stop the active jobs or let them finish before updating",
       {}},
      {"nothing newer",
       "/opt/lorvane/1.0.1",
       false,
       "1.0.1",
       "this is already the newest version",
       {"/latest-release.json"}},
  };
  for (const auto& c : cases) {
    FakeApp app(c.installedAt);
    app.jobs = c.jobs;
    // The site is shared by the cases and its log keeps growing, so each case compares only the
    // entries after this count.
    std::size_t before = web.requests().size();
    auto r = serve("/api/update/install", web.site(c.current), app.host);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    auto all = web.requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              c.requests)
        << c.name;
    EXPECT_FALSE(app.updating) << c.name;
    EXPECT_FALSE(app.leaving) << c.name;
    EXPECT_TRUE(app.started.empty()) << c.name;
    // The folder must not even be created, so a refusal has to come before the folder is prepared.
    EXPECT_FALSE(fs::exists(app.folder())) << c.name;
  }
}

// Runs an install whose download stops after `heldAt` bytes until the test lets it go on.
class HeldInstall {
 public:
  // The thread uses web and app by reference, so both must be declared before the HeldInstall and
  // outlive it.
  HeldInstall(FakeSite& web, FakeApp& app, int heldAt) : web_(web) {
    web.rules({{std::string("/releases/") + kInstaller, {{"hold_after", heldAt}}}});
    result_ = std::async(std::launch::async,
                         [&web, &app] { return installUpdate(web.site("1.0.0"), app.host); });
    // The file "held" in the site's root shows that the server has reached the holding point. The
    // wait is at most 500 * 10 ms = 5 s, and after it the constructor throws, so a test body
    // always starts in the middle of a download.
    for (int i = 0; i < 500 && !fs::exists(web.root() / "held"); ++i)
      std::this_thread::sleep_for(10ms);
    if (!fs::exists(web.root() / "held")) throw std::runtime_error("the download never started");
  }
  Status finish() {
    // Creating "go" lets the server send the rest, and get then waits for the install to end. Call
    // this once only, as get empties the future.
    web_.write("go", "");
    return result_.get();
  }

 private:
  FakeSite& web_;
  std::future<Status> result_;
};

TEST(Install, SecondInstallWhileOneRunsIsRefused) {
  FakeSite web;
  web.publish("1.0.1", bytes(600000));
  FakeApp app;
  HeldInstall first(web, app, 300000);
  // Half of the 600000 bytes are out and the server waits, so the flag can be read without a race.
  EXPECT_TRUE(app.updating);
  auto second = serve("/api/update/install", web.site("1.0.0"), app.host);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "an update is already in progress");
  // A check has no state: it answers during the install.
  auto check = serve("/api/update", web.site("1.0.0"), app.host);
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ((*check)["available"], true);

  auto r = first.finish();
  ASSERT_TRUE(r) << r.error().message;
  // Two requests but one start: the refused one left nothing that could run later.
  EXPECT_EQ(app.started.size(), 1u);
}

TEST(Install, JobStartedDuringTheDownloadKeepsTheVerifiedFile) {
  FakeSite web;
  std::string installer = bytes(600000);
  web.publish("1.0.1", installer);
  FakeApp app;
  HeldInstall install(web, app, 300000);
  // The install passed its first look at busy before the download began, so the refusal below can
  // only come from a second look after it.
  app.jobs = true;
  auto r = install.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stop the active jobs or let them finish before updating");
  EXPECT_TRUE(app.started.empty());
  EXPECT_FALSE(app.updating);
  EXPECT_FALSE(app.leaving);
  // The refusal comes after the checksum was verified, so the finished file stays in the folder.
  EXPECT_EQ(*readFile(app.folder() / kInstaller), installer);

  // The next attempt starts from an empty folder and succeeds once the job is done.
  app.jobs = false;
  // Takes away the hold, so the second download runs straight through.
  web.rules(Json::object());
  auto again = installUpdate(web.site("1.0.0"), app.host);
  ASSERT_TRUE(again) << again.error().message;
  // The first attempt started nothing, so this one start belongs to the second.
  EXPECT_EQ(app.started.size(), 1u);
}

TEST(Install, InstallerThatCannotStartIsReported) {
  FakeSite web;
  web.publish("1.0.1", bytes(1000));
  FakeApp app;
  // Goes through the real startDetached with a path that cannot exist, so the failure to run the
  // program has to travel back from there to the caller.
  app.host.start = [](const std::vector<std::string>& argv) {
    return startDetached({"/nonexistent/" + argv[0]});
  };
  auto r = installUpdate(web.site("1.0.0"), app.host);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos)
      << r.error().message;
  // Both flags must be down after the failure: the application keeps running, and another attempt
  // is not turned away.
  EXPECT_FALSE(app.leaving);
  EXPECT_FALSE(app.updating);
  EXPECT_TRUE(fs::exists(app.folder() / kInstaller))
      << "a verified installer stays for the next attempt";
}

TEST(Routes, CheckVersionPageAndUnknownPaths) {
  FakeSite web;
  // 48700000 / 100 is 487000 bytes, the size expected in the answer below.
  web.publish("1.2.0", bytes(48700000 / 100), Json::array({"Faster scans.", "Fewer clicks."}));
  FakeApp app;
  auto check = serve("/api/update", web.site("1.1.0"), app.host);
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(*check, (Json{{"current", "1.1.0"},
                          {"available", true},
                          {"can_install", true},
                          {"version", "1.2.0"},
                          {"improvements", {"Faster scans.", "Fewer clicks."}},
                          {"size", 487000}}));

  // A portable copy may still check for updates; only can_install turns false. Without a newer
  // version the fields version, improvements and size are left out.
  FakeApp portable("");
  auto newest = serve("/api/update", web.site("1.2.0"), portable.host);
  ASSERT_TRUE(newest) << newest.error().message;
  EXPECT_EQ(*newest, (Json{{"current", "1.2.0"}, {"available", false}, {"can_install", false}}));

  web.write("latest-release.json",
            Json{{"version", "1.3.0"},
                 {"installers", {{"linux-x64", {{"size", 5}, {"sha256", std::string(64, 'b')}}}}}}
                .dump());
  auto bare = serve("/api/update", web.site("1.1.0"), app.host);
  ASSERT_TRUE(bare) << bare.error().message;
  // Indexing a missing key also yields null here, so this holds for a null value and for a field
  // left out alike.
  EXPECT_TRUE((*bare)["improvements"].is_null());

  auto version = serve("/api/update/version", web.site("1.1.0"), app.host);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, (Json{{"current", "1.1.0"}}));

  auto page = serve("/api/update/page", web.site("1.1.0"), app.host);
  ASSERT_TRUE(page) << page.error().message;
  // The address is built from the site's base and goes to the openUrl callback; nothing is opened
  // by the updater itself.
  EXPECT_EQ(app.opened, std::vector<std::string>{web.site().base + "/#download"});

  std::size_t before = web.requests().size();
  // Paths are matched whole: a query, a trailing slash, a longer word or another letter case makes
  // the request unknown, and none of them reaches the website.
  for (const char* path : {"/api/update?", "/api/update?now=1", "/api/updates", "/api/update/",
                           "/api/update/Install", "/api/update/version?x"}) {
    auto r = serve(path, web.site("1.1.0"), app.host);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, "unknown request") << path;
  }
  EXPECT_EQ(web.requests().size(), before);
}

TEST(Routes, BuildWithoutWebsiteHasNoUpdateAndNoPage) {
  FakeApp app;
  Site none{"", "1.0.0"};
  auto check = serve("/api/update", none, app.host);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message, "this build has no website to check for updates");
  auto page = serve("/api/update/page", none, app.host);
  ASSERT_FALSE(page);
  // With an empty base there is no address to build, so the page request must fail before openUrl
  // is called.
  EXPECT_TRUE(app.opened.empty());
}

TEST(Launch, DetachedProgramHasItsOwnSessionAndNoneOfOurFiles) {
  lorvane::test::TempDir tmp;
  fs::path report = tmp.path() / "report.json";
  // The probe writes its report under another name and renames it at the end, so the waiting loop
  // below never finds a half-written file.
  const char* probe =
      "import json, os, sys\n"
      "try:\n    os.fstat(int(sys.argv[1])); leaked = True\nexcept OSError:\n    leaked = False\n"
      "out = {'pid': os.getpid(), 'sid': os.getsid(0), 'leaked': leaked,\n"
      "       'std': [os.readlink('/proc/self/fd/%d' % n) for n in range(3)]}\n"
      "open(sys.argv[2] + '.part', 'w').write(json.dumps(out)); os.rename(sys.argv[2] + '.part', "
      "sys.argv[2])\n";
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as a careless library would
  // Descriptors 0 to 2 are the standard ones, which the child has in any case; only a number from
  // 3 up can show a leak.
  ASSERT_GE(leaked, 3);
  auto r =
      startDetached({findOnPath("python3"), "-c", probe, std::to_string(leaked), report.string()});
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().message;
  // startDetached does not wait for the program, so the test looks for the report for up to 250 *
  // 20 ms = 5 s.
  for (int i = 0; i < 250 && !fs::exists(report); ++i) std::this_thread::sleep_for(20ms);
  auto text = readFile(report);
  ASSERT_TRUE(text) << "the program did not run";
  Json out = Json::parse(*text);
  // A process whose id equals its session id leads that session, so it is detached from the one
  // the test runs in.
  EXPECT_EQ(out["pid"], out["sid"]) << "leads a session of its own";
  EXPECT_EQ(out["leaked"], false);
  // All three standard streams must point to /dev/null, so the program holds no terminal or pipe
  // of ours.
  EXPECT_EQ(out["std"], Json({"/dev/null", "/dev/null", "/dev/null"}));
}

}  // namespace
}  // namespace lorvane::update
