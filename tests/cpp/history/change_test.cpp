/*
 * Recovers one pending restore over a scripted SSH machine whose write reports success but whose
 * read-back lacks the file. The row must then stay in pending_restores and be reported as kept
 * with a reason, since it holds the original text still to be put back.
 */
#include <gtest/gtest.h>

#include "history/change.h"
#include "rig.h"

namespace lorvane::history {
namespace {

TEST(RecoverPending, UnverifiedFilesKeepTheirRows) {
  test::TempDir tmp;
  test::FakeSsh ssh(tmp);
  auto db = openHistory(tmp.path() / "lorvane.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->run("INSERT INTO pending_restores VALUES ('bob@studio', 'p/m.gguf.json', '{\"a\":1}', 't')"));
  // The machine refuses nothing, takes the write but reads back without the file.
  ssh.script(Json::array({{{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", Json::object()}})}},
                          {{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", {{"refused", Json::object()}}}})}},
                          {{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", {{"configs", Json::object()}}}})}}}));
  Json settings{{"access", "ssh"}, {"ssh_target", "10.0.0.5"}};
  auto r = recoverPending(**db, settings, "bob@studio");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->restored, Json::array());
  EXPECT_EQ(r->kept, Json::parse(R"([{"rel":"p/m.gguf.json","reason":"could not verify recovered settings"}])"));
  // Still one row: deleting it before the read-back matched would lose the text '{"a":1}'.
  EXPECT_EQ((*(*db)->query("SELECT count(*) AS n FROM pending_restores"))[0]["n"], 1);
  ASSERT_EQ(ssh.calls().size(), 3u);
  // The third call is the write itself; its JSON travels with escaped quotes, hence the
  // backslashes in the search.
  EXPECT_NE(ssh.calls()[2]["input"].get<std::string>().find(R"(\"op\":\"write\")"), std::string::npos);
}

}  // namespace
}  // namespace lorvane::history
