/*
 * Checks settings from a patch to the file on disk, and the choice of the folder that holds them.
 * The first tests call mergeSettings, validateTarget and settingsText directly with tables of good
 * and bad values. The DesktopSettings tests open a whole desktop on a temporary folder, often
 * after writing settings.json there, and follow start-up and saves through /api/settings. The last
 * group sets environment variables and builds small folder trees to see which data directory is
 * chosen.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "app/desktop.h"
#include "app/settings.h"
#include "machine/target.h"
#include "support/files.h"
#include "temp_dir.h"

namespace lorvane::app {
namespace {

namespace fs = std::filesystem;

// One patch applied to the default settings. With error set, the merge must fail with exactly that
// text; otherwise key and stored must both be given.
struct SaveCase {
  // Becomes part of the GoogleTest name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  const char* patch;
  const char* error = nullptr;   // expected failure
  const char* key = nullptr;     // checked key on success
  const char* stored = nullptr;  // its stored JSON
};

class SettingsSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SettingsSave, StoresOrRefuses) {
  const SaveCase& c = GetParam();
  auto merged = mergeSettings(defaultSettings(), Json::parse(c.patch));
  // Refused cases end here, because their key and stored are null.
  if (c.error) {
    ASSERT_FALSE(merged) << merged->dump();
    EXPECT_EQ(merged.error().message, c.error);
    return;
  }
  ASSERT_TRUE(merged) << merged.error().message;
  // Compares serialised JSON, so types count as well as values: 80 differs from 80.0, and a string
  // keeps its quotes.
  EXPECT_EQ((*merged)[c.key].dump(), c.stored);
}

// Numbers may come as JSON numbers or as text, so "3.2768e4" is stored as 32768, while hex, null
// and booleans are refused. context_cap is either 0 for no cap or at least 4096: 1 fails and 4096
// passes. 1e400 is beyond the range of a double. A numeric ssh_port is stored as empty text, and
// 65536 is one above the highest port. An ssh_target may not start with a dash, which ssh would
// read as an option.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSave,
    ::testing::Values(
        SaveCase{"EmptyPercentIsZero", R"({"memory_budget_percent": ""})", nullptr, "memory_budget_percent", "0"},
        SaveCase{"PercentAbove100", R"({"memory_budget_percent": "101"})", "invalid memory_budget_percent"},
        SaveCase{"FractionalCap", R"({"context_cap": 4096.5})", "invalid context_cap"},
        SaveCase{"CapBelowShortestStep", R"({"context_cap": 1})", "invalid context_cap"},
        SaveCase{"CapAtShortestStep", R"({"context_cap": "4096"})", nullptr, "context_cap", "4096"},
        SaveCase{"NoCap", R"({"context_cap": 0})", nullptr, "context_cap", "0"},
        SaveCase{"GbFromText", R"({"memory_budget_gb": "12.5"})", nullptr, "memory_budget_gb", "12.5"},
        SaveCase{"WholeNumberStaysInteger", R"({"memory_budget_percent": "80"})", nullptr, "memory_budget_percent", "80"},
        SaveCase{"ExponentAccepted", R"({"context_cap": "3.2768e4"})", nullptr, "context_cap", "32768"},
        SaveCase{"NegativeGb", R"({"memory_budget_gb": -1})", "invalid memory_budget_gb"},
        SaveCase{"NullNumber", R"({"context_cap": null})", "invalid context_cap"},
        SaveCase{"BoolNumber", R"({"context_cap": true})", "invalid context_cap"},
        SaveCase{"HexRefused", R"({"context_cap": "0x10"})", "invalid context_cap"},
        SaveCase{"OverflowRefused", R"({"memory_budget_gb": "1e400"})", "invalid memory_budget_gb"},
        SaveCase{"PortNumberStoredEmpty", R"({"ssh_port": 22})", nullptr, "ssh_port", R"("")"},
        SaveCase{"TextTrimmed", R"({"discovery_ports": "  1234, 5678 \n"})", nullptr, "discovery_ports", R"("1234, 5678")"},
        SaveCase{"UnknownPatchKeyIgnored", R"({"colour": "red"})", nullptr, "theme", R"("system")"},
        SaveCase{"BadTheme", R"({"theme": "neon"})", "invalid theme"},
        SaveCase{"ThemeNotText", R"({"theme": 3})", "invalid theme"},
        SaveCase{"UrlWithoutHost", R"({"lmstudio_url": "http://:1234"})", "invalid LM Studio URL"},
        SaveCase{"UrlFtp", R"({"lmstudio_url": "ftp://host"})", "invalid LM Studio URL"},
        SaveCase{"UrlUpperScheme", R"({"lmstudio_url": "HTTPS://box.local:1234/"})", nullptr, "lmstudio_url", R"("HTTPS://box.local:1234/")"},
        SaveCase{"SshBadTarget", R"({"access": "ssh", "ssh_target": "-oProxy=x"})", "invalid SSH host, identity or Python command"},
        SaveCase{"SshBadPort", R"({"access": "ssh", "ssh_target": "bob@[fe80::1]", "ssh_port": "65536"})", "invalid SSH port"},
        SaveCase{"SshOk", R"({"access": "ssh", "ssh_target": "bob@[fe80::1]", "ssh_port": "22"})", nullptr, "ssh_port", R"("22")"},
        SaveCase{"AccessOther", R"({"access": "remote"})", "invalid SSH host, identity or Python command"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsSaveLongText, CheckedWithoutCrashing) {
  // A pasted wall of text must be refused or stored, never overflow the stack.
  std::string wall(1 << 20, 'a');
  // The host and the path are each 1,048,576 characters long, and the URL is still accepted.
  auto url = mergeSettings(defaultSettings(), Json{{"lmstudio_url", "http://" + wall + "/" + wall}});
  EXPECT_TRUE(url) << url.error().message;
  // As many nines form a number far beyond a double, so it is refused just as 1e400 is in the
  // table above.
  auto cap = mergeSettings(defaultSettings(), Json{{"context_cap", std::string(1 << 20, '9')}});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message, "invalid context_cap");
}

// Calls the target check on bare settings objects, without the merge or its defaults, so absent
// keys must be tolerated. With access "local" none of the SSH fields matter: a target of -x and
// port 0 pass. With "ssh", a numeric port 22 is accepted here but 22.5 is not. A bracketed IPv6
// address needs hex digits, so [fe80::g] and [] fail, and so does a target ending in a newline.
TEST(SettingsTarget, Patterns) {
  struct Case {
    Json settings;
    // Null means the settings must be accepted.
    const char* error;
  } cases[] = {
      {{{"access", "ssh"}, {"ssh_target", "bob host"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "a@b@c"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "host"}, {"ssh_identity", "-i"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "host"}, {"ssh_identity", "~/.ssh/id"}}, nullptr},
      {{{"access", "ssh"}, {"ssh_target", "host"}, {"remote_python", "py thon"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "host"}, {"remote_python", "C:\\Python\\python.exe"}}, nullptr},
      {{{"access", "ssh"}, {"ssh_target", "host"}, {"ssh_port", "0"}}, "invalid SSH port"},
      {{{"access", "ssh"}, {"ssh_target", "host"}, {"ssh_port", "22x"}}, "invalid SSH port"},
      {{{"access", "ssh"}, {"ssh_target", "host"}, {"ssh_port", ""}}, nullptr},
      {{{"access", "local"}, {"ssh_target", "-x"}, {"ssh_port", "0"}}, nullptr},
      {{{"access", "ssh"}, {"ssh_target", "[fe80::1]"}}, nullptr},
      {{{"access", "ssh"}, {"ssh_target", "bob@[fe80::1]"}}, nullptr},
      {{{"access", "ssh"}, {"ssh_target", "[fe80::g]"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "[]"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "@host"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "bob@"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "u@-oProxyCommand=x"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "u@h-1"}}, nullptr},
      {{{"access", "ssh"}, {"ssh_target", "host"}, {"ssh_port", 22}}, nullptr},
      {{{"access", "ssh"}, {"ssh_target", "host"}, {"ssh_port", 22.5}}, "invalid SSH port"},
      {{{"access", "ssh"}, {"ssh_target", "host\n"}}, "invalid SSH host, identity or Python command"},
      {{{"access", "ssh"}, {"ssh_target", "h\xc3\xa9"}}, "invalid SSH host, identity or Python command"},
      // A pasted wall of text is refused or accepted, never a stack overflow.
      {{{"access", "ssh"}, {"ssh_target", std::string(1 << 20, 'a')}, {"remote_python", std::string(1 << 20, 'p')}}, nullptr},
      {{{"access", "ssh"}, {"ssh_target", std::string(1 << 20, 'a') + " "}}, "invalid SSH host, identity or Python command"},
  };
  for (const auto& c : cases) {
    auto r = machine::validateTarget(c.settings);
    if (c.error) {
      ASSERT_FALSE(r) << c.settings.dump();
      EXPECT_EQ(r.error().message, c.error) << c.settings.dump();
    } else {
      // GoogleTest evaluates the text after << only on failure, so error() is not read from a
      // successful result.
      EXPECT_TRUE(r) << c.settings.dump() << ": " << r.error().message;
    }
  }
}

TEST(SettingsFile, FormatSortedIndentedNoTrailingNewline) {
  Json s = defaultSettings();
  // A key the program does not know must not disturb the writing of the others.
  s["zz_unknown"] = Json::array({1});
  std::string t = settingsText(s);
  // The 22 characters cover the opening brace, the newline, a two-space indent and the access
  // entry with its comma. That entry comes first because keys are sorted.
  EXPECT_EQ(t.substr(0, 22), "{\n  \"access\": \"local\",");
  EXPECT_NE(t.back(), '\n');
  EXPECT_NE(t.find("\n  \"memory_budget_percent\": 70,\n"), std::string::npos);
  EXPECT_LT(t.find("\"kv_quant_gguf\""), t.find("\"kv_quant_mlx\""));
}

class DesktopSettings : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Called by each test rather than from SetUp, so that a test can put a settings.json in place
  // first. EXPECT is used because ASSERT cannot return from a function that has a result.
  std::unique_ptr<Desktop> open() {
    auto d = Desktop::open(tmp.path() / "data");
    EXPECT_TRUE(d) << d.error().message;
    return d ? std::move(*d) : nullptr;
  }
  // The stream is a temporary that closes at the end of its statement, so the whole text is on
  // disk before a desktop opens it.
  void writeSettings(const std::string& text) {
    fs::create_directories(tmp.path() / "data");
    std::ofstream(tmp.path() / "data" / "settings.json") << text;
  }
};

TEST_F(DesktopSettings, StartUpReadsFileOverDefaults) {
  writeSettings(R"({"theme": "neon", "future_key": {"a": 1}, "memory_budget_percent": 500})");
  auto d = open();
  EXPECT_EQ(d->settings["theme"], "neon");  // unchecked until the next save
  EXPECT_EQ(d->settings["future_key"]["a"], 1);
  EXPECT_EQ(d->settings["memory_budget_percent"], 500);
  // The file has no access key, so this value comes from the defaults.
  EXPECT_EQ(d->settings["access"], "local");
  // The stored bad theme blocks a save of another key until a patch corrects it.
  auto bad = d->request("/api/settings", R"({"context_cap": 8192})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid theme");
  // The stored 500 for memory_budget_percent does not block this save, although 101 in a patch is
  // refused.
  auto fixed = d->request("/api/settings", R"({"theme": "light"})");
  ASSERT_TRUE(fixed) << fixed.error().message;
  auto text = readFile(tmp.path() / "data" / "settings.json");
  // A key the program does not know survives a save, so settings it cannot interpret are not lost.
  EXPECT_EQ(Json::parse(*text)["future_key"]["a"], 1);
}

// An array, broken JSON and a bare string each stop start-up. The file must keep its exact text,
// so that what the user wrote is not replaced by defaults.
TEST_F(DesktopSettings, StartUpFailsOnBadFileAndLeavesIt) {
  for (const char* text : {"[]", "{", "\"x\""}) {
    writeSettings(text);
    // Opens directly, because the fixture's open() would record the expected failure as a test
    // failure.
    auto d = Desktop::open(tmp.path() / "data");
    EXPECT_FALSE(d) << text;
    EXPECT_EQ(*readFile(tmp.path() / "data" / "settings.json"), text);
  }
}

// A FIFO in its place would block start-up forever waiting for a writer.
TEST_F(DesktopSettings, StartUpRefusesASettingsFifo) {
  // Creates just the folder, since writeSettings would put a regular file where the FIFO has to
  // go.
  fs::create_directories(tmp.path() / "data");
  fs::path fifo = tmp.path() / "data" / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto d = Desktop::open(tmp.path() / "data");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "read " + fifo.string() + ": not a regular file");
}

// JSON null counts as no settings at all, unlike the array and string that stop start-up.
TEST_F(DesktopSettings, NullFileGivesDefaults) {
  writeSettings("null");
  auto d = open();
  EXPECT_EQ(d->settings, defaultSettings());
}

// Neither folder exists beforehand, so the parent that start-up creates on the way must be as
// private as the data folder itself. The mask drops the set-id and sticky bits and leaves the nine
// access bits to compare.
TEST_F(DesktopSettings, DataFolderIsOwnerOnly) {
  auto d = Desktop::open(tmp.path() / "a" / "b");
  ASSERT_TRUE(d);
  for (auto p : {tmp.path() / "a", tmp.path() / "a" / "b"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
}

TEST_F(DesktopSettings, BusyRuleAndPlan) {
  auto d = open();
  bool busy = false;
  d->busyOverride = [&] { return busy; };
  auto fillPlan = [&] { d->plan["m.gguf.json"] = history::PlanEntry{"m", "m", Json::object()}; };

  fillPlan();
  busy = true;
  // A patch holding nothing but the theme is allowed while jobs run.
  auto theme = d->request("/api/settings", R"({"theme": "dark"})");
  ASSERT_TRUE(theme) << theme.error().message;
  EXPECT_EQ(d->plan.size(), 1u);  // a theme-only save keeps the plan
  // One more key beside the theme is enough for a refusal, even with context_cap at 0.
  auto two = d->request("/api/settings", R"({"theme": "dark", "context_cap": 0})");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "stop jobs before changing settings");
  // An empty patch is not a theme-only patch, so it falls under the busy rule too.
  auto empty = d->request("/api/settings", "{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "stop jobs before changing settings");

  busy = false;
  // The file exists by now because the theme save above wrote it.
  auto before = readFile(tmp.path() / "data" / "settings.json");
  ASSERT_TRUE(d->request("/api/settings", "{}"));
  EXPECT_TRUE(d->plan.empty());  // an empty patch still empties the plan
  EXPECT_EQ(*readFile(tmp.path() / "data" / "settings.json"), *before);
}

TEST_F(DesktopSettings, FailedSaveChangesNothing) {
  auto d = open();
  // Gives the plan one entry, so the check after the failed save can tell whether it was emptied.
  d->plan["x.json"] = history::PlanEntry{};
  auto r = d->request("/api/settings", R"({"memory_budget_gb": "lots"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid memory_budget_gb");
  EXPECT_EQ(d->plan.size(), 1u);
  // Opening the desktop does not write the file, and a refused save must not create it either.
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "settings.json"));
}

class DataDirectory : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::EnvVar dataEnv{"LORVANE_DATA_DIR"};
  test::EnvVar xdg{"XDG_CONFIG_HOME"};
};

// LORVANE_DATA_DIR wins, with a relative value taken from the current directory. Without it, a
// program inside a tree marked by project.json uses that tree's data folder. Any other program
// uses a data folder beside it if that holds a settings.json, and otherwise Lorvane under
// XDG_CONFIG_HOME.
TEST_F(DataDirectory, RulesInOrder) {
  fs::path tree = tmp.path() / "src";
  fs::create_directories(tree / "build" / "bin");
  std::ofstream(tree / "project.json") << "{}";
  // Neither program file is created; the path and the folders around it are enough for the choice.
  fs::path devExe = tree / "build" / "bin" / "lorvane";
  fs::path plainExe = tmp.path() / "apps" / "lorvane";
  fs::create_directories(plainExe.parent_path());
  xdg.set((tmp.path() / "config").string());

  dataEnv.set("rel/data");
  EXPECT_EQ(*dataDirectory(devExe), fs::current_path() / "rel" / "data");
  dataEnv.set("");  // empty counts as unset
  EXPECT_EQ(*dataDirectory(devExe), tree / "data");
  EXPECT_EQ(*dataDirectory(plainExe), tmp.path() / "config" / "Lorvane");
  fs::create_directories(plainExe.parent_path() / "data");
  EXPECT_EQ(*dataDirectory(plainExe), tmp.path() / "config" / "Lorvane");  // empty data/ is not portable
  // The settings file is what turns the folder beside the program into the data directory; the
  // empty folder above did not.
  std::ofstream(plainExe.parent_path() / "data" / "settings.json") << "{}";
  EXPECT_EQ(*dataDirectory(plainExe), plainExe.parent_path() / "data");
}

// Accepts either outcome, because the result depends on the account that runs the test.
TEST_F(DataDirectory, NoConfigFolderFails) {
  test::EnvVar home{"HOME"};
  home.set("");
  xdg.set("");
  // With neither variable the password database may still name a home; only assert that an
  // answer, when given, is the configuration folder of that home.
  auto r = dataDirectory("/nowhere/lorvane");
  if (r) EXPECT_EQ(r->filename(), "Lorvane");
  else EXPECT_NE(r.error().message.find("configuration folder"), std::string::npos);
}

}  // namespace
}  // namespace lorvane::app
