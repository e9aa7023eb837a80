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

// Records a snapshot of `kind` with `note` (before: `current`, after: `changes`), writes the
// change set on the target and verifies it by reading back. Replies {snapshot_id, written
// (sorted), verify_failed}. A failed write after the snapshot is recorded fails with
// "snapshot #<id> saved. Check History: <write error>".
Result<Json> commitFiles(const ChangeContext& c, const std::string& kind, const std::string& note,
                         const Json& current, const Json& changes);

// Puts back the files that a running test swapped out on `target` (table pending_restores) and
// returns their rels; the rows are removed only when every file verifies.
Result<Json> recoverPending(Db& db, const Json& settings, const Plan& plan, const std::string& target);

}  // namespace lorvane::history
