/*
 * Carries out change requests by comparing the wanted file texts with the texts now on the machine
 * and handing only the differences to one shared commit step. In such a change map, null stands
 * for a file that should not exist. The commit asks for refusals, records a snapshot, writes, and
 * compares the read-back texts, in that order. Recovery after an interrupted test takes the same
 * route, while a backup only records a snapshot and the MTP choice only touches the database.
 */
#include "history/change.h"

#include <algorithm>
#include <cmath>

#include "history/snapshots.h"
#include "machine/host.h"

namespace lorvane::history {

namespace {

// The reply for a change without differences. It carries no snapshot_id because none was recorded.
const Json kUpToDate = Json{{"written", Json::array()}, {"message", "Already up to date."}};

// Null and other non-text values become nullopt, which keeps a missing file distinct from an empty
// one in every comparison below.
std::optional<std::string> optionalText(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// A config map's text for `rel`, nothing when the file does not exist.
std::optional<std::string> textOf(const Json& configs, const std::string& rel) {
  return optionalText(member(configs, rel));
}

// A write failed after snapshot `id` was recorded. The machine puts back what it wrote, so
// the files are read again to learn what really changed: nothing (the snapshot goes, and the
// reply says so), or some files whose put-back failed too (the snapshot keeps only those).
Result<Json> unwrittenSnapshot(const ChangeContext& c, const machine::Target& target, int64_t id,
                               const Json& current, const Json& accepted, const std::string& error) {
  // If this read fails too, no file counts as unchanged, so the whole snapshot is kept.
  auto now = machine::configs(target);
  std::vector<std::string> unchanged;
  for (auto it = accepted.begin(); it != accepted.end(); ++it)
    if (now && textOf(*now, it.key()) == textOf(current, it.key())) unchanged.push_back(it.key());
  if (unchanged.size() == accepted.size()) {
    if (auto d = c.db.run("DELETE FROM snapshots WHERE id = ?", {id}); !d) return std::unexpected(d.error());
    return fail("nothing was changed: every file was put back after the write failed, and no snapshot was kept: " +
                error);
  }
  // With three accepted files of which two were put back, those two rows are deleted and the
  // snapshot keeps the third.
  for (const auto& rel : unchanged)
    if (auto d = c.db.run("DELETE FROM files WHERE snapshot_id = ? AND rel = ?", {id, rel}); !d)
      return std::unexpected(d.error());
  return fail("snapshot #" + std::to_string(id) + " saved. Check History: " + error);
}

// `current` holds the texts before the change and must be read before this call; `changes` maps
// each rel to its new text or null. Refused files do not stop the others from being written.
Result<Json> commit(const ChangeContext& c, const machine::Target& target, const std::string& kind,
                    const std::string& note, const Json& current, const Json& changes) {
  // Every check runs before the snapshot, so the snapshot lists only files that are written.
  auto refusals = machine::writeRefusals(target, changes);
  if (!refusals) return std::unexpected(refusals.error());
  Json accepted = Json::object(), refused = Json::array();
  for (auto it = changes.begin(); it != changes.end(); ++it) {  // object keys are sorted
    if (refusals->contains(it.key())) refused.push_back(Json{{"rel", it.key()}, {"reason", (*refusals)[it.key()]}});
    else accepted[it.key()] = it.value();
  }
  if (accepted.empty())
    return Json{{"snapshot_id", nullptr},   {"written", Json::array()},
                {"verify_failed", Json::array()}, {"refused", refused},
                {"message", "Nothing was written: every file was refused."}};

  // The snapshot comes before the write, so the earlier texts are on record even if the write
  // breaks off.
  auto id = record(c.db, c.plan, c.machine, kind, note, fileTexts(current), fileTexts(accepted));
  if (!id) return std::unexpected(id.error());
  auto after = machine::writeConfigs(target, accepted);
  if (!after) return unwrittenSnapshot(c, target, *id, current, accepted, after.error().message);
  Json written = Json::array(), failed = Json::array();
  for (auto it = accepted.begin(); it != accepted.end(); ++it) {
    written.push_back(it.key());
    // A file that fails here is still listed in `written`. A null change matches only when the
    // file is absent from the read-back.
    if (textOf(*after, it.key()) != optionalText(it.value())) failed.push_back(it.key());
  }
  return Json{{"snapshot_id", *id}, {"written", written}, {"verify_failed", failed}, {"refused", refused}};
}

Result<Json> backup(const ChangeContext& c, const machine::Target& target) {
  auto current = machine::configs(target);
  if (!current) return current;
  FileTexts texts = fileTexts(*current);
  // The same texts serve as before and after. Since a restore uses the `before` side, restoring a
  // backup brings back the state at the time of the backup.
  auto id = record(c.db, c.plan, c.machine, "backup", "Manual backup", texts, texts);
  if (!id) return std::unexpected(id.error());
  return Json{{"snapshot_id", *id}, {"files", texts.size()}};
}

// Builds the full change map before anything is written, so one stale or unknown file fails the
// whole request and leaves all the others untouched.
Result<Json> apply(const ChangeContext& c, const machine::Target& target, const Json& body) {
  const Json* rels = body.is_object() && body.contains("rels") ? &body["rels"] : nullptr;
  if (!rels || !rels->is_array() || rels->empty()) return fail("nothing selected");
  auto current = machine::configs(target);
  if (!current) return current;
  Json changes = Json::object();
  for (const Json& r : *rels) {
    std::string rel = text(r);
    auto entry = c.plan.find(rel);
    auto now = textOf(*current, rel);
    // The text seen by the scan must equal the text on the machine now; otherwise a proposal based
    // on the old text would overwrite a later edit.
    if (entry == c.plan.end() || optionalText(entry->second.variant.value("current_text", Json())) != now)
      return fail("config changed or missing from scan: " + (r.is_string() ? rel : r.dump()) + ". Scan again");
    auto proposed = optionalText(entry->second.variant.value("proposed_text", Json()));
    // Files already at their proposed text are left out, so they appear neither in the snapshot
    // nor in the reply.
    if (proposed != now) changes[rel] = proposed ? Json(*proposed) : Json();
  }
  if (changes.empty()) return kUpToDate;
  return commit(c, target, "apply", "Applied optimized settings", *current, changes);
}

// Puts back the `before` texts of a snapshot, which undoes the change it recorded. The restore
// goes through the commit and gets a snapshot of its own, so it can be undone in the same way.
Result<Json> restore(const ChangeContext& c, const machine::Target& target, const Json& body) {
  const Json id = body.is_object() ? body.value("snapshot_id", Json()) : Json();
  // The id may come as a number or as text. Anything else, including a body that is not an object,
  // becomes 0 and is refused on the next line, so the later reads of `body` can rely on an object.
  double n = (id.is_number() || id.is_string()) ? num(id) : 0;
  // 2.5 and 0 are refused. The upper bound keeps the number exact as a double and within range for
  // the cast.
  if (n < 1 || std::trunc(n) != n || n > 9e15) return fail("invalid snapshot");
  auto snap = history(c.db, static_cast<int64_t>(n));
  if (!snap) return snap;
  std::string taken = text((*snap)["target"]);
  // Only a JSON true forces the restore; 1 or "true" does not.
  bool force = body.value("force", Json()) == Json(true);
  if (taken != c.machine && !force)
    return fail("snapshot was taken on " + taken + " but connected to " + c.machine);
  auto current = machine::configs(target);
  if (!current) return current;
  const Json relFilter = body.value("rel", Json());
  Json changes = Json::object();
  for (const Json& f : (*snap)["files"]) {
    std::string rel = text(f["rel"]);
    // A text `rel` narrows the restore to that file; without one, every file of the snapshot is
    // considered.
    if (relFilter.is_string() && rel != relFilter.get<std::string>()) continue;
    auto before = optionalText(f["before"]);
    if (before != textOf(*current, rel)) changes[rel] = before ? Json(*before) : Json();
  }
  if (changes.empty()) return kUpToDate;
  return commit(c, target, "restore", "Restored state before snapshot #" + std::to_string(static_cast<int64_t>(n)),
                *current, changes);
}

// Stores the choice for one model on this machine, together with a reason that quotes the latest
// measurement if there is one. No config file is written here.
Result<Json> mtp(const ChangeContext& c, const Json& body) {
  std::string rel = textAt(body, "rel");
  auto entry = c.plan.find(rel);
  if (entry == c.plan.end() || entry->second.variant.value("mtp_supported", Json()) != Json(true))
    return fail("MTP unavailable for this model");
  bool enabled = body.value("enabled", Json()) == Json(true);
  std::string reason = std::string("Draft MTP enabled: ") + (enabled ? "true" : "false");
  // The highest id is the newest measurement for this machine and file.
  auto measured = c.db.query(
      "SELECT created_at, result FROM benchmarks WHERE target = ? AND rel = ? AND kind = 'mtp' "
      "ORDER BY id DESC LIMIT 1",
      {c.machine, rel});
  if (!measured) return std::unexpected(measured.error());
  if (!measured->empty()) {
    const Row& row = measured->front();
    auto result = parseJson(text(row["result"]));
    // A stored result that does not parse, or is not an object, leaves the explanation empty and
    // does not block the choice.
    std::string explanation = result && result->is_object() ? textAt(*result, "explanation") : std::string();
    reason += ". Measured " + text(row["created_at"]) + " " + explanation;
  }
  // The table's key is (target, rel), so a new choice replaces the earlier one.
  auto saved = c.db.run("INSERT OR REPLACE INTO mtp_prefs (target, rel, enabled, reason) VALUES (?, ?, ?, ?)",
                        {c.machine, rel, enabled ? 1 : 0, reason});
  if (!saved) return std::unexpected(saved.error());
  return Json{{"rel", rel}, {"enabled", enabled}, {"reason", reason}};
}

}  // namespace

Result<Json> commitFiles(const ChangeContext& c, const std::string& kind, const std::string& note,
                         const Json& current, const Json& changes) {
  auto target = machine::targetOf(c.settings);
  if (!target) return std::unexpected(target.error());
  return commit(c, *target, kind, note, current, changes);
}

Result<Recovery> recoverPending(Db& db, const Json& settings, const std::string& target) {
  Recovery out;
  auto rows = db.query("SELECT rel, text FROM pending_restores WHERE target = ? ORDER BY rel", {target});
  if (!rows) return std::unexpected(rows.error());
  // With nothing pending, the function returns before the machine's configs are read.
  if (rows->empty()) return out;
  Json changes = Json::object();
  // A null text stays null and so asks for the file to be absent.
  for (const Row& r : *rows) changes[text(r["rel"])] = r["text"].is_string() ? r["text"] : Json();
  auto current = machine::configs(settings);
  if (!current) return std::unexpected(current.error());
  // Recovery needs no scan, so the plan is empty and one name serves as both the scanned and the
  // current machine.
  Plan none;
  ChangeContext c{db, settings, none, target, target};
  // The commit's own checks refuse a row that can never be put back (its path or text, or a link
  // on the machine); those rows stay.
  auto reply = commitFiles(c, "restore", "Recovered settings after interrupted test", *current, changes);
  if (!reply) return std::unexpected(reply.error());
  for (const Json& r : member(*reply, "refused")) out.kept.push_back(r);
  const Json& failed = (*reply)["verify_failed"];
  // Of three rows with one refused and one unverified, `kept` gets two entries, `restored` gets
  // one, and one row is deleted. When every file was refused, `written` is empty and the loop does
  // nothing.
  for (const Json& rel : (*reply)["written"]) {
    if (std::find(failed.begin(), failed.end(), rel) != failed.end()) {
      out.kept.push_back(Json{{"rel", rel}, {"reason", "could not verify recovered settings"}});
      continue;
    }
    // Only the rows put back go: a test may have swapped out another file meanwhile.
    if (auto d = db.run("DELETE FROM pending_restores WHERE target = ? AND rel = ?", {target, rel}); !d)
      return std::unexpected(d.error());
    out.restored.push_back(rel);
  }
  return out;
}

Result<Json> change(const ChangeContext& c, const std::string& path, const Json& body) {
  // Both routes read the plan, which describes the machine of the last scan. Restore compares the
  // snapshot's own machine name instead.
  if ((path == "/api/apply" || path == "/api/mtp") && c.machine != c.scannedTarget)
    return fail("target changed, scan again");
  // The target settings are decoded once for the whole change.
  auto target = machine::targetOf(c.settings);
  if (!target) return std::unexpected(target.error());
  if (path == "/api/apply") return apply(c, *target, body);
  if (path == "/api/backup") return backup(c, *target);
  if (path == "/api/restore") return restore(c, *target, body);
  if (path == "/api/mtp") return mtp(c, body);
  return fail("unknown request");
}

}  // namespace lorvane::history
