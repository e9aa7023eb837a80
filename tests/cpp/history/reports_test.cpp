/*
 * Checks two things: the JSON report that reports() builds from a history database and a plan, and
 * the CSV export that starts from a JSON body. The report tests share a fixture that opens a fresh
 * database file in a temporary folder; its helpers insert rows with plain SQL, so stored text can
 * be malformed on purpose. A run goes in before its results, because each result row carries the
 * run's id. The export tests need no database: they pass exportCsv a callback in place of the save
 * dialog, then look at the returned JSON, at whether the callback ran and at the file on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "history/db.h"
#include "history/reports.h"
#include "support/files.h"
#include "temp_dir.h"

namespace lorvane::history {
namespace {

// A double holding a power of two, so products such as 0.5 * kGiB are exact and memory figures can
// be compared with EXPECT_EQ.
constexpr double kGiB = 1024.0 * 1024 * 1024;

class Reports : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the bodies use db without
  // checking it.
  void SetUp() override {
    auto d = openHistory(tmp.path() / "lorvane.db");
    ASSERT_TRUE(d) << d.error().message;
    db = std::move(*d);
  }
  // Uses EXPECT_TRUE because the ASSERT macros expand to a bare return, which does not compile in
  // a function that returns a value.
  int64_t run(const std::string& target, const std::string& created, const std::string& status) {
    EXPECT_TRUE(
        db->run("INSERT INTO test_runs (created_at, target, preset, plan, status) VALUES (?, ?, "
                "'quick', '{}', ?)",
                {created, target, status}));
    // Has to be read before anything else is inserted through db, since the id is that of the
    // connection's latest insert.
    return db->lastInsertId();
  }
  // The JSON goes in as plain text and is not parsed here, which lets a caller store text that is
  // not JSON. A failed ASSERT leaves this helper but not the calling test.
  void result(int64_t runId, const std::string& target, const std::string& rel,
              const std::string& test, const std::string& status, const std::string& json) {
    ASSERT_TRUE(
        db->run("INSERT INTO test_results (run_id, created_at, target, rel, model_key, test, "
                "status, result) "
                "VALUES (?, '2026-03-01T10:00:00+00:00', ?, ?, 'org/m', ?, ?, ?)",
                {runId, target, rel, test, status, json}));
  }
  // Every row gets the same created_at, so time cannot decide the order in a report; the test that
  // reads them back expects insertion order.
  void benchmark(const std::string& target, const std::string& rel, const std::string& kind,
                 const std::string& json) {
    ASSERT_TRUE(
        db->run("INSERT INTO benchmarks (created_at, target, rel, kind, result) VALUES "
                "('2026-03-01T09:00:00Z', ?, ?, ?, ?)",
                {target, rel, kind, json}));
  }
  // Declared before db and so destroyed after it: the connection is closed before the folder
  // object that holds its file goes.
  test::TempDir tmp;
  std::unique_ptr<Db> db;
};

// A planned file at 8K context: 4 GiB weights, 0.5 GiB runtime, 128 KiB of cache per token.
Plan onePlan() {
  // The proposed context would give another figure than the current one: 32768 tokens × 128 KiB =
  // 4 GiB of cache, 8.5 GiB in all. An estimate made from the wrong context therefore cannot pass
  // for the right one.
  Json variant{
      {"rel", "org/m/m-Q4.gguf.json"},
      {"concrete", "org/m/m-Q4.gguf"},
      {"format", "gguf"},
      {"selected_variant", true},
      {"weights_bytes", 4 * kGiB},
      {"overhead_bytes", 0.5 * kGiB},
      {"kv_fixed", 0},
      {"kv_per_token_base", 131072},
      {"kv_mtp_extra", 0},
      {"kv_per_token", 131072},
      {"model_max_context", 131072},
      {"current_context", 8192},
      {"proposed_context", 32768},
      {"budget_bytes", 12 * kGiB},
      {"mtp_supported", false},
      {"current_text", R"({"load":{"fields":[{"key":"llm.load.contextLength","value":8192}]}})"}};
  // The copy keeps the sizes and the context figures, so a missing estimate for this file can be
  // put down to its null current_text.
  Json other = variant;
  other["rel"] = "org/m/m-Q8.gguf.json";
  other["concrete"] = "org/m/m-Q8.gguf";
  other["selected_variant"] = false;
  other["current_text"] = nullptr;  // left on LM Studio's defaults: no estimate
  // Each key repeats the "rel" inside its variant, and both files belong to the model "org/m".
  return {{"org/m/m-Q4.gguf.json", PlanEntry{"org/m", "org/m", variant}},
          {"org/m/m-Q8.gguf.json", PlanEntry{"org/m", "org/m", other}}};
}

// An empty plan is an error with a message for the user, not a report with empty lists.
TEST_F(Reports, NeedsAScan) {
  auto r = reports(*db, {}, "this computer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "scan your models first");
}

TEST_F(Reports, OneMachineInStoredOrder) {
  int64_t older = run("this computer", "2026-03-01T09:00:00Z", "done");
  // Stored between the two runs of this computer, so a report that failed to filter by target
  // would show it in the middle.
  int64_t elsewhere = run("lab-box", "2026-03-01T09:30:00Z", "done");
  int64_t newer = run("this computer", "2026-03-02T09:00:00Z", "running");
  result(older, "this computer", "org/m/m-Q4.gguf.json", "speed", "ok",
         R"({"tokens_per_second": 41.5})");
  result(elsewhere, "lab-box", "org/m/m-Q4.gguf.json", "speed", "ok",
         R"({"tokens_per_second": 99})");
  result(newer, "this computer", "org/m/m-Q4.gguf.json", "mtp", "skipped",
         R"({"reason": "No multi-token-prediction layers."})");
  // This text does not parse. The row must still be listed, with a null result, and must not make
  // the whole report fail.
  result(newer, "this computer", "org/m/m-Q8.gguf.json", "json", "failed", "not json{");
  benchmark("this computer", "org/m/m-Q4.gguf.json", "speed", R"({"tokens_per_second": 38})");
  benchmark("lab-box", "org/m/m-Q4.gguf.json", "speed", R"({"tokens_per_second": 1})");
  benchmark("this computer", "org/m/m-Q4.gguf.json", "mtp",
            R"({"speedup": 0.12, "engaged": true})");

  auto r = reports(*db, onePlan(), "this computer");
  ASSERT_TRUE(r) << r.error().message;
  const Json& j = *r;
  EXPECT_EQ(j["target"], "this computer");

  // Three of the four stored rows: the lab-box one is filtered out. The older run's row comes
  // first, then the newer run's two in the order they were inserted.
  const Json& results = j["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["run_id"], older);
  EXPECT_EQ(results[0]["result"]["tokens_per_second"], 41.5);
  EXPECT_EQ(results[0]["created_at"], "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(results[0]["model_key"], "org/m");
  EXPECT_EQ(results[1]["test"], "mtp");
  EXPECT_EQ(results[1]["status"], "skipped");
  EXPECT_EQ(results[1]["result"]["reason"], "No multi-token-prediction layers.");
  EXPECT_EQ(results[2]["rel"], "org/m/m-Q8.gguf.json");
  EXPECT_TRUE(results[2]["result"].is_null());  // unreadable JSON contributes nothing

  // Runs come newest first, the opposite of the results above.
  ASSERT_EQ(j["runs"].size(), 2u);
  EXPECT_EQ(j["runs"][0]["id"], newer);
  EXPECT_EQ(j["runs"][0]["status"], "running");
  EXPECT_EQ(j["runs"][1]["created_at"], "2026-03-01T09:00:00Z");

  const Json& benches = j["benchmarks"];
  ASSERT_EQ(benches.size(), 2u);
  EXPECT_EQ(benches[0]["kind"], "speed");
  EXPECT_EQ(benches[0]["result"]["tokens_per_second"], 38);
  EXPECT_EQ(benches[1]["kind"], "mtp");
  EXPECT_EQ(benches[1]["created_at"], "2026-03-01T09:00:00Z");
}

TEST_F(Reports, ModelsFromThePlanWithTheirMemoryNow) {
  // No rows were inserted, so the models section has to come from the plan alone.
  auto r = reports(*db, onePlan(), "this computer");
  ASSERT_TRUE(r) << r.error().message;
  const Json& models = (*r)["models"];
  ASSERT_EQ(models.size(), 2u);
  const Json& q4 = models["org/m/m-Q4.gguf.json"];
  EXPECT_EQ(q4["rel"], "org/m/m-Q4.gguf.json");
  EXPECT_EQ(q4["concrete"], "org/m/m-Q4.gguf");
  EXPECT_EQ(q4["model_key"], "org/m");
  EXPECT_EQ(q4["selected"], true);
  EXPECT_EQ(q4["current_context"], 8192);
  EXPECT_EQ(q4["proposed_context"], 32768);
  EXPECT_EQ(q4["budget_bytes"], 12 * kGiB);
  EXPECT_EQ(q4["mtp_supported"], false);
  // 4 GiB weights + 0.5 GiB runtime + 8192 tokens × 128 KiB = 5.5 GiB.
  EXPECT_EQ(num(q4["memory_now"]), 5.5 * kGiB);
  const Json& q8 = models["org/m/m-Q8.gguf.json"];
  EXPECT_EQ(q8["selected"], false);
  // An unknown estimate is null; a zero would read as a file that needs no memory.
  EXPECT_TRUE(q8["memory_now"].is_null());
  EXPECT_FALSE(q8.contains("current_text"));  // config texts stay out of the reports
}

// The worker writes while the page reads: a report must not wait for, or block, its write lock.
TEST_F(Reports, ReadsWhileTheWorkerHoldsAWrite) {
  int64_t id = run("this computer", "2026-03-01T09:00:00Z", "running");
  result(id, "this computer", "org/m/m-Q4.gguf.json", "speed", "ok", "{}");
  // A second connection to the same file, because SQLite's locks work between connections: a write
  // made through db itself would not stand in the way of a read through db.
  auto worker = openHistory(tmp.path() / "lorvane.db");
  ASSERT_TRUE(worker);
  // IMMEDIATE takes the write lock at once instead of at the first write, and it stays held until
  // the COMMIT below.
  ASSERT_TRUE((*worker)->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE((*worker)->run(
      "INSERT INTO test_results (run_id, created_at, target, rel, test, status, result) "
      "VALUES (?, 'x', 'this computer', 'r', 'memory', 'ok', '{}')",
      {id}));
  // The worker commits further down on this same thread, so a report that waited for the lock
  // could not get it and would use up its whole wait. The two-second limit catches that.
  auto started = std::chrono::steady_clock::now();
  auto r = reports(*db, onePlan(), "this computer");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ((*r)["results"].size(), 1u);  // the uncommitted row is not seen
  ASSERT_TRUE((*worker)->exec("COMMIT"));
  // The read transaction ended: the next report sees the committed row.
  EXPECT_EQ((*reports(*db, onePlan(), "this computer"))["results"].size(), 2u);
}

// Accepted names may hold hyphens, digits and spaces, and get ".csv" appended.
TEST(ExportName, PlainNamesBeginningWithLorvane) {
  EXPECT_EQ(*exportFileName("lorvane-fastest"), "lorvane-fastest.csv");
  EXPECT_EQ(*exportFileName("lorvane-all-results"), "lorvane-all-results.csv");
  EXPECT_EQ(*exportFileName("lorvane-mem-check 2"), "lorvane-mem-check 2.csv");
  // The prefix is case-sensitive and includes its hyphen, so "Lorvane-x" and plain "lorvane" fail.
  // Slashes, backslashes, ".." and control characters are refused, and values that are not strings
  // get the same error.
  const Json refused[] = {"fastest",
                          "Lorvane-x",
                          "lorvane",
                          "lorvane-../etc/passwd",
                          "lorvane-..",
                          "lorvane-a/b",
                          "lorvane-a\\b",
                          std::string("lorvane-a\nb"),
                          std::string("lorvane-a\x7f"),
                          std::string("lorvane-\x01"),
                          nullptr,
                          7,
                          Json::object()};
  for (const Json& name : refused) {
    auto r = exportFileName(name);
    EXPECT_FALSE(r) << name.dump();
    // EXPECT_FALSE does not stop the test, and a result that succeeded has no error to read.
    if (!r) {
      EXPECT_EQ(r.error().message,
                "an export name must begin with \"lorvane-\" and be a plain file name");
    }
  }
}

TEST(Export, WritesTheTextUnchangedOwnerOnly) {
  test::TempDir tmp;
  const auto target = tmp.path() / "out" / "chosen.csv";
  // The old file has 48 bytes and the new text 44, so a write that did not cut the old contents
  // would leave a tail. Its 0644 mode must not carry over either.
  tmp.write("out/chosen.csv", "older contents that are longer than the new ones");
  ::chmod(target.c_str(), 0644);
  std::string offered;
  // Bytes as the page sent them: CRLF rows, a quoted cell, non-ASCII text, no final newline.
  const std::string csv = "Model,Tokens/s\r\n\"a, \"\"b\"\"\",41.5\r\nmodèle,'-x";
  auto r =
      exportCsv(Json{{"name", "lorvane-fastest"}, {"text", csv}}, [&](const std::string& name) {
        // The callback is offered a name and answers with a path. The two differ here, which shows
        // that the file goes to the path chosen.
        offered = name;
        return std::optional<std::string>(target.string());
      });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(offered, "lorvane-fastest.csv");
  EXPECT_EQ((*r)["path"], target.string());
  EXPECT_EQ(*readFile(target), csv);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder (no temporary file).
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Export, CancelledDialogWritesNothing) {
  bool asked = false;
  auto r = exportCsv(Json{{"name", "lorvane-load"}, {"text", "a"}}, [&](const std::string&) {
    asked = true;
    return std::optional<std::string>();
  });
  // Cancelling counts as success with an empty object: a caller tells it from a save by the absent
  // "path", and from a failure by there being no error.
  ASSERT_TRUE(r);
  EXPECT_TRUE(asked);
  EXPECT_EQ(*r, Json::object());
}

// The null body lacks both name and text and gets the name's error, so the name is checked first.
TEST(Export, RefusedBeforeTheDialogOpens) {
  struct Case {
    const char* what;
    Json body;
    const char* error;
  } cases[] = {
      {"bad name", Json{{"name", "../lorvane-x"}, {"text", "a"}},
       "an export name must begin with \"lorvane-\" and be a plain file name"},
      {"no text", Json{{"name", "lorvane-x"}}, "the export needs its text"},
      {"text not a string", Json{{"name", "lorvane-x"}, {"text", Json::array()}},
       "the export needs its text"},
      {"over 64 MiB", Json{{"name", "lorvane-x"}, {"text", std::string(kExportMaxBytes + 1, 'a')}},
       "the table is too large to export (over 64 MiB)"},
      {"no body", Json(), "an export name must begin with \"lorvane-\" and be a plain file name"},
  };
  for (const Case& c : cases) {
    bool asked = false;
    auto r = exportCsv(c.body, [&](const std::string&) {
      asked = true;
      // Should the dialog be reached, this path would make the write fail with another message,
      // and the asked flag would show it as well.
      return std::optional<std::string>("/nonexistent/never.csv");
    });
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_FALSE(asked) << c.what;
  }
  // Exactly 64 MiB is still written.
  test::TempDir tmp;
  auto path = (tmp.path() / "big.csv").string();
  auto r = exportCsv(Json{{"name", "lorvane-x"}, {"text", std::string(kExportMaxBytes, 'a')}},
                     [&](const std::string&) { return std::optional<std::string>(path); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::filesystem::file_size(path), kExportMaxBytes);
}

TEST(Export, AFailedWriteIsReported) {
  test::TempDir tmp;
  // A regular file used as a parent folder makes the write fail whatever rights the user has,
  // which permission bits would not do for root.
  tmp.write("file", "x");
  auto r = exportCsv(Json{{"name", "lorvane-x"}, {"text", "a"}}, [&](const std::string&) {
    return std::optional<std::string>((tmp.path() / "file" / "x.csv").string());
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace lorvane::history
