// The scan: reads the target machine, plans every model and builds the model table that the
// Models tab shows.
#pragma once

#include <string>

#include "history/db.h"
#include "history/plan.h"

namespace lorvane::history {

struct ScanResult {
  Json reply;  // target, host, memory, budget_bytes, budget_why, models, orphan_configs, restored_pending
  Plan plan;   // config rel → (model key, load key, variant row)
};

// Scans the machine named `target` with `settings`: first puts back files an interrupted test
// swapped out, then probes, records the automatic first backup of a new machine, resolves the
// library and proposes a config for every concrete model. Fails with the first error of the
// recovery, the probe, the database or a proposal ("no LM Studio folder found at <home> on
// <target>" when the home is missing).
Result<ScanResult> scan(Db& db, const Json& settings, const std::string& target);

}  // namespace lorvane::history
