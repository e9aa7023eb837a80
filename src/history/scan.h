// The scan: reads the target machine, plans every model and builds the model table that the
// Models tab shows.
#pragma once

#include <map>
#include <string>

#include "history/db.h"
#include "history/plan.h"

namespace lorvane::history {

struct ScanResult {
  Json reply;  // target, host, memory, budget_bytes, budget_why, models, orphan_configs, restored_pending
  Plan plan;   // config rel → (model key, load key, variant row)
};

// LM Studio's estimated totals kept for the application's run, by what each depends on (see
// scan). Asking costs a run of LM Studio's command-line tool each; a settings save empties it.
using EstimateCache = std::map<std::string, double>;

// Scans the machine named `target` with `settings`: first puts back files an interrupted test
// swapped out, then probes, records the automatic first backup of a new machine, resolves the
// library and proposes a config for every concrete model. LM Studio's estimates come from
// `estimates` where it holds them (keyed by machine, model key, context, the measured file's
// size and modification time, and the `lms` program's path and modification time); the
// others are asked for together, a few at a time, and kept there. Fails with the first error
// of the recovery, the probe, the database or a proposal ("no LM Studio folder found at <home>
// on <target>" when the home is missing; "invalid model or request: invalid config for <rel>"
// for a config file that is not one JSON object).
//
// The reply's `restored_pending` lists the rels put back; `pending_failed` the rows kept
// because they cannot be put back ([{rel, reason}]); `source` is {machine, folder (the LM
// Studio folder as the host reports it), ssh_target ("" for this computer)}.
Result<ScanResult> scan(Db& db, const Json& settings, const std::string& target, EstimateCache& estimates);

}  // namespace lorvane::history
