/*
 * Stores sets of config file texts as snapshots and reads them back as JSON, in summary for a list
 * or in full for one id. A missing file is nullopt in FileTexts, NULL in the before and after
 * columns and null in the JSON, which keeps it distinct from an empty file.
 */
#include "history/snapshots.h"

#include "support/clock.h"

namespace lorvane::history {

namespace {

Json textOrNull(const std::optional<std::string>& t) { return t ? Json(*t) : Json(); }

// SQLite gives the flags as 0/1 (or NULL); the page reads booleans.
Json flag(const Json& v) { return v.is_null() ? Json() : Json(v.get<int64_t>() != 0); }

}  // namespace

FileTexts fileTexts(const Json& map) {
  FileTexts out;
  for (auto it = map.begin(); it != map.end(); ++it)
    out[it.key()] = it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  return out;
}

Result<int64_t> record(Db& db, const Plan& plan, const std::string& target, const std::string& kind,
                       const std::string& note, const FileTexts& before, const FileTexts& after) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto ins = db.run("INSERT INTO snapshots (created_at, target, kind, note) VALUES (?, ?, ?, ?)",
                    {nowRfc3339(), target, kind, note});
  if (!ins) return std::unexpected(ins.error());
  // Read before the loop, because each files insert changes the last insert id.
  int64_t id = db.lastInsertId();
  // A rel found only in `before` gets no row, so a deletion must appear in `after` as nullopt.
  for (const auto& [rel, text] : after) {
    auto p = plan.find(rel);
    auto b = before.find(rel);
    auto f = db.run(
        "INSERT INTO files (snapshot_id, rel, model_key, before, after) VALUES (?, ?, ?, ?, ?)",
        {id, rel, p == plan.end() ? Json() : Json(p->second.modelKey),
         b == before.end() ? Json() : textOrNull(b->second), textOrNull(text)});
    if (!f) return std::unexpected(f.error());
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return id;
}

Result<Json> history(Db& db, int64_t id) {
  auto snaps = db.query(
      "SELECT * FROM snapshots WHERE ?1 = 0 OR id = ?1 ORDER BY id DESC LIMIT 200", {id});
  if (!snaps) return std::unexpected(snaps.error());
  // The list leaves out the texts and carries flags instead: a newly created file has was_missing
  // true, now_missing false and unchanged null, since there is nothing to compare.
  const std::string filesSql =
      id == 0 ? "SELECT id, rel, model_key, before IS NULL AS was_missing, after IS NULL AS now_missing, "
                "CASE WHEN before IS NULL OR after IS NULL THEN NULL ELSE before = after END AS unchanged "
                "FROM files WHERE snapshot_id = ? ORDER BY rel"
              : "SELECT * FROM files WHERE snapshot_id = ? ORDER BY rel";
  Json list = Json::array();
  for (const Row& s : *snaps) {
    auto files = db.query(filesSql, {s["id"]});
    if (!files) return std::unexpected(files.error());
    Json snap = s.toJson();
    Json fl = Json::array();
    for (const Row& f : *files) {
      Json j = f.toJson();
      // Only list rows have these columns; on a full row j[k] would insert them as null members.
      if (id == 0)
        for (const char* k : {"was_missing", "now_missing", "unchanged"}) j[k] = flag(j[k]);
      fl.push_back(std::move(j));
    }
    // Taken before the next line moves fl away.
    snap["file_count"] = fl.size();
    snap["files"] = std::move(fl);
    list.push_back(std::move(snap));
  }
  if (id == 0) return Json{{"snapshots", std::move(list)}};
  // An empty list is a valid reply for id 0, but for a single id it means that no row matched.
  if (list.empty()) return fail("no such snapshot");
  return list[0];
}

}  // namespace lorvane::history
