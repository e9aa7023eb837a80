/*
 * Checks how the desktop derives the name that a machine's records are filed under, using a
 * scripted ssh and a database in a temporary folder. A test sets the SSH target in memory, scripts
 * the reply that the remote will give, then calls machine() or a guarded request. It then looks at
 * the returned name, the rows in the database and the number of ssh calls made. The script has to
 * be in place before the call that contacts the remote.
 */
#include <gtest/gtest.h>

#include "app/desktop.h"
#include "history/plan.h"
#include "rig.h"

namespace lorvane::app {
namespace {

class MachineName : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies use desktop without a
  // null check.
  void SetUp() override {
    auto d = Desktop::open(tmp.path() / "data");
    ASSERT_TRUE(d);
    desktop = std::move(*d);
  }
  void whoami(const std::string& host, const std::string& user) {
    ssh.script(Json::array({{{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", {{"hostname", host}, {"user", user}}}})}}}));
  }
  // Changes the settings directly instead of through /api/settings, where a save can empty the
  // plan. Other keys already present are kept.
  void connect(const std::string& target) {
    desktop->settings = desktop->settings.is_null() ? Json::object() : desktop->settings;
    desktop->settings["access"] = "ssh";
    desktop->settings["ssh_target"] = target;
  }
  // The SQL has to alias its count as n, because that column is read from the first row.
  int64_t count(const std::string& sql, const std::vector<Json>& args) {
    return (*desktop->db->query(sql, args))[0]["n"].get<int64_t>();
  }
  // Declared first because ssh is built from it. Destruction runs in reverse, so the desktop goes
  // before the folder that holds its data.
  test::TempDir tmp;
  test::FakeSsh ssh{tmp};
  std::unique_ptr<Desktop> desktop;
};

TEST_F(MachineName, LocalIsThisComputer) {
  auto n = desktop->machine();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "this computer");
  EXPECT_TRUE(ssh.calls().empty());
}

TEST_F(MachineName, NamesFromWhoami) {
  struct Case {
    const char* target;
    const char* host;
    const char* user;
    const char* name;
  } cases[] = {
      {"10.0.0.5", "Studio.local", "bob", "bob@studio"},
      {"alice@10.0.0.5", "Studio.local", "bob", "alice@studio"},
      {"10.0.0.5", "", "bob", "10.0.0.5"},
      {"10.0.0.5", "STUDIO", "", "studio"},
      // A remote may not take this computer's name: its history would restore here without force.
      {"10.0.0.5", "This Computer.local", "", "10.0.0.5"},
      {"10.0.0.5", "this computer", "bob", "bob@this computer"},
  };
  // One desktop serves all rows. The first and fourth share an address but expect bob@studio and
  // studio, so a name kept from an earlier reply would fail.
  for (const auto& c : cases) {
    connect(c.target);
    whoami(c.host, c.user);
    auto n = desktop->machine();
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, c.name) << c.target;
  }
}

TEST_F(MachineName, RefilesRecordsOfTheAddress) {
  auto& db = *desktop->db;
  const std::string addr = "10.0.0.5", name = "bob@studio";
  ASSERT_TRUE(db.run("INSERT INTO snapshots (created_at, target, kind) VALUES ('t', ?, 'backup')", {addr}));
  ASSERT_TRUE(db.run("INSERT INTO benchmarks (created_at, target, rel, kind, result) VALUES ('t', ?, 'a.json', 'speed', '{}')", {addr}));
  // The name already has a choice for a.json: it wins, the address's copy goes.
  ASSERT_TRUE(db.run("INSERT INTO mtp_prefs VALUES (?, 'a.json', 1, 'address')", {addr}));
  ASSERT_TRUE(db.run("INSERT INTO mtp_prefs VALUES (?, 'a.json', 0, 'name')", {name}));
  ASSERT_TRUE(db.run("INSERT INTO mtp_prefs VALUES (?, 'b.json', 1, 'address')", {addr}));
  // A pending restore that collides stays under the address.
  ASSERT_TRUE(db.run("INSERT INTO pending_restores VALUES (?, 'a.json', 'x', 't')", {addr}));
  ASSERT_TRUE(db.run("INSERT INTO pending_restores VALUES (?, 'a.json', 'y', 't')", {name}));
  ASSERT_TRUE(db.run("INSERT INTO pending_restores VALUES (?, 'c.json', 'z', 't')", {addr}));

  connect(addr);
  whoami("Studio.local", "bob");
  auto n = desktop->machine();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, name);
  EXPECT_EQ(count("SELECT count(*) AS n FROM snapshots WHERE target = ?", {name}), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM benchmarks WHERE target = ?", {name}), 1);
  // Nothing is left under the address: its a.json row lost to the existing choice and was deleted,
  // and b.json moved.
  EXPECT_EQ(count("SELECT count(*) AS n FROM mtp_prefs WHERE target = ?", {addr}), 0);
  auto prefs = *db.query("SELECT rel, reason FROM mtp_prefs WHERE target = ? ORDER BY rel", {name});
  ASSERT_EQ(prefs.size(), 2u);
  // Sorted by rel, row 0 is a.json with the name's own reason and row 1 is b.json, which came from
  // the address.
  EXPECT_EQ(prefs[0]["reason"], "name");
  EXPECT_EQ(prefs[1]["reason"], "address");
  // The colliding a.json stays here, while c.json joins the a.json already under the name, which
  // makes two there.
  EXPECT_EQ(count("SELECT count(*) AS n FROM pending_restores WHERE target = ?", {addr}), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM pending_restores WHERE target = ?", {name}), 2);
}

TEST_F(MachineName, RefilingIsAllOrNothing) {
  auto& db = *desktop->db;
  ASSERT_TRUE(db.run("INSERT INTO snapshots (created_at, target, kind) VALUES ('t', '10.0.0.5', 'backup')"));
  ASSERT_TRUE(db.run("INSERT INTO test_runs (created_at, target, plan, status) VALUES ('t', '10.0.0.5', '{}', 'done')"));
  // RAISE(ABORT) undoes just the failing statement and leaves earlier ones in the transaction
  // standing, so the snapshot is back under its address only if the whole transaction is rolled
  // back.
  ASSERT_TRUE(db.exec("CREATE TRIGGER no_move BEFORE UPDATE ON test_runs BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  connect("10.0.0.5");
  whoami("Studio.local", "bob");
  auto n = desktop->machine();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "disk says no");
  // The snapshots moved before the failure went back.
  EXPECT_EQ(count("SELECT count(*) AS n FROM snapshots WHERE target = ?", {"10.0.0.5"}), 1);
}

TEST_F(MachineName, SshFailureIsTheError) {
  connect("10.0.0.5");
  ssh.script(Json::array({{{"stderr", "Host key verification failed."}, {"exit", 255}}}));
  auto n = desktop->machine();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "SSH failed: exit status 255 Host key verification failed.");
  // The change guard refuses before any SSH while jobs run.
  desktop->busyOverride = [] { return true; };
  auto scan = desktop->request("/api/scan", "null");
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message, "wait for active jobs to finish or stop them first");
  // The single call is the one machine() made above; the refused scan added none.
  EXPECT_EQ(ssh.calls().size(), 1u);
}

TEST_F(MachineName, PlanAndTargetGuards) {
  int served = 0;
  // Counts the requests that get past the guards, so a refused one shows as a missing increment.
  auto ok = [&](Desktop&) -> Result<Json> { ++served; return Json::object(); };
  desktop->testRoutes["/api/job-like"] = {kPlanGuard, ok};              // as /api/tests
  desktop->testRoutes["/api/run-like"] = {kPlanGuard | kTargetGuard, ok};  // as /api/tests/run
  connect("10.0.0.5");
  whoami("Studio.local", "bob");

  // No plan: refused before the machine is contacted.
  auto none = desktop->request("/api/run-like", "null");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "scan your models first");
  EXPECT_TRUE(ssh.calls().empty());

  desktop->plan["m.gguf.json"] = history::PlanEntry{"m", "m", Json::object()};
  // This is the name that the scripted reply yields, so the target guard finds no change.
  desktop->target = "bob@studio";
  ASSERT_TRUE(desktop->request("/api/run-like", "null"));
  EXPECT_EQ(ssh.calls().size(), 1u);  // one whoami per guarded request

  // The machine behind the address changed since the scan.
  whoami("Other.local", "bob");
  // Passes although the machine is now bob@other, because this route has no target guard.
  EXPECT_TRUE(desktop->request("/api/job-like", "null"));
  auto moved = desktop->request("/api/run-like", "null");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "target changed, scan again");
  // The first run-like request and the job-like one were served; the two refused ones never
  // reached the handler.
  EXPECT_EQ(served, 2);
}

}  // namespace
}  // namespace lorvane::app
