/*
 * Stores users and reads random keys in one SQLite file. InitWithPath must record a connection
 * first; until then the other operations fail with NotInitialized. InsertUser and Apply pass their
 * rows to the batch code of the base class, and ListUsers uses its row reader. DeleteUser, GetUser
 * and randomKey take the handle and lock the connection themselves. Each write runs in one
 * transaction, so the two tables change together or not at all.
 */
#include "lib/db/random_db.h"

#include "lib/base/file.h"
#include "lib/db/db_log.h"
#include "lib/utils/data_folder.h"

namespace dz::db {
namespace {

// The script can run on every start because each statement skips what already exists. "random" has
// no foreign key to "user", so removing a user takes one DELETE per table.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS user (\n"
    "  userid TEXT NOT NULL PRIMARY KEY,\n"
    "  username TEXT NOT NULL COLLATE NOCASE UNIQUE,\n"
    "  fullname TEXT COLLATE NOCASE,\n"
    "  pw_dirty INTEGER NOT NULL,\n"
    "  hash_type TEXT NOT NULL,\n"
    "  hash_meta TEXT NOT NULL,\n"
    "  last_login INTEGER DEFAULT 0 NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS user_name_idx ON user (username, fullname);\n"
    "CREATE TABLE IF NOT EXISTS random (\n"
    "  userid TEXT NOT NULL PRIMARY KEY,\n"
    "  value BLOB NOT NULL,\n"
    "  type INTEGER NOT NULL,\n"
    "  algo TEXT NOT NULL\n"
    ");\n";

// The subquery finds the stored last_login before REPLACE removes the old row. With 500 stored and
// 0 supplied, 500 is kept; for an unknown userid the subquery gives NULL and COALESCE takes the
// supplied value.
constexpr std::string_view kInsertUser =
    "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) "
    "VALUES (?,?,?,?,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), ?))";
constexpr std::string_view kDeleteUser = "DELETE FROM user WHERE userid=?";
constexpr std::string_view kDeleteKey = "DELETE FROM random WHERE userid=?";
// ReadUser takes these columns by position, so the order here and there must change together.
constexpr std::string_view kUserColumns =
    "SELECT userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login FROM user";
constexpr std::string_view kKeyByType = "SELECT value FROM random WHERE type=?";
// The literal 2 must stay equal to EncType::kUser. The comparison ignores ASCII case because both
// name columns are declared NOCASE.
constexpr std::string_view kKeyByUser =
    "SELECT random.value FROM random INNER JOIN user ON random.userid = user.userid "
    "WHERE random.type=2 AND (user.username=? OR user.fullname=?)";

// The braces evaluate left to right, which matches each field to its column. One status check at
// the end is enough, since the reader keeps its first failure.
Result<RandomDbUserCtx> ReadUser(const Statement& stmt) {
  RowReader r(stmt);
  RandomDbUserCtx u{.UserID = r.Text(),
                    .Username = r.Text(),
                    // The other component of the installation leaves it NULL.
                    .FullName = r.NullableText(),
                    .PwDirty = r.Bool(),
                    .HashType = r.Text(),
                    .HashMeta = r.Text(),
                    .LastLogin = r.Int64()};
  if (!r.status()) return Fail(r.status().error());
  return u;
}

// The SQL text shown has placeholders, so the bound ids and names are not part of it.
Error RowError(std::string_view sql, const Error& cause) {
  return Wrapf(cause, "row error, sql: '{}' ({})", sql, cause);
}

}  // namespace

Status randomDb::Init() {
  auto path = utils::GetDataFolder("random.db");
  if (!path) return Fail(Wrapf(path.error(), "failed to init randomeDb ({})", path.error()));
  return InitWithPath(*path);
}

Status randomDb::InitWithPath(const std::string& path) {
  // Opened once per process: a second call keeps the first handle, even when
  // the first call failed at the schema step.
  if (HasHandle()) return Ok();
  auto conn = Connection::Open(path);
  if (!conn) return Fail(conn.error());
  std::shared_ptr<Connection> db = std::move(*conn);
  setHandle(db, path);
  {
    // The handle is already visible to other threads, so the schema step needs the lock. The block
    // ends before the mode change, which does not use the connection.
    auto lock = db->Lock();
    if (auto st = db->ExecScript(kSchema); !st) return st;
    db->UseTruncateJournal();
  }
  // Open gives a file it creates mode 0600 but leaves an existing file's mode alone; this call
  // covers that case.
  if (auto st = Chmod(path, 0600); !st) {
    LOG_ERROR(Log(), "Failed to change random db to proper permission");
  }
  return Ok();
}

Status randomDb::InsertUser(const std::vector<RandomDbUserCtx>& users) {
  return ExecSql<RandomDbUserCtx>(users, kInsertUser,
                                  [](Statement& stmt, const RandomDbUserCtx& u) {
                                    // UserID is bound twice: first as the new row's key, then for
                                    // the subquery that looks up the stored last_login.
                                    return stmt.Exec(u.UserID, u.Username, u.FullName, u.PwDirty,
                                                     u.HashType, u.HashMeta, u.UserID, u.LastLogin);
                                  });
}

// Deletes run before inserts, so a user in both lists starts afresh: its key row goes, and a
// stored last_login of 500 is replaced by the entry's own LastLogin. InsertUser alone would keep
// the 500.
Status randomDb::Apply(const std::vector<RandomDbUserCtx>& remove,
                       const std::vector<RandomDbUserCtx>& insert) {
  // The returned function refers to the caller's vector, which outlives the runSteps call.
  auto describe = [](const std::vector<RandomDbUserCtx>& v) {
    return [&v](size_t i) { return fmt::format("{}", v[i]); };
  };
  auto by_id = [&](Statement& stmt, size_t i) { return stmt.Exec(remove[i].UserID); };
  // The temporary shared pointer lives until runSteps returns, so the raw pointer stays valid even
  // if the handle is replaced.
  return runSteps(handle().get(), path(),
                  {BatchStep{kDeleteUser, remove.size(), by_id, describe(remove)},
                   BatchStep{kDeleteKey, remove.size(), by_id, describe(remove)},
                   BatchStep{kInsertUser, insert.size(),
                             [&](Statement& stmt, size_t i) {
                               const RandomDbUserCtx& u = insert[i];
                               return stmt.Exec(u.UserID, u.Username, u.FullName, u.PwDirty,
                                                u.HashType, u.HashMeta, u.UserID, u.LastLogin);
                             },
                             describe(insert)}});
}

// An unknown UserID is not an error: both deletes match nothing and the commit succeeds.
Status randomDb::DeleteUser(const RandomDbUserCtx& user) {
  auto db = handle();
  if (!db) return Fail(NotInitialized(path()));
  auto lock = db->Lock();
  if (auto st = Begin(*db); !st) return st;
  for (std::string_view sql : {kDeleteUser, kDeleteKey}) {
    auto stmt = db->Prepare(sql);
    // Prepare and execution failures end in the same status, so either one rolls back the whole
    // transaction.
    Status st = stmt ? stmt->Exec(user.UserID) : Status(Fail(stmt.error()));
    if (!st) {
      if (auto rb = Rollback(*db); !rb)
        LOG_ERROR(Log(), "failed to end transaction ({})", rb.error());
      return st;
    }
  }
  // SQLite refuses BEGIN inside an open transaction, so a failed commit is rolled back before the
  // connection is used again.
  if (auto st = Commit(*db); !st) {
    (void)Rollback(*db);
    return st;
  }
  return Ok();
}

Result<RandomDbUserCtx> randomDb::GetUser(std::string_view userID, std::string_view username) {
  if (userID.empty() && username.empty()) {
    return Fail(Error("need to specify userID or username"));
  }
  auto db = handle();
  if (!db) return Fail(NotInitialized(path()));
  // Only the column name is formatted in, from two fixed words; the value is bound below. An empty
  // userID with "Bob" gives WHERE username=?, which also matches "bob". Both columns are unique,
  // so one Next() is enough.
  const std::string sql =
      fmt::format("{} WHERE {}=?", kUserColumns, userID.empty() ? "username" : "userid");
  auto lock = db->Lock();
  auto stmt = db->Prepare(sql);
  if (!stmt) return Fail(RowError(sql, stmt.error()));
  if (auto st = stmt->BindAll(userID.empty() ? username : userID); !st) {
    return Fail(RowError(sql, st.error()));
  }
  auto row = stmt->Next();
  if (!row) return Fail(RowError(sql, row.error()));
  // Returned without RowError, so a missing user stays distinct from a failed read.
  if (!*row) return Fail(ErrUserNotFound());
  auto user = ReadUser(*stmt);
  if (!user) return Fail(RowError(sql, user.error()));
  return user;
}

Rows<RandomDbUserCtx> randomDb::ListUsers() {
  return queryRows<RandomDbUserCtx>(handle(), path(), kUserColumns, ReadUser);
}

Result<std::vector<uint8_t>> randomDb::RandomKeyByMaster() {
  // The name is left empty because the master query binds just the type.
  return randomKey(EncType::kMaster, {});
}

Result<std::vector<uint8_t>> randomDb::RandomKeyByUser(std::string_view name) {
  return randomKey(EncType::kUser, name);
}

Result<std::vector<uint8_t>> randomDb::randomKey(EncType type, std::string_view name) {
  auto db = handle();
  if (!db) return Fail(NotInitialized(path()));
  const bool by_user = type == EncType::kUser;
  const std::string_view sql = by_user ? kKeyByUser : kKeyByType;
  auto lock = db->Lock();
  auto stmt = db->Prepare(sql);
  if (!stmt) return Fail(RowError(sql, stmt.error()));
  // The user query has two placeholders, username and fullname, and both get the same name. The
  // master query gets the enum's number, 1.
  Status bound = by_user ? stmt->BindAll(name, name) : stmt->BindAll(static_cast<int64_t>(type));
  if (!bound) return Fail(RowError(sql, bound.error()));
  auto row = stmt->Next();
  if (!row) return Fail(RowError(sql, row.error()));
  if (!*row) return Fail(Wrapf(ErrNoRows(), "failed to find key, sql '{}' ({})", sql, ErrNoRows()));
  // The bytes are copied into a vector, so they remain valid after the statement is finalised on
  // return.
  auto value = stmt->Blob(0);
  if (!value) return Fail(RowError(sql, value.error()));
  return value;
}

randomDb& GetRandomDb() {
  // C++ runs this initialiser once even when several threads make the first call together.
  static randomDb* instance =
      new randomDb();  // never destroyed: the store lives as long as the process
  return *instance;
}

}  // namespace dz::db
