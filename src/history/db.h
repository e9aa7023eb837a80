// The history database: one SQLite connection with a thin RAII wrapper, and the row type that
// every reader of the database shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

struct sqlite3;

namespace lorvane::history {

// One result row: column name → value (integer, real, text, bytes as text, or null), in the
// column order of the statement.
class Row {
 public:
  void add(std::string name, Json value) { cols_.emplace_back(std::move(name), std::move(value)); }
  // The value of column `name`; null when the row has no such column.
  const Json& operator[](std::string_view name) const;
  const std::vector<std::pair<std::string, Json>>& columns() const { return cols_; }
  // The row as a JSON object (for replies).
  Json toJson() const;

 private:
  std::vector<std::pair<std::string, Json>> cols_;
};

using Rows = std::vector<Row>;

// A statement argument: bound by position to "?". Strings bind as text, numbers as integer
// (whole numbers) or real, booleans as 0/1, null as NULL.
using Arg = Json;

class Db {
 public:
  // Opens (creating) the database file. The connection is the only one this object makes.
  static Result<std::unique_ptr<Db>> open(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs a script of several statements (no arguments). Fails with SQLite's text.
  Status exec(const std::string& script);
  // Runs one statement with positional arguments and returns every row.
  Result<Rows> query(const std::string& sql, const std::vector<Arg>& args = {});
  // Runs one statement that returns no rows we need; gives the number of changed rows.
  Result<int64_t> run(const std::string& sql, const std::vector<Arg>& args = {});
  int64_t lastInsertId() const;

 private:
  explicit Db(sqlite3* handle) : db_(handle) {}
  sqlite3* db_;
};

// Begins a transaction on construction; rolls it back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_;
};

// The schema: every table and index, as one script of IF NOT EXISTS statements.
extern const char* const kSchema;

// Opens the database and runs the connection pragmas followed by the schema, as one script.
Result<std::unique_ptr<Db>> openHistory(const std::filesystem::path& file);

}  // namespace lorvane::history
