// Changes to LM Studio's config files, always through a snapshot recorded first and verified
// after: apply, backup, restore, the recovery of files swapped out by a test, and the Draft MTP
// choice.
#pragma once

#include <string>

#include "history/db.h"
#include "history/plan.h"

namespace lorvane::history {

// What a change needs from the application's state.
struct ChangeContext {
  Db& db;
  const Json& settings;
  const Plan& plan;
  const std::string& scannedTarget;  // machine of the last scan ("" before any)
  const std::string& machine;        // machine name now
};

// Serves /api/apply, /api/backup, /api/restore and /api/mtp (`path`) with the request `body`
// (an object, or null). Replies as each route documents; fails with its plain-text errors.
Result<Json> change(const ChangeContext& c, const std::string& path, const Json& body);

// Checks every file of the change set first (machine::writeRefusals); the refused ones are left
// alone and listed in `refused` ([{rel, reason}], sorted by rel). Then records a snapshot of
// `kind` with `note` holding only the accepted files (before: `current`, after: `changes`),
// writes them on the target and verifies them by reading back. Replies {snapshot_id, written
// (sorted), verify_failed, refused}; when every file is refused, no snapshot is recorded and
// the reply has snapshot_id null and a `message`. A write that fails part-way is put back by
// the machine: with every file as it was, the snapshot is removed and the error says nothing
// was changed; otherwise the snapshot keeps only the files that changed and the error is
// "snapshot #<id> saved. Check History: <write error>".
Result<Json> commitFiles(const ChangeContext& c, const std::string& kind, const std::string& note,
                         const Json& current, const Json& changes);

// What the recovery of swapped-out files did: the rels put back, and the rows kept with why.
struct Recovery {
  Json restored = Json::array();
  Json kept = Json::array();  // [{rel, reason}]
};

// Puts back the files a running test swapped out on `target` (table pending_restores), through
// one snapshot of what is written. A row that can never be put back (its path or text refused,
// here or by the machine) or whose file does not verify stays for a later try and is listed in
// `kept`, instead of failing this scan and every later one; only the rows put back are removed.
// Fails on a database error or when the configs cannot be read.
Result<Recovery> recoverPending(Db& db, const Json& settings, const std::string& target);

}  // namespace lorvane::history
