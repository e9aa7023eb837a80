/*
 * Checks how snapshots of files are stored and read back. record() saves a snapshot with the texts
 * of its files before and after a change; history() returns the list for id 0, or one snapshot
 * with its texts for any other id. A text of nullopt means that the file did not exist on that
 * side. Some tests go past these two functions and use SQL on the same connection, to count rows
 * or to make an insert fail.
 */
#include <gtest/gtest.h>

#include "history/db.h"
#include "history/snapshots.h"
#include "temp_dir.h"

namespace lorvane::history {
namespace {

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = openHistory(tmp.path() / "lorvane.db");
    ASSERT_TRUE(d) << d.error().message;
    db = std::move(*d);
  }
  test::TempDir tmp;
  std::unique_ptr<Db> db;
};

TEST_F(Snapshots, SchemaRerunChangesNothing) {
  // A stored row, so that a reopening that rebuilt the tables would show up as a count of 0 below.
  ASSERT_TRUE(record(*db, {}, "t", "backup", "n", {{"a.json", "{}"}}, {{"a.json", "{}"}}));
  auto before = db->query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  // Closes the first connection, so the next open meets the file as a new start of the program
  // would.
  db.reset();
  auto again = openHistory(tmp.path() / "lorvane.db");
  ASSERT_TRUE(again);
  auto after = (*again)->query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  ASSERT_EQ(before->size(), after->size());
  for (size_t i = 0; i < before->size(); ++i) EXPECT_EQ((*before)[i].toJson(), (*after)[i].toJson());
  EXPECT_EQ((*(*again)->query("SELECT count(*) AS n FROM files"))[0]["n"], 1);
  // SQLite keeps this setting per connection and not in the file, so it has to be switched on at
  // each open.
  EXPECT_EQ((*(*again)->query("PRAGMA foreign_keys"))[0]["foreign_keys"], 1);
}

TEST_F(Snapshots, FlagsAndModelKeys) {
  Plan plan{{"p/m.gguf.json", PlanEntry{"p/m", "p/m", Json::object()}}};
  // One file of each sort: created, deleted and unchanged. The plan knows just the first, so
  // "same.json" gets a null model key.
  FileTexts before{{"p/m.gguf.json", std::nullopt}, {"old.json", "{\"a\":1}"}, {"same.json", "{}"}};
  FileTexts after{{"p/m.gguf.json", "{\"b\":2}"}, {"old.json", std::nullopt}, {"same.json", "{}"}};
  auto id = record(*db, plan, "this computer", "apply", "Applied", before, after);
  ASSERT_TRUE(id) << id.error().message;

  auto list = history(*db, 0);
  ASSERT_TRUE(list);
  const Json& snap = (*list)["snapshots"][0];
  EXPECT_EQ(snap["kind"], "apply");
  EXPECT_EQ(snap["file_count"], 3);
  const Json& files = snap["files"];
  ASSERT_EQ(files.size(), 3u);
  // Ordered by rel; texts are not sent in the list.
  EXPECT_EQ(files[0]["rel"], "old.json");
  EXPECT_EQ(files[0]["now_missing"], true);
  EXPECT_EQ(files[0]["was_missing"], false);
  // With one side missing there is nothing to compare, so the flag is null and not false.
  EXPECT_TRUE(files[0]["unchanged"].is_null());
  EXPECT_EQ(files[1]["rel"], "p/m.gguf.json");
  EXPECT_EQ(files[1]["was_missing"], true);
  EXPECT_EQ(files[1]["model_key"], "p/m");
  EXPECT_EQ(files[2]["unchanged"], true);
  EXPECT_TRUE(files[2]["model_key"].is_null());
  EXPECT_FALSE(files[0].contains("before"));

  auto one = history(*db, *id);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["files"][0]["before"], "{\"a\":1}");
  EXPECT_TRUE((*one)["files"][0]["after"].is_null());
  EXPECT_EQ((*one)["created_at"].get<std::string>().back(), 'Z');
}

TEST_F(Snapshots, ListHolds200NewestButOlderStayReadable) {
  // Ids run from 1 to 201, so the list goes from 201 down to 2 and id 1 falls off it. Its note is
  // "0" because the loop counts from zero.
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(record(*db, {}, "t", "backup", std::to_string(i), {}, {}));
  auto list = history(*db, 0);
  const Json& snaps = (*list)["snapshots"];
  ASSERT_EQ(snaps.size(), 200u);
  EXPECT_EQ(snaps[0]["id"], 201);
  EXPECT_EQ(snaps[199]["id"], 2);
  auto first = history(*db, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["note"], "0");
  auto none = history(*db, 500);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no such snapshot");
}

TEST_F(Snapshots, FailedRecordLeavesNothing) {
  // Refuses the row of b.json and lets a.json through, so the failure concerns one file of two.
  ASSERT_TRUE(db->exec("CREATE TRIGGER no_b BEFORE INSERT ON files WHEN NEW.rel = 'b.json' "
                       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  auto r = record(*db, {}, "t", "apply", "n", {}, {{"a.json", "1"}, {"b.json", "2"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk says no");
  // Both tables must be empty: neither the snapshot nor the acceptable a.json may stay behind from
  // a failed record.
  EXPECT_EQ((*db->query("SELECT count(*) AS n FROM snapshots"))[0]["n"], 0);
  EXPECT_EQ((*db->query("SELECT count(*) AS n FROM files"))[0]["n"], 0);
}

TEST_F(Snapshots, QueryBindsTextAsValue) {
  // Pasted into the SQL, the quote would end the literal and the rest would run as a statement.
  // Bound as a value, it comes back unchanged.
  std::string hostile = "x'); DROP TABLE snapshots; --";
  ASSERT_TRUE(record(*db, {}, hostile, "backup", hostile, {}, {}));
  auto rows = db->query("SELECT target, note FROM snapshots WHERE target = ?", {hostile});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].columns()[0].first, "target");  // column order kept
  EXPECT_EQ((*rows)[0]["note"], hostile);
}

}  // namespace
}  // namespace lorvane::history
