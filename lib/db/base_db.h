// baseDb: what the agent's three SQLite stores share, above all the batch
// primitive ExecSql: one prepared statement run once per entry, all entries
// in one transaction, the first failure rolling the whole batch back.
//
// Thread safety: every operation may be called from any thread. A store's
// operations are serialised on its one connection; the handle itself may be
// replaced by a later initialisation while other threads hold the old one.

#ifndef DZ_DB_BASE_DB_H_
#define DZ_DB_BASE_DB_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.h"
#include "lib/db/sql.h"

namespace dz::db {

// "user not found": the stores' shared well-known error.
const Error& ErrUserNotFound();

// The result of a listing: the rows read and how the read ended. A row that
// cannot be converted ends the read; the rows before it are kept and `status`
// holds the failure.
template <typename T>
struct Rows {
  std::vector<T> rows;
  Status status;
};

// Binds one entry to the statement's placeholders and executes it once.
template <typename Entry>
using fillStmtFn = std::function<Status(Statement&, const Entry&)>;

// "DB '<path>' hasn't been initialized".
Error NotInitialized(std::string_view path);

class baseDb {
 public:
  baseDb() = default;
  baseDb(const baseDb&) = delete;
  baseDb& operator=(const baseDb&) = delete;
  virtual ~baseDb() = default;

  // Runs `sql` once per entry, in list order, in one transaction on the
  // store's handle. Entries print (fmt "{}") into the error of a failed fill.
  template <typename Entry>
  Status ExecSql(const std::vector<Entry>& entries, std::string_view sql,
                 const fillStmtFn<Entry>& fill) {
    return execBatch(handle(), path(), entries, sql, fill);
  }

  // The path given at initialisation ("" before).
  std::string path() const;
  // True once a handle has been recorded.
  bool HasHandle() const { return handle() != nullptr; }

 protected:
  template <typename Entry>
  static Status execBatch(const std::shared_ptr<Connection>& conn, std::string_view path,
                          const std::vector<Entry>& entries, std::string_view sql,
                          const fillStmtFn<Entry>& fill) {
    return runBatch(
        conn.get(), path, sql, entries.size(),
        [&](Statement& stmt, size_t i) { return fill(stmt, entries[i]); },
        [&](size_t i) { return fmt::format("{}", entries[i]); });
  }

  // Runs the query `sql` on `conn` with `args` bound and converts every row
  // with `read` (Result<T>(const Statement&)), stopping at the first failure.
  template <typename T, typename ReadFn, typename... Args>
  static Rows<T> queryRows(const std::shared_ptr<Connection>& conn, std::string_view path,
                           std::string_view sql, ReadFn read, const Args&... args) {
    Rows<T> out;
    out.status = runQuery(conn.get(), path, sql, [&](Statement& stmt) -> Status {
      if (auto st = stmt.BindAll(args...); !st) return st;
      for (;;) {
        auto row = stmt.Next();
        if (!row) return Fail(row.error());
        if (!*row) return Ok();
        Result<T> value = read(stmt);
        if (!value) return Fail(value.error());
        out.rows.push_back(std::move(*value));
      }
    });
    return out;
  }

  // The untyped core of queryRows: `conn` locked, `sql` prepared, `use` run.
  static Status runQuery(Connection* conn, std::string_view path, std::string_view sql,
                         const std::function<Status(Statement&)>& use);

  // One statement of a multi-statement batch, run `count` times.
  struct BatchStep {
    std::string_view sql;
    size_t count;
    std::function<Status(Statement&, size_t)> fill;
    std::function<std::string(size_t)> describe;
  };
  // Every step, in order, in one transaction; the first failure rolls all
  // of them back.
  static Status runSteps(Connection* conn, std::string_view path,
                         const std::vector<BatchStep>& steps);

  // The untyped core of ExecSql.
  static Status runBatch(Connection* conn, std::string_view path, std::string_view sql,
                         size_t count, const std::function<Status(Statement&, size_t)>& fill,
                         const std::function<std::string(size_t)>& describe);

  std::shared_ptr<Connection> handle() const;
  void setHandle(std::shared_ptr<Connection> db, std::string path);
  void setHandle(std::shared_ptr<Connection> db);

  // Guards the handle and path fields only; the work itself is serialised on
  // the connection.
  mutable std::mutex fields_mu_;

 private:
  std::shared_ptr<Connection> db_;
  std::string path_;
};

}  // namespace dz::db

#endif  // DZ_DB_BASE_DB_H_
