/*
 * Tests the update client against a fake website: first the check for a newer release, then the
 * download of its installer, and last the folders involved. The fake site publishes a release
 * record and an installer, and rules bend its answers to provoke failures. checkUpdate separates
 * three outcomes: an update, an empty optional when there is nothing to offer, and an error with
 * the text the user gets. download is given the size and checksum from the record and must leave
 * either a verified file or nothing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "site.h"
#include "support/files.h"

namespace lorvane::update {
namespace {

using test::bytes;
using test::FakeSite;
namespace fs = std::filesystem;

TEST(Check, OffersANewerReleaseAndNamesItself) {
  FakeSite web;
  web.publish("1.0.1", bytes(1000), Json::array({"Faster scans."}));
  auto r = checkUpdate(web.site("1.0.0"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "1.0.1");
  EXPECT_EQ((*r)->size, 1000);
  // One request is enough for a check; the installer is not touched.
  EXPECT_EQ(web.requests(), std::vector<std::string>{"/latest-release.json"});
  EXPECT_EQ(web.lastUserAgent(), "Lorvane/1.0.0");

  auto same = checkUpdate(web.site("1.0.1"));
  ASSERT_TRUE(same) << same.error().message;
  // An equal version is a success with an empty optional, so callers must test both the result and
  // what it holds.
  EXPECT_FALSE(same->has_value());
}

TEST(Check, WebsiteFailuresEachHaveTheirText) {
  FakeSite web;
  web.publish("1.0.1", bytes(10));
  // A valid record without installers; the long cases are built by putting spaces before its
  // closing brace.
  std::string padded = R"({"version": "1.0.1", "installers": {}})";
  struct Case {
    const char* name;
    Json rules;
    std::string record;  // replaces the published record when not empty
    std::string want;
  } cases[] = {
      {"a redirect is not followed",
       {{"/latest-release.json", {{"status", 301}, {"location", "https://127.0.0.1:1/x"}}}},
       "",
       "the Lorvane website answered 301"},
      {"a temporary redirect",
       {{"/latest-release.json", {{"status", 307}, {"location", "/elsewhere"}}}},
       "",
       "the Lorvane website answered 307"},
      {"not found",
       {{"/latest-release.json", {{"status", 404}}}},
       "",
       "the Lorvane website answered 404"},
      {"server error",
       {{"/latest-release.json", {{"status", 503}}}},
       "",
       "the Lorvane website answered 503"},
      // Valid JSON, but cut at 65,536 bytes it no longer is.
      {"record longer than 64 KiB", Json::object(),
       padded.substr(0, padded.size() - 1) + std::string(65536, ' ') + "}",
       "the website's update information is damaged"},
      {"damaged record", Json::object(), "{\"version\": \"1.0.1\"",
       "the website's update information is damaged"},
  };
  for (const auto& c : cases) {
    web.rules(c.rules);
    // An empty record leaves the file as it is. The cases that write one come last, so the earlier
    // ones still meet the published record.
    if (!c.record.empty()) web.write("latest-release.json", c.record);
    auto r = checkUpdate(web.site());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }

  // A record of exactly the limit is read whole.
  web.rules(Json::object());
  // The length is (size - 1) + (65536 - size) + 1 = 65536, so the closing brace is the last byte
  // that still fits.
  web.write("latest-release.json",
            padded.substr(0, padded.size() - 1) + std::string(65536 - padded.size(), ' ') + "}");
  auto exact = checkUpdate(web.site());
  ASSERT_TRUE(exact) << exact.error().message;
  // The record was parsed but lists no installers, which counts as nothing to offer and not as an
  // error.
  EXPECT_FALSE(exact->has_value());
}

TEST(Check, UnreachableOrUntrustedSiteIsNoAnswer) {
  Site closed{"https://127.0.0.1:1", "1.0.0"};
  auto r = checkUpdate(closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "couldn't reach the Lorvane website");

  FakeSite web;
  web.publish("1.0.1", bytes(10));
  http::setTestCaFile("");  // the system's authorities do not know the test's
  auto untrusted = checkUpdate(web.site());
  ASSERT_FALSE(untrusted);
  // A refused certificate gives the same text as a closed port: the user learns only that the
  // website was not reached.
  EXPECT_EQ(untrusted.error().message, "couldn't reach the Lorvane website");
}

// A development build has no website: it says so instead of claiming the newest version.
TEST(Check, BuildWithoutWebsiteSendsNothing) {
  Site none{"", "1.0.0"};
  auto r = checkUpdate(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "this build has no website to check for updates");
}

// What one download gave: its result and each reported percentage in order, repeats included, so
// that a value reported twice would show.
struct Downloaded {
  Result<fs::path> file;
  std::vector<int> events;
};

Downloaded fetchInstaller(FakeSite& web, const Update& u, const fs::path& folder) {
  // The file begins as a failure until download hands back its real result.
  Downloaded d{fail(""), {}};
  d.file = download(web.site(), u, folder, [&d](int p) { d.events.push_back(p); });
  return d;
}

TEST(Download, ProgressRisesOncePerValueAndTheFileIsVerified) {
  FakeSite web;
  lorvane::test::TempDir out;
  std::string installer = bytes(1000000);
  // publish returns the checksum of the installer, which goes into the Update as the website's
  // record would supply it.
  std::string sum = web.publish("1.0.1", installer);
  // Small pieces with pauses, so that the client sees many writes per 256 KiB chunk.
  web.rules(
      {{"/releases/Lorvane-Setup-1.0.1-linux-x64.run", {{"chunk", 40000}, {"pause", 0.002}}}});
  // Percentages are cut, not rounded: after three chunks 786432 of 1000000 bytes are 78.6%,
  // reported as 78.
  auto d = fetchInstaller(web, Update{"1.0.1", {}, 1000000, sum}, out.path());
  ASSERT_TRUE(d.file) << d.file.error().message;
  EXPECT_EQ(*d.file, out.path() / "Lorvane-Setup-1.0.1-linux-x64.run");
  // 262144 bytes per chunk of 1,000,000: 26%, 52%, 78%, then the rest.
  EXPECT_EQ(d.events, (std::vector<int>{26, 52, 78, 100}));
  EXPECT_EQ(*readFile(*d.file), installer);
  struct stat st{};
  ASSERT_EQ(::stat(d.file->c_str(), &st), 0);
  // Only the owner may read, write or run the file; without the execute bit the installer could
  // not be started.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(web.requests().back(), "/releases/Lorvane-Setup-1.0.1-linux-x64.run");

  // A file smaller than one chunk reports once.
  std::string small = bytes(5000);
  sum = web.publish("1.0.2", small);
  auto one = fetchInstaller(web, Update{"1.0.2", {}, 5000, sum}, out.path());
  ASSERT_TRUE(one.file) << one.file.error().message;
  // 5000 bytes never fill a 256 KiB chunk, so the only report is the final 100.
  EXPECT_EQ(one.events, std::vector<int>{100});
}

TEST(Download, DamagedDownloadsLeaveNoFile) {
  FakeSite web;
  lorvane::test::TempDir out;
  const std::string name = "/releases/Lorvane-Setup-1.0.1-linux-x64.run";
  std::string installer = bytes(300000);
  std::string sum = web.publish("1.0.1", installer);
  // A well-formed checksum of other content, so that nothing but the comparison with the file can
  // fail.
  std::string wrongSum = sha256Hex("something else");
  struct Case {
    const char* name;
    Json rules;
    Update update;
    std::string want;
    // Whether 100 was the last value reported before the failure. It is when at least the
    // announced number of bytes arrived: 300000 of 300001 stays below 100, while 300000 of 300000
    // reaches it and can still fail on the checksum.
    bool reachesHundred;
  } cases[] = {
      {"one byte too many",
       {{name, {{"extra", 1}}}},
       {"1.0.1", {}, 300000, sum},
       "the downloaded update is damaged, try again later",
       true},
      // Many more bytes than announced: the transfer stops one byte past the size.
      {"far too many",
       {{name, {{"extra", 5000000}}}},
       {"1.0.1", {}, 300000, sum},
       "the downloaded update is damaged, try again later",
       true},
      {"shorter than announced",
       Json::object(),
       {"1.0.1", {}, 300001, sum},
       "the downloaded update is damaged, try again later",
       false},
      {"checksum differs, checked after 100%",
       Json::object(),
       {"1.0.1", {}, 300000, wrongSum},
       "the downloaded update is damaged, try again later",
       true},
      {"installer missing",
       {{name, {{"status", 404}}}},
       {"1.0.1", {}, 300000, sum},
       "the Lorvane website answered 404",
       false},
      {"installer redirected",
       {{name, {{"status", 302}, {"location", "/releases/other"}}}},
       {"1.0.1", {}, 300000, sum},
       "the Lorvane website answered 302",
       false},
  };
  for (const auto& c : cases) {
    web.rules(c.rules);
    auto d = fetchInstaller(web, c.update, out.path());
    ASSERT_FALSE(d.file) << c.name;
    EXPECT_EQ(d.file.error().message, c.want) << c.name;
    // The cases share this folder, so it must be empty after each one; a partial file under any
    // name would count as left behind.
    EXPECT_TRUE(fs::is_empty(out.path())) << c.name << ": a file was left behind";
    EXPECT_EQ(!d.events.empty() && d.events.back() == 100, c.reachesHundred) << c.name;
  }
}

TEST(Download, UnwritableFolderFailsWithTheSystemsText) {
  FakeSite web;
  std::string sum = web.publish("1.0.1", bytes(10));
  auto d =
      download(web.site(), Update{"1.0.1", {}, 10, sum}, "/nonexistent/lorvane-update", [](int) {});
  ASSERT_FALSE(d);
  // The error has to name the full path of the file, so that the user can see which folder is the
  // trouble.
  EXPECT_NE(d.error().message.find("/nonexistent/lorvane-update/Lorvane-Setup-1.0.1-linux-x64.run"),
            std::string::npos)
      << d.error().message;
}

TEST(Folders, UpdateFolderFollowsTheCacheFolder) {
  // Both variables are restored at the end, since the test program shares one environment.
  lorvane::test::EnvVar cache("XDG_CACHE_HOME"), home("HOME");
  cache.set("/tmp/cache-here");
  EXPECT_EQ(*updateFolder(), fs::path("/tmp/cache-here/Lorvane/update"));
  cache.set("relative/cache");  // not absolute: ignored, as the base directory rules say
  home.set("/home/someone");
  EXPECT_EQ(*updateFolder(), fs::path("/home/someone/.cache/Lorvane/update"));
  // An unset variable must lead to the same folder as the relative value that was ignored above.
  cache.unset();
  EXPECT_EQ(*updateFolder(), fs::path("/home/someone/.cache/Lorvane/update"));
}

TEST(Folders, TestProgramIsNotAnInstalledCopy) {
  // The test program runs from the build folder, which holds no "uninstall".
  EXPECT_EQ(installedAt(), "");
}

}  // namespace
}  // namespace lorvane::update
