#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "machine/host.h"
#include "support/files.h"
#include "temp_dir.h"

namespace lorvane::machine {
namespace {

namespace fs = std::filesystem;

class NativeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "lmstudio";
    fs::create_directories(home / ".internal" / "user-concrete-model-default-config");
    env.set(home.string());
  }
  fs::path cfg(const std::string& rel) { return home / ".internal" / "user-concrete-model-default-config" / rel; }
  test::TempDir tmp;
  test::EnvVar env{"LMSTUDIO_HOME"};
  fs::path home;
  const Json local{{"access", "local"}};
};

TEST_F(NativeHost, HomeRules) {
  test::EnvVar h("HOME");
  h.set(tmp.path().string());
  env.set("~/elsewhere");
  EXPECT_EQ(homeDir(), tmp.path() / "elsewhere");
  env.set("");
  EXPECT_EQ(homeDir(), tmp.path() / ".lmstudio");  // neither exists
  fs::create_directories(tmp.path() / ".cache" / "lm-studio");
  EXPECT_EQ(homeDir(), tmp.path() / ".cache" / "lm-studio");
  fs::create_directories(tmp.path() / ".lmstudio");
  EXPECT_EQ(homeDir(), tmp.path() / ".lmstudio");
}

TEST_F(NativeHost, WritesCheckEveryKeyBeforeAnyFile) {
  struct Case {
    Json files;
    const char* error;
  } cases[] = {
      {{{"ok/a.json", "{}"}, {"../x.json", "{}"}}, "unsafe config path: ../x.json"},
      {{{"ok/a.json", "{}"}, {"a\\b.json", "{}"}}, "unsafe config path: a\\b.json"},
      {{{"ok/a.json", "{}"}, {"c:d.json", "{}"}}, "unsafe config path: c:d.json"},
      {{{"ok/a.json", "{}"}, {"x.JSON", "{}"}}, "unsafe config path: x.JSON"},
      {{{"ok/a.json", "{}"}, {"/abs.json", "{}"}}, "unsafe config path: /abs.json"},
      {{{"ok/a.json", "{}"}, {"a//b.json", "{}"}}, "unsafe config path: a//b.json"},
      {{{"ok/a.json", "{}"}, {"a/./b.json", "{}"}}, "unsafe config path: a/./b.json"},
      {{{"ok/a.json", "{}"}, {"b.json", "{"}}, "invalid JSON in b.json"},
      {{{"ok/a.json", "{}"}, {"b.json", 5}}, "invalid JSON in b.json"},
  };
  for (const auto& c : cases) {
    auto r = writeConfigs(local, c.files);
    ASSERT_FALSE(r) << c.files.dump();
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(fs::exists(cfg("ok/a.json"))) << c.files.dump();
  }
}

TEST_F(NativeHost, WriteCreatesDeletesAndRereads) {
  auto r = writeConfigs(local, Json{{"pub/model/m.gguf.json", "{\"a\": 1}"}, {"gone.json", nullptr}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Json{{"pub/model/m.gguf.json", "{\"a\": 1}"}}));
  EXPECT_EQ(fs::status(cfg("pub")).permissions() & fs::perms::all, fs::perms::owner_all);
  for (int i = 0; i < 2; ++i) {  // deleting a missing file is no error
    auto d = writeConfigs(local, Json{{"pub/model/m.gguf.json", nullptr}});
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_TRUE(d->empty());
  }
  EXPECT_TRUE(fs::is_directory(cfg("pub/model")));  // folders are never removed
  // No temporary files are left behind.
  for (auto& e : fs::recursive_directory_iterator(cfg("")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".lorvane-")) << e.path();
}

TEST_F(NativeHost, LinksAnywhereAreRefused) {
  fs::create_directories(tmp.path() / "outside");
  fs::create_directory_symlink(tmp.path() / "outside", cfg("pub"));
  std::ofstream(cfg("a.json")) << "{}";
  auto read = configs(local);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "linked config path refused: " + cfg("pub").string());
  auto write = writeConfigs(local, Json{{"pub/m.gguf.json", "{}"}});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "linked config path refused: " + cfg("pub").string());
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "m.gguf.json"));
}

TEST_F(NativeHost, ConfigsReadOnlyJsonFiles) {
  fs::create_directories(cfg("p/m"));
  std::ofstream(cfg("p/m/a.gguf.json")) << "{\"x\":1}";
  std::ofstream(cfg("p/m/b.JSON")) << "{}";
  std::ofstream(cfg("p/m/notes.txt")) << "hi";
  std::ofstream(cfg("p/m/.json")) << "[]";
  auto r = configs(local);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Json{{"p/m/a.gguf.json", "{\"x\":1}"}, {"p/m/.json", "[]"}}));
  // What a write of that name puts there reads back.
  auto w = writeConfigs(local, Json{{"q/.json", "{}"}});
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ((*w)["q/.json"], "{}");
  fs::remove(cfg("q/.json"));
  // A FIFO would block the read for ever; it fails the read instead.
  ASSERT_EQ(::mkfifo(cfg("p/pipe.json").c_str(), 0600), 0);
  auto fifo = configs(local);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "read " + cfg("p/pipe.json").string() + ": not a regular file");
  fs::remove_all(home);
  EXPECT_EQ(*configs(local), Json::object());
}

TEST_F(NativeHost, ProbeWithoutLmsOrModels) {
  test::EnvVar path("PATH");
  path.set("/nonexistent");
  auto p = probe(local);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE((*p)["lms_ls"].is_null());
  EXPECT_EQ((*p)["python"], "native");
  EXPECT_EQ((*p)["home_exists"], true);
  EXPECT_EQ((*p)["downloads_folder"], (home / "models").string());
  EXPECT_EQ((*p)["downloads_mounted"], false);
  EXPECT_FALSE(p->contains("config_dir"));
  EXPECT_GT((*p)["memory"]["total_bytes"].get<double>(), 0);
  EXPECT_FALSE((*p)["memory"].contains("vram_bytes"));
  EXPECT_FALSE(estimate(local, "some/model"));
}

}  // namespace
}  // namespace lorvane::machine
