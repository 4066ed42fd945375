#include "lib/db/sql.h"
#include "lib/base/path.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <filesystem>

#include "lib/base/file.h"

namespace dz::db {
namespace {

// SQLite words a full disk "database or disk is full"; the operator searches
// the log for the system's own words.
Error EngineError(sqlite3* db) {
  if (sqlite3_errcode(db) == SQLITE_FULL) {
    return Error(fmt::format("{}: no space left on device", sqlite3_errmsg(db)));
  }
  return Error(sqlite3_errmsg(db));
}

// Asked once per process on a private in-memory connection, so that nothing
// runs on a keyed connection before its key. The log settings are global to
// the library: SQLCipher otherwise writes every failed hmac check (a wrong
// key, a damaged page) to standard error, which is the service's error log.
Result<std::string> ProbeCipher() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Error err = db ? EngineError(db) : Error("out of memory");
    sqlite3_close(db);
    return Fail(err);
  }
  sqlite3_exec(db, "PRAGMA cipher_log_level = NONE; PRAGMA cipher_log_source = NONE;", nullptr,
               nullptr, nullptr);
  std::string version;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    if (auto* text = sqlite3_column_text(stmt, 0)) version = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (version.empty()) {
    return Fail(Error("the linked SQLite is not SQLCipher (PRAGMA cipher_version is empty)"));
  }
  return version;
}

// SQLite creates a missing database file with mode 0644 and gives its
// journal the database file's mode. Creating the file first, owner-only,
// keeps both private from their first byte. In-memory databases, URIs and
// the anonymous temporary database ("") are left to the engine.
Status CreatePrivateFile(const std::string& path) {
  if (path.empty() || path.find(":memory:") != std::string::npos || path.starts_with("file:")) {
    return Ok();
  }
  std::error_code ec;
  if (std::filesystem::exists(PathFromUtf8(path), ec) || ec)
    return Ok();  // the engine reports what it meets
  auto file = File::Open(path, kOpenWrite | kOpenCreate, 0600);
  if (!file) return Fail(file.error());
  return file->Close();
}

}  // namespace

const Error& ErrNoRows() {
  static const Error err = Error::Sentinel("sql: no rows in result set");
  return err;
}

Result<std::string> CipherVersion() {
  static const Result<std::string> version = ProbeCipher();
  return version;
}

// --- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Status Statement::Bind(int index, std::string_view text) {
  // SQLite reads a null pointer as SQL NULL, and an empty view may carry one.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return Fail(EngineError(db_));
  }
  return Ok();
}

Status Statement::Bind(int index, std::span<const uint8_t> blob) {
  if (sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return Fail(EngineError(db_));
  }
  return Ok();
}

Status Statement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return Fail(EngineError(db_));
  return Ok();
}

Result<bool> Statement::Next() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = EngineError(db_);
  sqlite3_reset(stmt_);  // ends the failed run and releases its locks
  return Fail(err);
}

Status Statement::RunToEnd() {
  for (;;) {
    auto row = Next();
    if (!row) return Fail(row.error());
    if (!*row) break;
  }
  sqlite3_reset(stmt_);  // a finished statement holds no read lock
  return Ok();
}

Error Statement::ScanError(int col, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Errorf("sql: Scan error on column index {}, name \"{}\": {}", col, name ? name : "", what);
}

Result<std::string> Statement::Text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
    return Fail(ScanError(col, "converting NULL to string is unsupported"));
  }
  // For text and blobs the bytes as stored; numbers in their decimal form.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) {
    data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  }
  int size = sqlite3_column_bytes(stmt_, col);
  return std::string(data ? data : "", static_cast<size_t>(size));
}

Result<std::string> Statement::NullableText(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::string();
  return Text(col);
}

Result<int64_t> Statement::Int64(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_NULL:
      return Fail(ScanError(col, "converting NULL to int64 is unsupported"));
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(stmt_, col);
      if (std::trunc(v) == v && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
      return Fail(ScanError(col, fmt::format("converting driver.Value type float64 ({}) to a "
                                             "int64: invalid syntax",
                                             v)));
    }
    default: {
      auto text = Text(col);
      if (!text) return Fail(text.error());
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
      if (ec != std::errc() || end != text->data() + text->size() || text->empty()) {
        return Fail(ScanError(col, fmt::format("converting driver.Value type string (\"{}\") to "
                                               "a int64: invalid syntax",
                                               *text)));
      }
      return v;
    }
  }
}

Result<bool> Statement::Bool(int col) const {
  auto v = Int64(col);
  if (!v) return Fail(v.error());
  if (*v != 0 && *v != 1) {
    return Fail(ScanError(col, fmt::format("sql/driver: couldn't convert {} into type bool", *v)));
  }
  return *v == 1;
}

Result<std::vector<uint8_t>> Statement::Blob(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::vector<uint8_t>{};
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int size = sqlite3_column_bytes(stmt_, col);
  return std::vector<uint8_t>(data, data + size);
}

// --- Connection --------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                     std::string_view passphrase) {
  if (auto version = CipherVersion(); !version) return Fail(version.error());
  if (Status st = CreatePrivateFile(path); !st) return Fail(st.error());
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (rc != SQLITE_OK) {
    return Fail(raw ? EngineError(raw) : Error("out of memory"));
  }
  if (!passphrase.empty() && sqlite3_key_v2(raw, "main", passphrase.data(),
                                            static_cast<int>(passphrase.size())) != SQLITE_OK) {
    return Fail(EngineError(raw));
  }
  // Another component of the installation shares random.db: wait for its
  // locks rather than failing at once.
  sqlite3_busy_timeout(raw, 5000);
  return conn;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Status Connection::ExecScript(std::string_view sql) {
  // sqlite3_exec wants a terminated string; the script is copied only when
  // the view does not end at a terminator.
  std::string copy(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, copy.c_str(), nullptr, nullptr, &message);
  std::string text = message ? message : (rc == SQLITE_OK ? "" : sqlite3_errstr(rc));
  sqlite3_free(message);
  if (rc == SQLITE_OK) return Ok();
  if ((rc & 0xff) == SQLITE_FULL) text += ": no space left on device";
  return Fail(Error(std::move(text)));
}

void Connection::UseTruncateJournal() { (void)ExecScript("PRAGMA journal_mode = TRUNCATE"); }

Result<Statement> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return Fail(EngineError(db_));
  }
  return Statement(db_, stmt);
}

Error Connection::LastError() const { return EngineError(db_); }

Status Begin(Connection& conn) { return conn.ExecScript("BEGIN IMMEDIATE"); }
Status Commit(Connection& conn) { return conn.ExecScript("COMMIT"); }
Status Rollback(Connection& conn) { return conn.ExecScript("ROLLBACK"); }

}  // namespace dz::db
