#include "history/db.h"

#include <sqlite3.h>

#include <utility>

namespace lorvane::history {

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added to this script does
// not reach a database that already has the table.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  target TEXT NOT NULL,
  kind TEXT NOT NULL,
  note TEXT
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  snapshot_id INTEGER NOT NULL REFERENCES snapshots(id) ON DELETE CASCADE,
  rel TEXT NOT NULL,
  model_key TEXT,
  before TEXT,
  after TEXT
);
CREATE INDEX IF NOT EXISTS files_rel ON files(rel);
CREATE TABLE IF NOT EXISTS benchmarks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  target TEXT NOT NULL,
  rel TEXT NOT NULL,
  kind TEXT NOT NULL,
  result TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mtp_prefs (
  target TEXT NOT NULL,
  rel TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  reason TEXT,
  PRIMARY KEY (target, rel)
);
CREATE TABLE IF NOT EXISTS pending_restores (
  target TEXT NOT NULL,
  rel TEXT NOT NULL,
  text TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (target, rel)
);
CREATE TABLE IF NOT EXISTS test_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  finished_at TEXT,
  target TEXT NOT NULL,
  preset TEXT,
  plan TEXT NOT NULL,
  status TEXT NOT NULL,
  note TEXT
);
CREATE TABLE IF NOT EXISTS test_results (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES test_runs(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  target TEXT NOT NULL,
  rel TEXT NOT NULL,
  model_key TEXT,
  test TEXT NOT NULL,
  status TEXT NOT NULL,
  result TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS test_results_lookup ON test_results(target, test, rel);
)sql";

// Searches in column order and returns the first match. The static null gives a missing column
// something lasting to refer to, but it looks the same as a stored NULL.
const Json& Row::operator[](std::string_view name) const {
  static const Json null;
  for (const auto& [k, v] : cols_)
    if (k == name) return v;
  return null;
}

Json Row::toJson() const {
  Json out = Json::object();
  for (const auto& [k, v] : cols_) out[k] = v;
  return out;
}

namespace {

std::string errorText(sqlite3* db) { return sqlite3_errmsg(db); }

// Owns a prepared statement.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt() = default;
  // The moved-from statement is left null, and finalizing null does nothing, so the handle is
  // finalized once.
  Stmt(Stmt&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() { sqlite3_finalize(s); }
};

Status bind(sqlite3* db, sqlite3_stmt* s, const std::vector<Arg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, while the vector starts at 0.
    int idx = static_cast<int>(i + 1);
    const Json& a = args[i];
    int rc;
    if (a.is_null()) rc = sqlite3_bind_null(s, idx);
    else if (a.is_boolean()) rc = sqlite3_bind_int(s, idx, a.get<bool>() ? 1 : 0);
    else if (a.is_number_integer()) rc = sqlite3_bind_int64(s, idx, a.get<int64_t>());
    else if (a.is_number_unsigned()) rc = sqlite3_bind_int64(s, idx, static_cast<int64_t>(a.get<uint64_t>()));
    else if (a.is_number_float()) rc = sqlite3_bind_double(s, idx, a.get<double>());
    else if (a.is_string()) {
      const auto& t = a.get_ref<const std::string&>();
      // SQLITE_TRANSIENT makes SQLite take its own copy, since the text may be gone by the time
      // the statement is stepped.
      rc = sqlite3_bind_text64(s, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      // Arrays and objects are stored as their JSON text. This local string ends with the block,
      // before the statement runs.
      std::string t = a.dump();
      rc = sqlite3_bind_text64(s, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(errorText(db));
  }
  return {};
}

Result<Stmt> prepare(sqlite3* db, const std::string& sql, const std::vector<Arg>& args) {
  Stmt st;
  // No tail pointer is requested, so only the first statement of `sql` is compiled; scripts belong
  // in exec.
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st.s, nullptr) != SQLITE_OK)
    return fail(errorText(db));
  if (auto b = bind(db, st.s, args); !b) return std::unexpected(b.error());
  return st;
}

}  // namespace

Result<std::unique_ptr<Db>> Db::open(const std::filesystem::path& file) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even on failure, and it holds the message. The text is
    // copied before the close, which is still required; a null handle means that memory ran out.
    std::string err = h ? errorText(h) : "out of memory";
    sqlite3_close(h);
    return fail(err);
  }
  return std::unique_ptr<Db>(new Db(h));
}

Db::~Db() { sqlite3_close(db_); }

Status Db::exec(const std::string& script) {
  char* err = nullptr;
  if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied first because the next line frees SQLite's buffer.
    std::string msg = err ? err : errorText(db_);
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

Result<Rows> Db::query(const std::string& sql, const std::vector<Arg>& args) {
  auto st = prepare(db_, sql, args);
  if (!st) return std::unexpected(st.error());
  Rows rows;
  int cols = sqlite3_column_count(st->s);
  for (;;) {
    int rc = sqlite3_step(st->s);
    if (rc == SQLITE_DONE) break;
    // An error part-way drops the rows gathered so far; the caller gets all rows or a failure.
    if (rc != SQLITE_ROW) return fail(errorText(db_));
    Row row;
    for (int c = 0; c < cols; ++c) {
      Json v;
      switch (sqlite3_column_type(st->s, c)) {
        case SQLITE_INTEGER: v = sqlite3_column_int64(st->s, c); break;
        case SQLITE_FLOAT: v = sqlite3_column_double(st->s, c); break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          // SQLite returns a null pointer for an empty blob, hence the fallback. The length comes
          // from SQLite, so text with embedded zero bytes stays whole.
          const char* p = static_cast<const char*>(sqlite3_column_blob(st->s, c));
          v = std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st->s, c)));
          break;
        }
        // NULL columns leave `v` as JSON null.
        default: break;
      }
      row.add(sqlite3_column_name(st->s, c), std::move(v));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<int64_t> Db::run(const std::string& sql, const std::vector<Arg>& args) {
  auto st = prepare(db_, sql, args);
  if (!st) return std::unexpected(st.error());
  int rc;
  // Rows are stepped over and discarded, so a statement that returns some still runs to its end.
  while ((rc = sqlite3_step(st->s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(errorText(db_));
  // SQLite keeps this count from the latest INSERT, UPDATE or DELETE, so it says nothing about
  // other kinds of statement.
  return sqlite3_changes64(db_);
}

int64_t Db::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

Result<Transaction> Transaction::begin(Db& db) {
  // IMMEDIATE takes the write lock now, so a clash with another writer shows up here and not
  // midway through the work.
  if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return std::unexpected(s.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // The pointer is null after a commit attempt or a move, so only the object that still owns an
  // open transaction rolls back.
  if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // Clearing the pointer first keeps the destructor from rolling back again. It also means commit
  // may be called only once.
  Db* db = std::exchange(db_, nullptr);
  // A failed COMMIT can leave the transaction open, which would block the next BEGIN on this
  // connection, so it is rolled back at once.
  if (auto s = db->exec("COMMIT"); !s) {
    (void)db->exec("ROLLBACK");
    return s;
  }
  return {};
}

Result<std::unique_ptr<Db>> openHistory(const std::filesystem::path& file) {
  auto db = Db::open(file);
  if (!db) return db;
  if (auto s = (*db)->exec(std::string("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;") + kSchema); !s)
    return std::unexpected(s.error());
  return db;
}

}  // namespace lorvane::history
