/*
 * Checks the rules that turn the text of a release record into an update offer. The helpers splice
 * JSON together so that a case can spoil one part of an otherwise good record before handing it to
 * findUpdate. Its result has two layers: an error with the damaged message, or a success whose
 * optional is empty when there is nothing to offer and holds an Update otherwise. Separate tests
 * pin the version order, the version and checksum patterns and the installer file names.
 */
#include <gtest/gtest.h>

#include "update/release.h"

namespace lorvane::update {
namespace {

const std::string kSum(64, 'a');
const char kDamaged[] = "the website's update information is damaged";

// Both entry and extra go in as raw JSON without quoting or escaping. That lets a case pass a bare
// 7 as the entry, and it means extra must bring its own leading comma, because it lands right
// after the brace that closes installers.
std::string record(const std::string& version, const std::string& entry,
                   const std::string& extra = "") {
  return R"({"version": ")" + version + R"(", "installers": {"linux-x64": )" + entry + "}" + extra +
         "}";
}
// The size is spliced without quotes, so the caller picks its JSON type: 100.5 makes a fraction
// and "\"100\"" makes a string. The checksum is always quoted.
std::string entry(const std::string& size, const std::string& sum) {
  return R"({"size": )" + size + R"(, "sha256": ")" + sum + R"("})";
}

// Comparing as text would put 1.10.0 before 1.9.9, since '1' sorts below '9'; these pairs need
// each part compared as a number. A leading zero changes nothing, so 01.0.0 is not newer than
// 1.0.0.
TEST(Release, VersionsCompareByNumber) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true},  {"1.9.9", "1.10.0", false}, {"2.0.0", "1.99.99", true},
      {"1.0.1", "1.0.0", true},   {"1.0.0", "1.0.0", false},  {"0.0.10", "0.0.9", true},
      {"01.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Release, VersionAndChecksumPatterns) {
  for (const char* good : {"1.0.0", "0.0.0", "123456.123456.123456"})
    EXPECT_TRUE(isVersion(good)) << good;
  // Each string breaks one rule: the part count, at most six digits in a part, or ASCII digits
  // only. The trailing newline matters because some regex end anchors would accept it.
  for (const char* bad : {"", "1.0", "1.0.0.0", "1.0.0\n", " 1.0.0", "1..0", "1234567.0.0",
                          "v1.0.0", "1.0.x", "1.0.0-beta", "\xd9\xa1.0.0"})
    EXPECT_FALSE(isVersion(bad)) << bad;
  EXPECT_TRUE(isChecksum(std::string(64, '0')));
  EXPECT_TRUE(isChecksum("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isChecksum(std::string(64, 'A')));
  EXPECT_FALSE(isChecksum(std::string(63, 'a')));
  EXPECT_FALSE(isChecksum(std::string(65, 'a')));
  EXPECT_FALSE(isChecksum(std::string(63, 'a') + "g"));
}

TEST(Release, AssetRowsAndFileNames) {
  EXPECT_EQ(thisBuildAsset().row, "linux/amd64");
  EXPECT_EQ(thisBuildAsset().installerKey, "linux-x64");
  EXPECT_EQ(installerFileName(thisBuildAsset(), "1.2.3"), "Lorvane-Setup-1.2.3-linux-x64.run");
  // Fatal on a mismatch, so the indexing below cannot run past a shorter table.
  ASSERT_EQ(assetTable().size(), 3u);
  EXPECT_EQ(installerFileName(assetTable()[0], "1.2.3"), "Lorvane-Setup-1.2.3-windows-x64.exe");
  EXPECT_EQ(assetTable()[1].installerKey, "darwin-arm64");
}

// Order matters in these rules: the same version with a damaged entry yields no offer rather than
// an error, so the entry counts only once the release is newer. Sizes 1 and 1073741824 are
// accepted, while 0 and 1073741825 are not. The size 18446744073709551615 is the largest unsigned
// 64-bit value and would become -1 if forced into a signed one.
TEST(Release, RecordRules) {
  const std::string good = entry("48700000", kSum);
  struct Case {
    const char* name;
    std::string record;
    std::string current = "1.0.0";
    // Inside Case this kDamaged hides the message constant of the same name, so the loop below
    // writes Case::kDamaged for the outcome and plain kDamaged for the text.
    enum { kNone, kOffer, kDamaged } want;
  } cases[] = {
      {"newer release", record("1.0.1", good), "1.0.0", Case::kOffer},
      {"same version, damaged entry", record("1.0.0", entry("0", "XYZ")), "1.0.0", Case::kNone},
      {"older version", record("0.9.0", good), "1.0.0", Case::kNone},
      {"no entry for this build",
       R"({"version": "2.0.0", "installers": {"win32-x64": )" + good + "}}", "1.0.0", Case::kNone},
      {"installers missing", R"({"version": "2.0.0"})", "1.0.0", Case::kNone},
      {"installers null", R"({"version": "2.0.0", "installers": null})", "1.0.0", Case::kNone},
      {"size zero", record("1.0.1", entry("0", kSum)), "1.0.0", Case::kDamaged},
      {"size negative", record("1.0.1", entry("-5", kSum)), "1.0.0", Case::kDamaged},
      {"size one byte", record("1.0.1", entry("1", kSum)), "1.0.0", Case::kOffer},
      {"size 1 GiB", record("1.0.1", entry("1073741824", kSum)), "1.0.0", Case::kOffer},
      {"size above 1 GiB", record("1.0.1", entry("1073741825", kSum)), "1.0.0", Case::kDamaged},
      {"size missing", record("1.0.1", R"({"sha256": ")" + kSum + R"("})"), "1.0.0",
       Case::kDamaged},
      {"size not whole", record("1.0.1", entry("100.5", kSum)), "1.0.0", Case::kDamaged},
      {"size as text", record("1.0.1", entry("\"100\"", kSum)), "1.0.0", Case::kDamaged},
      {"size past 64 bits", record("1.0.1", entry("18446744073709551615", kSum)), "1.0.0",
       Case::kDamaged},
      {"upper-case checksum", record("1.0.1", entry("100", std::string(64, 'A'))), "1.0.0",
       Case::kDamaged},
      {"short checksum", record("1.0.1", entry("100", std::string(63, 'a'))), "1.0.0",
       Case::kDamaged},
      {"not JSON", "<html>maintenance</html>", "1.0.0", Case::kDamaged},
      {"a list", "[]", "1.0.0", Case::kDamaged},
      {"empty body", "", "1.0.0", Case::kDamaged},
      {"version missing", R"({"installers": {}})", "1.0.0", Case::kDamaged},
      {"version a number", R"({"version": 2})", "1.0.0", Case::kDamaged},
      {"version with a suffix", record("1.0.1-rc1", good), "1.0.0", Case::kDamaged},
      {"current version malformed", record("1.0.1", good), "dev", Case::kDamaged},
      {"improvements not a list", record("1.0.1", good, R"(, "improvements": "faster")"), "1.0.0",
       Case::kDamaged},
      {"improvement not a text", record("1.0.1", good, R"(, "improvements": [1])"), "1.0.0",
       Case::kDamaged},
      {"entry not an object", record("1.0.1", "7"), "1.0.0", Case::kDamaged},
      {"member names in any case",
       R"({"VERSION": "1.0.1", "Installers": {"linux-x64": {"Size": 10, "SHA256": ")" + kSum +
           R"("}}})",
       "1.0.0", Case::kOffer},
  };
  for (const auto& c : cases) {
    auto r = findUpdate(c.record, c.current, "linux-x64");
    switch (c.want) {
      case Case::kNone:
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r->has_value()) << c.name;
        break;
      case Case::kOffer:
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_TRUE(r->has_value()) << c.name;
        break;
      case Case::kDamaged:
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, kDamaged) << c.name;
        break;
    }
  }
}

TEST(Release, OfferCarriesTheRecordsValues) {
  auto r = findUpdate(record("1.2.0", entry("48700000", kSum),
                             R"(, "improvements": ["Faster scans.", "Fewer clicks."])"),
                      "1.1.9", "linux-x64");
  // Both layers must hold before **r: the first dereference unwraps the result, the second the
  // optional.
  ASSERT_TRUE(r && r->has_value());
  const Update& u = **r;
  EXPECT_EQ(u.version, "1.2.0");
  EXPECT_EQ(u.size, 48700000);
  EXPECT_EQ(u.sha256, kSum);
  ASSERT_TRUE(u.improvements);
  EXPECT_EQ(*u.improvements, (std::vector<std::string>{"Faster scans.", "Fewer clicks."}));

  // Without an improvements member the offer still stands, and its list stays unset.
  auto bare = findUpdate(record("1.2.0", entry("1", kSum)), "1.1.9", "linux-x64");
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_FALSE((*bare)->improvements);
}

}  // namespace
}  // namespace lorvane::update
