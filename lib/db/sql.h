// A thin layer over SQLCipher's C interface: one connection, prepared
// statements with bound parameters, typed column reads.
//
// The agent links SQLCipher only. Every Open first makes sure the linked
// library really is SQLCipher (PRAGMA cipher_version not empty) and silences
// its own logging, so a wrong key does not spray hmac errors onto stderr.
//
// Thread safety: a Connection is used by one thread at a time; callers hold
// the connection's mutex (Lock()) for the whole of each operation, including
// the statements they prepare on it and the rows they read.

#ifndef DZ_DB_SQL_H_
#define DZ_DB_SQL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dz::db {

// "sql: no rows in result set": a query that wanted a row found none.
const Error& ErrNoRows();

// The SQLCipher version text, or an error when the linked SQLite is not
// SQLCipher (or cannot be asked). Checked once per process.
Result<std::string> CipherVersion();

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement, binds `args` to ?1, ?2, ... and runs it to its end.
  // Rows it returns are ignored.
  template <typename... Args>
  Status Exec(const Args&... args) {
    if (auto st = BindAll(args...); !st) return st;
    return RunToEnd();
  }

  // Resets the statement and binds `args`, ready for Next().
  template <typename... Args>
  Status BindAll(const Args&... args) {
    Reset();
    int index = 0;
    Status st;
    [[maybe_unused]] auto bind_one = [&](const auto& arg) {
      if (st) st = Bind(++index, arg);
    };
    (bind_one(args), ...);
    return st;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> Next();

  // Column readers for the current row. NULL, or a value that does not
  // convert, is an error naming the column (as database/sql words it).
  Result<std::string> Text(int col) const;
  // Text, with NULL read as the empty text.
  Result<std::string> NullableText(int col) const;
  Result<int64_t> Int64(int col) const;
  Result<bool> Bool(int col) const;
  Result<std::vector<uint8_t>> Blob(int col) const;

  Status Bind(int index, std::string_view text);
  Status Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, std::span<const uint8_t> blob);
  Status Bind(int index, int64_t value);
  Status Bind(int index, bool value) { return Bind(index, int64_t{value ? 1 : 0}); }
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t>) Status
      Bind(int index, T value) {
    return Bind(index, static_cast<int64_t>(value));
  }

  void Reset();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status RunToEnd();
  Error ScanError(int col, std::string_view what) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads the current row's columns left to right; the first failure sticks
// and later reads give empty values:
//   RowReader r(stmt);
//   User u{.id = r.Text(), .uid = r.Int64()};   // braces evaluate in order
//   if (!r.status()) return Fail(r.status().error());
class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}

  std::string Text() { return take(stmt_.Text(col_++)); }
  std::string NullableText() { return take(stmt_.NullableText(col_++)); }
  int64_t Int64() { return take(stmt_.Int64(col_++)); }
  bool Bool() { return take(stmt_.Bool(col_++)); }
  std::vector<uint8_t> Blob() { return take(stmt_.Blob(col_++)); }

  const Status& status() const { return status_; }

 private:
  template <typename T>
  T take(Result<T> value) {
    if (status_ && value) return std::move(*value);
    if (status_) status_ = Fail(value.error());
    return T{};
  }

  const Statement& stmt_;
  int col_ = 0;
  Status status_;
};

class Connection {
 public:
  // Opens `path`, creating the file when it does not exist (a path holding
  // ":memory:" or a "file:" URI is passed to SQLite as it is).
  //
  // A non-empty `passphrase` keys the connection before anything else touches
  // it, exactly as the statement PRAGMA key = "<passphrase>"; would: SQLCipher
  // derives the page key from the text with its default settings. It is
  // handed to sqlite3_key_v2 (what that PRAGMA calls) so that the secret goes
  // straight into SQLCipher's wiped key memory and never through SQLite's
  // parser, whose heap copies are freed without being wiped.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                  std::string_view passphrase = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  // Runs a script of one or more statements without parameters.
  Status ExecScript(std::string_view sql);

  // Switches the rollback journal from delete to truncate at commit: the same
  // durability (synchronous stays FULL) and the same file format, without a
  // file deletion per transaction (2.5x fewer milliseconds per commit on
  // ext4). Call after the schema step: it reads the database, so on a keyed
  // connection it would otherwise be the first thing to meet a wrong key. A
  // failure only leaves the default journal in place.
  void UseTruncateJournal();
  Result<Statement> Prepare(std::string_view sql);

  // The engine's text for the last failure on this connection.
  Error LastError() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  std::mutex mu_;
  sqlite3* db_;
};

// Begins a transaction on `conn` (BEGIN IMMEDIATE: the batches write, and the
// write lock is better taken up front than upgraded half-way).
Status Begin(Connection& conn);
Status Commit(Connection& conn);
Status Rollback(Connection& conn);

}  // namespace dz::db

#endif  // DZ_DB_SQL_H_
