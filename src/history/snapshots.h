// Snapshots of LM Studio config files: writing one, listing them, reading one.
#pragma once

#include <cstdint>
#include <string>

#include "history/db.h"
#include "history/plan.h"

namespace lorvane::history {

// A config map (rel → text, or null for a missing file) as file texts; values that are not text
// count as missing.
FileTexts fileTexts(const Json& map);

// Writes one snapshot with one `files` row per member of `after` (its before text from
// `before`, absent = the file did not exist; its model key from `plan`), in one transaction.
// Returns the new snapshot id; on failure nothing of the snapshot remains.
Result<int64_t> record(Db& db, const Plan& plan, const std::string& target, const std::string& kind,
                       const std::string& note, const FileTexts& before, const FileTexts& after);

// id 0: {"snapshots": [...]}, newest first, at most 200, each with its `files` (id, rel,
// model_key and the flags was_missing, now_missing, unchanged) and `file_count`.
// id >= 1: that snapshot's row with every column of its files, texts included; fails with
// "no such snapshot" when there is none.
Result<Json> history(Db& db, int64_t id);

}  // namespace lorvane::history
