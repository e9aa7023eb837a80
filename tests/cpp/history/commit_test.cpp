// Commits record only what is written: checks first, refused files left alone and named, and a
// write that fails part-way put back with no snapshot kept.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "history/change.h"
#include "history/snapshots.h"
#include "machine/host.h"
#include "rig.h"
#include "support/files.h"

namespace lorvane::history {
namespace {

namespace fs = std::filesystem;

class Commit : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    fs::create_directories(dir());
    env.set(home.string());
    auto opened = openHistory(tmp.path() / "lorvane.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
  }
  fs::path dir() const { return home / ".internal/user-concrete-model-default-config"; }
  Json current() {
    auto c = machine::configs(settings);
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : Json();
  }
  Result<Json> commit(const Json& changes) {
    ChangeContext c{*db, settings, plan, machine, machine};
    return commitFiles(c, "apply", "n", current(), changes);
  }
  Json snapshots() { return (*history(*db, 0))["snapshots"]; }

  test::TempDir tmp;
  test::EnvVar env{"LMSTUDIO_HOME"};
  fs::path home;
  std::unique_ptr<Db> db;
  Json settings{{"access", "local"}};
  Plan plan;
  std::string machine = "this computer";
};

// Each bad entry is refused for its own reason; the good ones beside it are written, and the
// snapshot lists exactly those.
TEST_F(Commit, RefusedFilesAreNamedAndTheRestGoThrough) {
  tmp.write("home/.internal/user-concrete-model-default-config/p/old.gguf.json", "{\"old\": 1}");
  fs::create_directories(dir() / "p/x.gguf.json");  // a folder where a file goes
  tmp.write("home/.internal/user-concrete-model-default-config/flat", "a file");
  const std::string d = dir().string();
  struct Case {
    std::string rel;
    Json text;
    std::string reason;  // empty: written
  } cases[] = {
      {"p/old.gguf.json", "{\"new\": 2}", ""},
      {"p/fresh.gguf.json", "{}", ""},
      {"q/qwen:0.5b.gguf.json", "{}", "unsafe config path: q/qwen:0.5b.gguf.json"},
      {"p/huge.gguf.json", "{\"n\": 1e400}", "invalid JSON in p/huge.gguf.json"},
      {"p/x.gguf.json", "{}", "not a regular file: " + d + "/p/x.gguf.json"},
      {"flat/m.gguf.json", nullptr, "not a folder: " + d + "/flat"},
  };
  Json changes = Json::object(), refused = Json::array();
  for (const Case& c : cases) changes[c.rel] = c.text;
  for (auto it = changes.begin(); it != changes.end(); ++it)  // sorted, as the reply lists them
    for (const Case& c : cases)
      if (c.rel == it.key() && !c.reason.empty()) refused.push_back({{"rel", c.rel}, {"reason", c.reason}});

  auto r = commit(changes);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["refused"], refused);
  EXPECT_EQ((*r)["written"], Json::array({"p/fresh.gguf.json", "p/old.gguf.json"}));
  EXPECT_EQ((*r)["verify_failed"], Json::array());
  EXPECT_EQ(*readFile(dir() / "p/old.gguf.json"), "{\"new\": 2}");
  Json snap = *history(*db, (*r)["snapshot_id"].get<int64_t>());
  ASSERT_EQ(snap["file_count"], 2);
  EXPECT_EQ(snap["files"][0]["rel"], "p/fresh.gguf.json");
  EXPECT_EQ(snap["files"][1]["rel"], "p/old.gguf.json");
}

// Entries that would block or lead elsewhere are refused before anything is opened.
TEST_F(Commit, LinksAndSpecialFilesAreRefused) {
  fs::create_directories(dir() / "p");
  ASSERT_EQ(::mkfifo((dir() / "p/pipe.gguf.json").c_str(), 0600), 0);
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir() / "linked");
  fs::create_symlink(tmp.path() / "elsewhere/t.json", dir() / "p/file-link.json");
  const std::string d = dir().string();
  auto r = machine::writeRefusals(settings, Json{{"p/pipe.gguf.json", "{}"},
                                                 {"linked/m.gguf.json", "{}"},
                                                 {"p/file-link.json", nullptr},
                                                 {"p/fine.json", "{}"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json({{"p/pipe.gguf.json", "not a regular file: " + d + "/p/pipe.gguf.json"},
                      {"linked/m.gguf.json", "linked config path refused: " + d + "/linked"},
                      {"p/file-link.json", "linked config path refused: " + d + "/p/file-link.json"}}));
}

TEST_F(Commit, EveryFileRefusedRecordsNothing) {
  auto r = commit(Json{{"../escape.json", "{}"}, {"a\\b.json", "{}"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["snapshot_id"], nullptr);
  EXPECT_EQ((*r)["written"], Json::array());
  EXPECT_EQ((*r)["refused"].size(), 2u);
  EXPECT_EQ((*r)["message"], "Nothing was written: every file was refused.");
  EXPECT_TRUE(snapshots().empty());
  EXPECT_FALSE(fs::exists(home / ".internal/escape.json"));
}

// A linked ".internal" is refused by reads as by writes.
TEST_F(Commit, LinkedInternalFolderIsRefusedByReadsToo) {
  fs::path real = tmp.path() / "real-internal";
  fs::rename(home / ".internal", real);
  fs::create_directory_symlink(real, home / ".internal");
  auto read = machine::configs(settings);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "linked config path refused: " + (home / ".internal").string());
  auto refusals = machine::writeRefusals(settings, Json{{"p/m.gguf.json", "{}"}});
  ASSERT_TRUE(refusals);
  EXPECT_EQ(*refusals, Json({{"p/m.gguf.json", "linked config path refused: " + (home / ".internal").string()}}));
}

// The native write puts back what it wrote when a later file fails: old bytes and mode of a
// file that existed, no trace of one that did not.
TEST_F(Commit, NativeWriteFailingPartWayPutsEveryFileBack) {
  tmp.write("home/.internal/user-concrete-model-default-config/a/old.json", "{\"keep\": true}");
  ::chmod((dir() / "a/old.json").c_str(), 0600);
  // The third file is larger than the process may write: the write fails with EFBIG.
  Json files{{"a/new.json", "{}"}, {"a/old.json", "{\"changed\": 1}"}, {"b/big.json", "[" + std::string(8192, ' ') + "]"}};
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small{4096, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = machine::writeConfigs(settings, files);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("File too large"), std::string::npos) << r.error().message;
  EXPECT_EQ(*readFile(dir() / "a/old.json"), "{\"keep\": true}");
  struct stat st{};
  ASSERT_EQ(::stat((dir() / "a/old.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir() / "a/new.json"));
  EXPECT_FALSE(fs::exists(dir() / "b/big.json"));
}

// Over SSH: the write fails part-way. When the files read back as they were, the snapshot goes
// and the error says nothing changed; when one stayed changed, the snapshot keeps only that one.
TEST_F(Commit, FailedWriteKeepsASnapshotOnlyOfWhatChanged) {
  test::FakeSsh ssh(tmp);
  settings = Json{{"access", "ssh"}, {"ssh_target", "10.0.0.5"}};
  const Json before{{"a.json", "{\"a\":0}"}, {"b.json", "{\"b\":0}"}};
  auto reply = [](const Json& result) { return Json{{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", result}})}}; };
  const Json failed{{"stdout", test::FakeSsh::reply({{"ok", false}, {"error", "OSError: [Errno 28] No space left on device"}})}};
  const Json changes{{"a.json", "{\"a\":1}"}, {"b.json", "{\"b\":1}"}};
  struct Case {
    const char* name;
    Json readBack;
    std::string error;
    Json kept;  // rels of the snapshot left, null: no snapshot
  } cases[] = {
      {"all put back", before,
       "nothing was changed: every file was put back after the write failed, and no snapshot was kept: "
       "OSError: [Errno 28] No space left on device",
       nullptr},
      {"one stayed written", Json{{"a.json", "{\"a\":1}"}, {"b.json", "{\"b\":0}"}},
       "snapshot #2 saved. Check History: OSError: [Errno 28] No space left on device", Json::array({"a.json"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp.path() / "fake-ssh/calls.jsonl");
    // check, write (fails), configs read again
    ssh.script(Json::array({reply({{"refused", Json::object()}}), failed, reply(c.readBack)}));
    ChangeContext ctx{*db, settings, plan, machine, machine};
    auto r = commitFiles(ctx, "apply", "n", before, changes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    Json list = snapshots();
    if (c.kept.is_null()) {
      EXPECT_TRUE(list.empty());
    } else {
      ASSERT_EQ(list.size(), 1u);
      Json rels = Json::array();
      for (const Json& f : list[0]["files"]) rels.push_back(f["rel"]);
      EXPECT_EQ(rels, c.kept);
    }
  }
}

// Over SSH the agent's own refusals count like the local ones, and the write carries only the
// accepted files.
TEST_F(Commit, AgentRefusalsAreHonoured) {
  test::FakeSsh ssh(tmp);
  settings = Json{{"access", "ssh"}, {"ssh_target", "10.0.0.5"}};
  auto reply = [](const Json& result) { return Json{{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", result}})}}; };
  ssh.script(Json::array({reply({{"refused", {{"p/link.json", "linked config path refused: /r/p"}}}}),
                          reply({{"configs", {{"p/ok.json", "{}"}}}})}));
  ChangeContext ctx{*db, settings, plan, machine, machine};
  auto r = commitFiles(ctx, "apply", "n", Json::object(), Json{{"p/ok.json", "{}"}, {"p/link.json", "{}"}, {"../x.json", "{}"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["written"], Json::array({"p/ok.json"}));
  EXPECT_EQ((*r)["refused"], Json::array({{{"rel", "../x.json"}, {"reason", "unsafe config path: ../x.json"}},
                                          {{"rel", "p/link.json"}, {"reason", "linked config path refused: /r/p"}}}));
  Json calls = ssh.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The locally refused path never reaches the far side.
  for (const Json& call : calls) EXPECT_EQ(call["input"].get<std::string>().find("../x.json"), std::string::npos);
  const std::string write = calls[1]["input"];
  EXPECT_EQ(write.find("p/link.json"), std::string::npos);
}

}  // namespace
}  // namespace lorvane::history
