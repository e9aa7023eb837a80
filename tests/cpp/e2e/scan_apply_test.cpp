// Scan, apply, backup, restore and the Draft MTP choice through Desktop::request, on a
// temporary LM Studio home made from the sample folder (with the fake lms).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include "app/desktop.h"
#include "history/snapshots.h"
#include "rig.h"
#include "support/files.h"
#include "support/process.h"

namespace lorvane {
namespace {

namespace fs = std::filesystem;

class ScanApply : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    auto made = runProcess({"python3", (test::sourceDir() / "tests/rig/lmhome.py").string(), home.string(), "--lms"});
    ASSERT_TRUE(made.ok()) << made.failureText() << made.err;
    env.set(home.string());
    auto d = app::Desktop::open(tmp.path() / "data");
    ASSERT_TRUE(d) << d.error().message;
    desktop = std::move(*d);
    // Contexts depend on the budget; fix it so the machine's memory does not matter.
    ASSERT_TRUE(desktop->request("/api/settings", R"({"memory_budget_gb": 24})"));
  }
  Json ok(const std::string& path, const Json& body = nullptr) {
    auto r = desktop->request(path, body.dump());
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message);
    return r ? *r : Json();
  }
  std::string err(const std::string& path, const Json& body = nullptr) {
    auto r = desktop->request(path, body.dump());
    EXPECT_FALSE(r) << path;
    return r ? std::string() : r.error().message;
  }
  fs::path cfg(const std::string& rel) { return home / ".internal/user-concrete-model-default-config" / rel; }
  std::optional<std::string> fileText(const std::string& rel) {
    auto t = readFile(cfg(rel));
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }
  // Variants whose proposal changes their file, from a scan reply.
  static std::vector<Json> changing(const Json& scan) {
    std::vector<Json> out;
    for (const Json& m : scan["models"])
      for (const Json& v : m["variants"])
        if (v["proposed_text"] != v["current_text"]) out.push_back(v);
    return out;
  }
  size_t snapshots() { return ok("/api/history")["snapshots"].size(); }

  test::TempDir tmp;
  test::EnvVar env{"LMSTUDIO_HOME"};
  fs::path home;
  std::unique_ptr<app::Desktop> desktop;
};

TEST_F(ScanApply, ScanListsEveryEntryWithProposalsAndNotes) {
  Json listing = Json::parse(*readFile(home / "rig/lms-ls.json"));
  Json scan = ok("/api/scan");
  ASSERT_EQ(scan["models"].size(), listing.size());
  EXPECT_EQ(scan["target"], "this computer");
  EXPECT_EQ(scan["budget_bytes"], 24.0 * 1073741824);
  EXPECT_EQ(scan["budget_why"], "set manually in Settings");
  bool missing = false, embedding = false, estimated = false;
  for (const Json& m : scan["models"]) {
    std::string note = m.value("note", "");
    missing |= note == "Model files missing. Check the downloads folder.";
    embedding |= note == "Embedding models have a fixed context.";
    if (!note.empty()) {
      EXPECT_TRUE(m["variants"].empty()) << m["model_key"];
    }
    for (const Json& v : m["variants"]) {
      EXPECT_GT(v["proposed_context"].get<double>(), 0) << v["rel"];
      EXPECT_GT(v["weights_bytes"].get<double>(), 0) << v["rel"];
      EXPECT_TRUE(v.contains("selected_variant"));
      EXPECT_TRUE(v["speed_benchmark"].is_null());
      estimated |= v["kv_source"] != "metadata";
    }
  }
  EXPECT_TRUE(missing);
  EXPECT_TRUE(embedding);
  EXPECT_TRUE(estimated) << "the fake lms estimate reached no proposal";
  EXPECT_EQ(desktop->target, "this computer");
  EXPECT_FALSE(desktop->plan.empty());
}

// LM Studio's estimate is taken for the variant its key loads (Q4_K_M); the Q8_0 beside it is
// sized on its own, larger file.
TEST_F(ScanApply, EachVariantIsSizedOnItsOwnFiles) {
  ASSERT_TRUE(desktop->request("/api/settings", R"({"memory_budget_gb": 10})"));
  Json scan = ok("/api/scan");
  std::map<std::string, Json> byRel;
  for (const Json& m : scan["models"])
    if (m["model_key"] == "qwen/qwen3-8b")
      for (const Json& v : m["variants"]) byRel[v["concrete"].get<std::string>()] = v;
  const Json& q4 = byRel["lmstudio-community/Qwen3-8B-GGUF/Qwen3-8B-Q4_K_M.gguf"];
  const Json& q8 = byRel["lmstudio-community/Qwen3-8B-GGUF/Qwen3-8B-Q8_0.gguf"];
  ASSERT_EQ(q4["kv_source"], "LM Studio estimate");
  ASSERT_EQ(q8["kv_source"], "LM Studio estimate");
  EXPECT_TRUE(q4["selected_variant"]);
  EXPECT_FALSE(q8["selected_variant"]);
  auto size = [&](const Json& v) {
    return static_cast<double>(fs::file_size(test::sourceDir() / "samples/lmstudio/models" / v["concrete"].get<std::string>()));
  };
  EXPECT_EQ(q8["kv_per_token"], q4["kv_per_token"]);
  EXPECT_NEAR(q8["weights_bytes"].get<double>() - q4["weights_bytes"].get<double>(), size(q8) - size(q4), 1);
  EXPECT_EQ(q4["proposed_context"], 40960);
  EXPECT_EQ(q8["proposed_context"], 8192);
  EXPECT_EQ(q8["kv_quantized"], true);
}

// Estimate runs of lms recorded by the fake, by model key.
std::map<std::string, int> estimateRuns(const fs::path& home) {
  std::map<std::string, int> runs;
  std::ifstream in(home / "rig/lms-calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    Json args = Json::parse(line);
    if (args.size() > 2 && args[0] == "load" && args[2] == "--estimate-only") ++runs[args[1].get<std::string>()];
  }
  return runs;
}

// When the key loads its MLX variant, LM Studio's estimate describes no GGUF file: the GGUF
// variants are sized from their headers instead.
TEST_F(ScanApply, EstimateOfAnMlxSelectedVariantIsNotGivenToGgufFiles) {
  Json listing = Json::parse(*readFile(home / "rig/lms-ls.json"));
  for (Json& e : listing)
    if (e["modelKey"] == "qwen/qwen3-8b") e["selectedVariant"] = "qwen/qwen3-8b@4bit";
  ASSERT_TRUE(atomicWrite(home / "rig/lms-ls.json", listing.dump()));
  Json scan = ok("/api/scan");
  size_t gguf = 0;
  for (const Json& m : scan["models"])
    if (m["model_key"] == "qwen/qwen3-8b")
      for (const Json& v : m["variants"])
        if (v["format"] == "gguf") {
          ++gguf;
          EXPECT_EQ(v["kv_source"], "architecture") << v["rel"];
        }
  EXPECT_EQ(gguf, 2u);
  EXPECT_EQ(estimateRuns(home).count("qwen/qwen3-8b"), 0u);
}

// The stand-in lms estimates from the files and headers, so the sample start shows per-token
// figures that agree with what the headers say (up to lms's two printed decimals).
TEST_F(ScanApply, SampleEstimatesAgreeWithTheHeaders) {
  Json scan = ok("/api/scan");
  const std::map<std::string, double> header = {
      {"meta-llama-3.1-8b-instruct", 32 * 8 * 128 * 4},  // 128 KiB
      {"qwen/qwen3-8b", 36 * 8 * 128 * 4},
      {"gemma-3-12b-it", 8 * 8 * 256 * 4},  // 8 of 48 layers grow; the window is in the base
  };
  size_t seen = 0;
  for (const Json& m : scan["models"]) {
    auto it = header.find(m["model_key"].get<std::string>());
    if (it == header.end()) continue;
    for (const Json& v : m["variants"]) {
      if (v["format"] != "gguf") continue;
      ++seen;
      EXPECT_EQ(v["kv_source"], "LM Studio estimate") << v["rel"];
      EXPECT_NEAR(v["kv_per_token"].get<double>(), it->second, it->second * 0.002) << v["rel"];
    }
  }
  EXPECT_EQ(seen, 4u);
}

// LM Studio's estimates are asked once per key and context for the app's run, again only for
// what changed (the measured file) or after a settings save, and the first ones in parallel.
TEST_F(ScanApply, EstimatesAreKeptAndAskedAFewAtATime) {
  // The sample models through file links (the scan does not descend folder links), but
  // Llama's file as a copy of its own (header, then sparse to full size), so that the test can
  // replace it.
  const fs::path samples = test::sourceDir() / "samples/lmstudio/models";
  const fs::path models = tmp.path() / "models";
  const std::string llamaDir = "lmstudio-community/Meta-Llama-3.1-8B-Instruct-GGUF";
  for (const auto& pub : fs::directory_iterator(samples))
    for (const auto& folder : fs::directory_iterator(pub.path())) {
      fs::path rel = fs::relative(folder.path(), samples);
      fs::create_directories(models / rel);
      if (rel != llamaDir)
        for (const auto& file : fs::directory_iterator(folder.path()))
          fs::create_symlink(file.path(), models / rel / file.path().filename());
    }
  const fs::path llama = models / llamaDir / "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";
  {
    const fs::path original = samples / llamaDir / llama.filename();
    fs::create_directories(llama.parent_path());
    std::ifstream in(original, std::ios::binary);
    std::string head(4 << 20, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(llama, std::ios::binary).write(head.data(), in.gcount());
    fs::resize_file(llama, fs::file_size(original));
  }
  std::ofstream(home / "settings.json") << Json{{"downloadsFolder", models.string()}}.dump();

  test::EnvVar delay("FAKE_LMS_ESTIMATE_DELAY");
  delay.set("0.5");
  auto t0 = std::chrono::steady_clock::now();
  Json first = ok("/api/scan");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto runs = estimateRuns(home);
  ASSERT_EQ(runs.size(), 8u);  // the llm entries with GGUF files
  for (const auto& [key, n] : runs) EXPECT_EQ(n, 2) << key;
  // 16 runs of half a second: one after another they would take 8 s, four at a time 2 s.
  EXPECT_LT(seconds, 5.0);

  Json again = ok("/api/scan");
  EXPECT_EQ(estimateRuns(home), runs) << "a rescan asked lms again";
  EXPECT_EQ(again["models"], first["models"]);

  // The file replaced (same size, new time): only its key is measured again.
  fs::last_write_time(llama, fs::last_write_time(llama) + std::chrono::seconds(5));
  ok("/api/scan");
  for (const auto& [key, n] : estimateRuns(home))
    EXPECT_EQ(n, key == "meta-llama-3.1-8b-instruct" ? 4 : 2) << key << " after a file changed";

  // A settings save drops them all.
  ok("/api/settings", Json{{"memory_budget_gb", 20}});
  ok("/api/scan");
  for (const auto& [key, n] : estimateRuns(home))
    EXPECT_EQ(n, key == "meta-llama-3.1-8b-instruct" ? 6 : 4) << key << " after a settings save";
}

TEST_F(ScanApply, FirstScanBacksUpOnceAndOrphansAreListed) {
  ASSERT_TRUE(atomicWrite(cfg("gone/old-model.gguf.json"), "{}\n"));
  Json scan = ok("/api/scan");
  EXPECT_EQ(scan["orphan_configs"], Json::array({"gone/old-model.gguf.json"}));
  Json hist = ok("/api/history");
  ASSERT_EQ(hist["snapshots"].size(), 1u);
  const Json& first = hist["snapshots"][0];
  EXPECT_EQ(first["note"], "Automatic first backup of every per-model config");
  EXPECT_GE(first["file_count"].get<int>(), 2);
  for (const Json& f : first["files"]) EXPECT_EQ(f["unchanged"], true);
  ok("/api/scan");
  EXPECT_EQ(snapshots(), 1u);
}

TEST_F(ScanApply, ApplyWritesProposalsAndRestoreUndoesThem) {
  Json scan = ok("/api/scan");
  auto todo = changing(scan);
  ASSERT_GE(todo.size(), 3u);
  Json rels = Json::array();
  std::set<std::string> created;
  for (const Json& v : todo) {
    rels.push_back(v["rel"]);
    if (v["current_text"].is_null()) created.insert(v["rel"]);
  }
  ASSERT_FALSE(created.empty());
  Json reply = ok("/api/apply", {{"rels", rels}});
  EXPECT_TRUE(reply["verify_failed"].empty());
  std::vector<std::string> written = reply["written"];
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
  EXPECT_EQ(written.size(), todo.size());
  for (const Json& v : todo) EXPECT_EQ(fileText(v["rel"]), v["proposed_text"].get<std::string>()) << v["rel"];

  int64_t id = reply["snapshot_id"];
  Json listed = ok("/api/history")["snapshots"][0];
  EXPECT_EQ(listed["id"], id);
  EXPECT_EQ(listed["kind"], "apply");
  EXPECT_EQ(listed["note"], "Applied optimized settings");
  for (const Json& f : listed["files"]) {
    EXPECT_EQ(f["was_missing"].get<bool>(), created.count(f["rel"]) == 1) << f["rel"];
    EXPECT_FALSE(f["model_key"].is_null());
  }

  // Everything applied is optimal on the next scan, and applying again changes nothing.
  Json again = ok("/api/scan");
  EXPECT_TRUE(changing(again).empty());
  EXPECT_EQ(ok("/api/apply", {{"rels", rels}})["message"], "Already up to date.");

  Json undo = ok("/api/restore", {{"snapshot_id", id}});
  EXPECT_TRUE(undo["verify_failed"].empty());
  for (const Json& v : todo) {
    if (created.count(v["rel"])) EXPECT_FALSE(fs::exists(cfg(v["rel"]))) << v["rel"];
    else EXPECT_EQ(fileText(v["rel"]), v["current_text"].get<std::string>());
  }
  EXPECT_EQ(ok("/api/history")["snapshots"][0]["note"], "Restored state before snapshot #" + std::to_string(id));
  EXPECT_EQ(ok("/api/restore", {{"snapshot_id", std::to_string(id)}})["message"], "Already up to date.");
}

TEST_F(ScanApply, ApplyRefusesFilesChangedSinceTheScan) {
  Json scan = ok("/api/scan");
  auto todo = changing(scan);
  ASSERT_GE(todo.size(), 2u);
  std::string edited = todo[1]["rel"];
  ASSERT_TRUE(atomicWrite(cfg(edited), "{\"edited\": true}\n"));
  size_t before = snapshots();
  EXPECT_EQ(err("/api/apply", {{"rels", {todo[0]["rel"], edited}}}),
            "config changed or missing from scan: " + edited + ". Scan again");
  EXPECT_EQ(snapshots(), before);
  EXPECT_EQ(fileText(todo[0]["rel"]), todo[0]["current_text"].is_null()
                                          ? std::nullopt
                                          : std::optional<std::string>(todo[0]["current_text"]));
  EXPECT_EQ(err("/api/apply", {{"rels", Json::array()}}), "nothing selected");
  EXPECT_EQ(err("/api/apply", {{"rels", {"not/planned.gguf.json"}}}),
            "config changed or missing from scan: not/planned.gguf.json. Scan again");
}

TEST_F(ScanApply, BackupAndForeignSnapshots) {
  ok("/api/scan");
  Json b = ok("/api/backup");
  EXPECT_EQ(b["files"], ok("/api/snapshot?id=" + std::to_string(b["snapshot_id"].get<int>()))["file_count"]);

  // A snapshot of another machine needs force.
  auto id = history::record(*desktop->db, {}, "bob@studio", "apply", "n", {{"x/only-there.gguf.json", std::nullopt}},
                            {{"x/only-there.gguf.json", "{}"}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(atomicWrite(cfg("x/only-there.gguf.json"), "{}"));
  EXPECT_EQ(err("/api/restore", {{"snapshot_id", *id}}), "snapshot was taken on bob@studio but connected to this computer");
  EXPECT_TRUE(fs::exists(cfg("x/only-there.gguf.json")));
  Json forced = ok("/api/restore", {{"snapshot_id", *id}, {"force", true}});
  EXPECT_EQ(forced["written"], Json::array({"x/only-there.gguf.json"}));
  EXPECT_FALSE(fs::exists(cfg("x/only-there.gguf.json")));
  // A snapshot from elsewhere naming a path outside the config folder: refused, never written,
  // and no snapshot of a restore that did not happen.
  auto escape = history::record(*desktop->db, {}, "bob@studio", "apply", "n", {{"../escape.json", "{}"}}, {{"../escape.json", "{}"}});
  ASSERT_TRUE(escape);
  size_t before = snapshots();
  Json refused = ok("/api/restore", {{"snapshot_id", *escape}, {"force", true}});
  EXPECT_EQ(refused["refused"], Json::array({{{"rel", "../escape.json"}, {"reason", "unsafe config path: ../escape.json"}}}));
  EXPECT_EQ(refused["written"], Json::array());
  EXPECT_EQ(snapshots(), before);
  EXPECT_FALSE(fs::exists(home / ".internal" / "escape.json"));
  for (const Json& bad : {Json(0), Json("abc"), Json(nullptr), Json(1.5)})
    EXPECT_EQ(err("/api/restore", {{"snapshot_id", bad}}), "invalid snapshot") << bad;
  EXPECT_EQ(err("/api/restore", {{"snapshot_id", 999}}), "no such snapshot");
}

TEST_F(ScanApply, DraftMtpChoice) {
  Json scan = ok("/api/scan");
  std::string without, with;
  for (const Json& m : scan["models"])
    for (const Json& v : m["variants"]) (v["mtp_supported"] == true ? with : without) = v["rel"];
  ASSERT_FALSE(without.empty());
  EXPECT_EQ(err("/api/mtp", {{"rel", without}, {"enabled", true}}), "MTP unavailable for this model");
  ASSERT_FALSE(with.empty()) << "the sample folder has a model with MTP layers";
  Json on = ok("/api/mtp", {{"rel", with}, {"enabled", true}});
  EXPECT_EQ(on["reason"], "Draft MTP enabled: true");
  ASSERT_TRUE(desktop->db->run(
      "INSERT INTO benchmarks (created_at, target, rel, kind, result) VALUES ('2026-12-01T10:00:00Z', 'this computer', ?, 'mtp', ?)",
      {with, R"({"explanation": "1.4x faster"})"}));
  Json off = ok("/api/mtp", {{"rel", with}, {"enabled", "yes"}});  // only the boolean true enables
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["reason"], "Draft MTP enabled: false. Measured 2026-12-01T10:00:00Z 1.4x faster");
  Json rescan = ok("/api/scan");
  for (const Json& m : rescan["models"])
    for (const Json& v : m["variants"])
      if (v["rel"] == with) {
        EXPECT_EQ(v["mtp_benchmark"]["measured_at"], "2026-12-01T10:00:00Z");
      }
}

TEST_F(ScanApply, PendingRestoreIsPutBackByTheNextScan) {
  ok("/api/scan");
  std::string rel = "lmstudio-community/Meta-Llama-3.1-8B-Instruct-GGUF/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf.json";
  auto original = fileText(rel);
  ASSERT_TRUE(original);
  // As a test that crashed would leave it: the live file swapped, the original in pending_restores.
  ASSERT_TRUE(atomicWrite(cfg(rel), "{\"swapped\": true}\n"));
  ASSERT_TRUE(desktop->db->run("INSERT INTO pending_restores VALUES ('this computer', ?, ?, 't')", {rel, *original}));
  ASSERT_TRUE(desktop->db->run("INSERT INTO pending_restores VALUES ('this computer', 'tmp/created-by-test.gguf.json', NULL, 't')"));
  ASSERT_TRUE(atomicWrite(cfg("tmp/created-by-test.gguf.json"), "{}"));
  Json scan = ok("/api/scan");
  EXPECT_EQ(scan["restored_pending"], Json::array({rel, "tmp/created-by-test.gguf.json"}));
  EXPECT_EQ(fileText(rel), original);
  EXPECT_FALSE(fs::exists(cfg("tmp/created-by-test.gguf.json")));
  EXPECT_EQ(ok("/api/history")["snapshots"][0]["note"], "Recovered settings after interrupted test");
  EXPECT_TRUE(desktop->db->query("SELECT * FROM pending_restores")->empty());
  EXPECT_EQ(scan["pending_failed"], Json::array());
}

// Rows that can never be put back stay, are named with the reason, and stop no scan; the good
// row beside them is still put back.
TEST_F(ScanApply, PendingRestoreThatCannotBePutBackIsReportedNotFatal) {
  ok("/api/scan");
  const std::string good = "tmp/good.gguf.json";
  ASSERT_TRUE(desktop->db->run("INSERT INTO pending_restores VALUES ('this computer', ?, '{}', 't')", {good}));
  ASSERT_TRUE(desktop->db->run("INSERT INTO pending_restores VALUES ('this computer', 'tmp/torn.gguf.json', '{\"a\": ', 't')"));
  ASSERT_TRUE(desktop->db->run("INSERT INTO pending_restores VALUES ('this computer', '../../escape.json', '{}', 't')"));
  const Json kept = Json::array({{{"rel", "../../escape.json"}, {"reason", "unsafe config path: ../../escape.json"}},
                                 {{"rel", "tmp/torn.gguf.json"}, {"reason", "invalid JSON in tmp/torn.gguf.json"}}});
  for (int i = 0; i < 2; ++i) {
    Json scan = ok("/api/scan");
    EXPECT_EQ(scan["restored_pending"], i == 0 ? Json::array({good}) : Json::array());
    EXPECT_EQ(scan["pending_failed"], kept);
    EXPECT_FALSE(scan["models"].empty());
  }
  EXPECT_EQ(fileText(good), "{}");
  EXPECT_EQ(desktop->db->query("SELECT rel FROM pending_restores")->size(), 2u);
  EXPECT_FALSE(fs::exists(home / "escape.json"));
}

TEST_F(ScanApply, ReplyNamesWhereItRead) {
  Json scan = ok("/api/scan");
  EXPECT_EQ(scan["source"], Json({{"machine", "this computer"}, {"folder", home.string()}, {"ssh_target", ""}}));
}

TEST_F(ScanApply, FailuresLeaveNoPlan) {
  ok("/api/scan");
  ASSERT_FALSE(desktop->plan.empty());
  // A symbolic link in the config folder.
  fs::create_directory_symlink(tmp.path(), cfg("linked"));
  EXPECT_EQ(err("/api/scan"), "linked config path refused: " + cfg("linked").string());
  EXPECT_TRUE(desktop->plan.empty());
  fs::remove(cfg("linked"));
  // A config file that is not one JSON object fails the scan part-way.
  std::string rel = "lmstudio-community/Meta-Llama-3.1-8B-Instruct-GGUF/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";
  ASSERT_TRUE(atomicWrite(cfg(rel + ".json"), "{} {}"));
  EXPECT_EQ(err("/api/scan"), "invalid model or request: invalid config for " + rel);
  EXPECT_TRUE(desktop->plan.empty());
  // No LM Studio folder at all.
  env.set((tmp.path() / "nowhere").string());
  EXPECT_EQ(err("/api/scan"), "no LM Studio folder found at " + (tmp.path() / "nowhere").string() + " on this computer");
}

}  // namespace
}  // namespace lorvane
