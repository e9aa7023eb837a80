/*
 * Combines the last scan's plan with one target's stored rows into a single JSON reply, and saves
 * CSV text from the page to a path the user picks. reports builds the model entries from memory
 * first, then runs three queries through tableRows while one ReadTransaction stays open. exportCsv
 * checks the name and the text before it calls the dialog, so a refused request never prompts the
 * user.
 */
#include "history/reports.h"

#include "planner/proposal.h"
#include "support/files.h"

namespace lorvane::history {

namespace {

// A deferred transaction that only reads: it takes no write lock, so the worker can go on
// storing results while the page reads a consistent picture.
class ReadTransaction {
 public:
  static Result<ReadTransaction> begin(Db& db) {
    // SQLite fixes the picture at the first SELECT, not at this BEGIN; the later queries then see
    // that same state.
    if (auto s = db.exec("BEGIN DEFERRED"); !s) return std::unexpected(s.error());
    return ReadTransaction(db);
  }
  // Nulling the source matters because begin moves its object into the Result: a moved-from object
  // that kept the pointer would send COMMIT before the first query ran.
  ReadTransaction(ReadTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  // Also covers the early error returns of reports; SQLite refuses a new BEGIN while a transaction
  // is still open on the connection.
  ~ReadTransaction() {
    if (db_) (void)db_->exec("COMMIT");
  }

 private:
  explicit ReadTransaction(Db& db) : db_(&db) {}
  Db* db_;
};

// A stored JSON column; null when it is not JSON (a hand edit, a truncated write).
Json storedJson(const Json& column) {
  if (!column.is_string()) return nullptr;
  auto parsed = parseJson(column.get_ref<const std::string&>());
  return parsed ? std::move(*parsed) : Json();
}

// The row as an object, with `jsonColumn` parsed.
Json rowObject(const Row& row, std::string_view jsonColumn) {
  Json out = Json::object();
  for (const auto& [name, value] : row.columns())
    out[name] = name == jsonColumn ? storedJson(value) : value;
  return out;
}

Result<Json> tableRows(Db& db, const std::string& sql, const std::string& target,
                       std::string_view jsonColumn) {
  auto rows = db.query(sql, {target});
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(rows->size());
  for (const Row& r : *rows) out.push_back(rowObject(r, jsonColumn));
  return out;
}

Json modelEntry(const std::string& rel, const PlanEntry& entry) {
  const Json& v = entry.variant;
  Json out{{"rel", rel},
           {"model_key", entry.modelKey},
           {"selected", member(v, "selected_variant") == Json(true)},
           {"memory_now", planner::currentMemory(v)}};
  for (const char* key : {"concrete", "format", "weights_bytes", "overhead_bytes", "kv_fixed",
                          "kv_per_token", "model_max_context", "current_context",
                          "proposed_context", "budget_bytes", "mtp_supported"})
    out[key] = member(v, key);
  return out;
}

// The ".." test applies anywhere, so "lorvane-a..b" is refused even without a separator.
bool plainName(const std::string& name) {
  if (!name.starts_with("lorvane-")) return false;
  if (name.find("..") != std::string::npos) return false;
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they
  // would be negative and fail the < 0x20 test.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

}  // namespace

Result<Json> reports(Db& db, const Plan& plan, const std::string& target) {
  if (plan.empty()) return fail("scan your models first");
  Json models = Json::object();
  for (const auto& [rel, entry] : plan) models[rel] = modelEntry(rel, entry);

  // tx has to live until the reply is built: ending it between two queries could pair results with
  // runs from a different moment.
  auto tx = ReadTransaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto results = tableRows(
      db,
      "SELECT id, run_id, created_at, rel, model_key, test, status, result FROM test_results "
      "WHERE target = ? ORDER BY id",
      target, "result");
  if (!results) return std::unexpected(results.error());
  auto runs = tableRows(db,
                        "SELECT id, created_at, finished_at, preset, status, note FROM test_runs "
                        "WHERE target = ? ORDER BY id DESC",
                        target, "");
  if (!runs) return std::unexpected(runs.error());
  auto benchmarks = tableRows(
      db, "SELECT id, rel, kind, created_at, result FROM benchmarks WHERE target = ? ORDER BY id",
      target, "result");
  if (!benchmarks) return std::unexpected(benchmarks.error());
  return Json{{"target", target},
              {"models", std::move(models)},
              {"results", std::move(*results)},
              {"runs", std::move(*runs)},
              {"benchmarks", std::move(*benchmarks)}};
}

Result<std::string> exportFileName(const Json& name) {
  // The type test comes first because get_ref throws on a value that is not a string.
  if (!name.is_string() || !plainName(name.get_ref<const std::string&>()))
    return fail("an export name must begin with \"lorvane-\" and be a plain file name");
  // The suffix is added unconditionally: "lorvane-a" gives "lorvane-a.csv", and "lorvane-a.csv"
  // gives "lorvane-a.csv.csv".
  return name.get<std::string>() + ".csv";
}

Result<Json> exportCsv(const Json& body, const SaveDialog& ask) {
  auto file = exportFileName(member(body, "name"));
  if (!file) return std::unexpected(file.error());
  const Json& text = member(body, "text");
  if (!text.is_string()) return fail("the export needs its text");
  const std::string& csv = text.get_ref<const std::string&>();
  // Counts bytes, not characters; a text of exactly 67108864 bytes still passes.
  if (csv.size() > kExportMaxBytes) return fail("the table is too large to export (over 64 MiB)");
  std::optional<std::string> path = ask(*file);
  // Cancelling is a success with an empty object, so the caller tells it from a save by the
  // absence of "path".
  if (!path) return Json::object();
  if (auto written = atomicWrite(*path, csv, 0600); !written)
    return std::unexpected(written.error());
  return Json{{"path", *path}};
}

}  // namespace lorvane::history
