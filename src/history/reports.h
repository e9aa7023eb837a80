// The Reports tab's data: every stored measurement of one machine beside the models of the last
// scan, and the CSV export that saves what the page has drawn.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "history/db.h"
#include "history/plan.h"

namespace lorvane::history {

// Reply of /api/reports for the machine `target` whose plan is `plan` (the last scan's):
//   target     the machine name
//   models     config rel → {rel, concrete, format, model_key, selected, weights_bytes,
//              overhead_bytes, kv_fixed, kv_per_token, model_max_context, current_context,
//              proposed_context, budget_bytes, mtp_supported, memory_now}, where memory_now is
//              the planner's estimate for the file's current text (null when it has none)
//   results    every test result of `target`, oldest first: {id, run_id, created_at, rel,
//              model_key, test, status, result}; a stored result that is not JSON is null
//   runs       the test runs of `target`, newest first: {id, created_at, finished_at, preset,
//              status, note}
//   benchmarks every benchmark of `target`, oldest first: {id, rel, kind, created_at, result}
// The three tables are read in one read transaction, so a worker writing meanwhile never shows
// half a run. Time and memory are linear in the rows read. Fails with "scan your models first"
// when `plan` is empty, else with SQLite's text.
Result<Json> reports(Db& db, const Plan& plan, const std::string& target);

// Largest CSV text the export writes; the page never builds one near it.
inline constexpr size_t kExportMaxBytes = size_t{64} << 20;

// Asks the user where to save a file offered under `suggestedName`; nothing when cancelled.
using SaveDialog = std::function<std::optional<std::string>(const std::string& suggestedName)>;

// The export's file name for the page's `name`: `name` + ".csv". Fails unless `name` begins with
// "lorvane-" and is a plain file name: no "/" or "\", no "..", only printable characters.
Result<std::string> exportFileName(const Json& name);

// /api/export {name, text}: checks both, offers exportFileName(name) through `ask`, and writes
// `text` unchanged to the chosen path, atomically and owner-only (0600). Replies {"path": chosen
// path}, or {} when the dialog was cancelled. Fails on a bad name, a text that is not a string
// or is over kExportMaxBytes, or with the file system's text when the write fails.
Result<Json> exportCsv(const Json& body, const SaveDialog& ask);

}  // namespace lorvane::history
