/*
 * Opens the user database and runs reads and writes on its one shared connection. Init resolves
 * the path and hands it to InitWithPath, which builds the keyed connection text, opens the file,
 * runs the schema, protects a new file and only then publishes the connection in conn_. The other
 * operations fetch that connection through conn(), so they need a successful opening first. The
 * key text passes from createProtectedDbPath through open to Connection::Open and is wiped when
 * initialisation returns.
 */
#include "lib/db/verifier_db.h"
#include "lib/base/path.h"

#include <filesystem>
#include <mutex>

#include <openssl/crypto.h>

#include "lib/db/db_log.h"
#include "lib/utils/data_folder.h"

namespace dz::db {
namespace {

// createProtectedDbPath writes this marker and open splits at it.
constexpr std::string_view kKeyMarker = "?_key=";
constexpr std::string_view kModeAgent = "agent";
constexpr std::string_view kModeSystem = "system";

// Runs at every opening, so each statement must be harmless on a filled database. IF NOT EXISTS
// leaves an existing table as it is: a column added here would not reach files created earlier.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS user_table (\n"
    "  userid TEXT NOT NULL PRIMARY KEY,\n"
    "  username TEXT COLLATE NOCASE NOT NULL UNIQUE,\n"
    "  display_name TEXT COLLATE NOCASE NOT NULL,\n"
    "  hash_type TEXT,\n"
    "  hash_meta TEXT,\n"
    "  srp_verifier TEXT NOT NULL,\n"
    "  srp_salt TEXT NOT NULL,\n"
    "  user_status TEXT NOT NULL,\n"
    "  uid INTEGER,\n"
    "  gid INTEGER,\n"
    "  totp_key TEXT,\n"
    "  privilege TEXT,\n"
    "  version INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table (userid);\n";

// The column order here must match the bind calls in Insert and Apply. REPLACE can remove two rows
// for one insert: with (1, ann) and (2, bob) stored, inserting (1, BOB) conflicts with the first
// on userid and with the second on username, and one row remains.
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, "
    "srp_verifier, srp_salt, user_status, uid, gid, totp_key, privilege, version) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kDelete = "DELETE FROM user_table WHERE userid=?";
constexpr std::string_view kDeleteAll = "DELETE FROM user_table";
constexpr std::string_view kSelect =
    "SELECT userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, "
    "user_status, uid, gid, totp_key, privilege, version FROM user_table";

// Runs `f` when the scope ends, whatever the way out.
template <typename F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
// Lets `Defer name{lambda}` deduce F, since a lambda's type cannot be written out.
template <typename F>
Defer(F) -> Defer<F>;

// Braced initialisers are evaluated left to right, so each read takes the next column. The fields
// must therefore stay in the order of kSelect, and one status check after the last read covers
// them all.
Result<UserCtx> ReadUser(const Statement& stmt) {
  RowReader r(stmt);
  UserCtx u{.UserID = r.Text(),
            .Username = r.Text(),
            .DisplayName = r.Text(),
            .HashType = r.Text(),
            .HashMeta = r.Text(),
            .SrpVerifier = r.Text(),
            .SrpSalt = r.Text(),
            .UserStatus = r.Text(),
            .UID = r.Int64(),
            .GID = r.Int64(),
            .TOTPKey = r.Text(),
            .Privilege = r.Text(),
            .Version = r.Int64()};
  if (!r.status()) return Fail(r.status().error());
  return u;
}

// Only exactly "system" leaves the file unkeyed: an unknown value (a typo, an
// editor's line end) must never leave the verifiers readable, so it means the
// keyed form. Each new unknown value is logged once.
bool UnkeyedBySystem(const Result<std::string>& configured) {
  if (!configured || *configured == kModeAgent) return false;
  if (*configured == kModeSystem) return true;
  // Shared by all calls, hence the mutex. Only the latest value is remembered: the sequence x, x,
  // y, x logs three times.
  static std::mutex mu;
  static std::string last_logged;
  std::lock_guard lock(mu);
  if (*configured != last_logged) {
    last_logged = *configured;
    LOG_WARNING(Log(),
                "unknown file_protection value '{}', protecting the verifier database as "
                "\"agent\"",
                *configured);
  }
  return false;
}

// Only a definite "not found" counts as new. The error_code overload does not throw, and another
// failure, such as a denied directory, yields a different type and is treated as an existing file.
bool IsNewFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::status(PathFromUtf8(path), ec).type() ==
         std::filesystem::file_type::not_found;
}

}  // namespace

Result<std::string> GetVerifierDbPath() { return utils::GetDataFolder("data/verifier.db"); }

verifierDb::verifierDb(utils::ConfigStore& config, FileProtectionOps ops)
    : config_(config), ops_(std::move(ops)) {}

// Returns a copy made under the lock, so a caller keeps its connection alive even if Close or a
// new opening resets conn_ meanwhile.
std::shared_ptr<Connection> verifierDb::conn() const {
  std::lock_guard lock(fields_mu_);
  return conn_;
}

Status verifierDb::Init(crypto::Protector& key) {
  auto path = GetVerifierDbPath();
  if (!path) return Fail(Wrapf(path.error(), "failed to init verifierDb ({})", path.error()));
  return InitWithPath(key, *path);
}

// A connection text is either a plain path or "<path>?_key=<passphrase>"; the
// passphrase stays a view into protected memory.
Result<std::shared_ptr<Connection>> verifierDb::open(std::string_view connection_text) {
  std::string_view file = connection_text;
  std::string_view passphrase;
  // Searches from the end because the hexadecimal passphrase cannot contain the marker, while a
  // path might: "a?_key=b?_key=0f" gives the file "a?_key=b" and the passphrase "0f". Without a
  // marker the passphrase stays empty.
  if (size_t at = connection_text.rfind(kKeyMarker); at != std::string_view::npos) {
    file = connection_text.substr(0, at);
    passphrase = connection_text.substr(at + kKeyMarker.size());
  }
  auto conn = Connection::Open(std::string(file), passphrase);
  if (!conn) return Fail(conn.error());
  return std::shared_ptr<Connection>(std::move(*conn));
}

Status verifierDb::InitWithPath(crypto::Protector& key, const std::string& path) {
  {
    // Whatever happens below, the connection of an earlier opening is over.
    std::lock_guard lock(fields_mu_);
    conn_.reset();
  }
  const bool system_mode = UnkeyedBySystem(config_.GetConfig(utils::kConfigFileProtection));
  const bool in_memory = path.find(":memory:") != std::string::npos;
  // Must be decided before open, because the opening and the schema step create the file.
  const bool is_new = !in_memory && IsNewFile(path);

  // Owns the memory that connection_text views in the keyed form, so it has to outlive both calls
  // of open.
  std::unique_ptr<crypto::Protector> keyed_text;
  std::string_view connection_text = path;
  if (!in_memory && !system_mode) {
    auto built = createProtectedDbPath(key, path);
    if (!built) return Fail(built.error());
    keyed_text = std::move(*built);
    auto text = keyed_text->NewString();
    if (!text) {
      // The scope guard below does not exist yet, so this early return has to destroy the
      // protector itself.
      crypto::DestroyProtector(*keyed_text);
      return Fail(text.error());
    }
    connection_text = *text;
  }
  // The connection text lives only while this function runs.
  Defer wipe{[&] {
    // Null for an in-memory database and in system mode, where the connection text is just the
    // path.
    if (keyed_text) {
      (void)keyed_text->DestroyString();
      crypto::DestroyProtector(*keyed_text);
    }
  }};

  auto db = open(connection_text);
  if (!db) return Fail(db.error());
  setHandle(*db, path);

  {
    auto lock = (*db)->Lock();
    if (auto st = (*db)->ExecScript(kSchema); !st) {
      // Typically a file that does not decrypt with this key. The connection
      // is useless and would keep the file open, which stops the bring-up
      // from deleting and rebuilding it on platforms that lock open files.
      lock.unlock();
      setHandle(nullptr);
      return st;
    }
  }

  if (is_new) {
    // The schema step created the file; give it its protection before the
    // connection that keeps working on it is made.
    setHandle(nullptr);
    // Resets the shared pointer inside the Result, dropping this function's own reference as well.
    // Releasing only the handle would leave the file open during the protection steps.
    db->reset();
    const std::string account(user_context::kServiceAccount);
    if (system_mode) {
      if (auto st = ops_.add_cert(path, account); !st) return st;
    }
    if (auto st = applyProxyPermissions(ops_, path); !st) return st;
    // The connection text is still intact here, as the guard wipes it only when the function
    // returns.
    db = open(connection_text);
    if (!db) return Fail(db.error());
    setHandle(*db);
  }

  {
    // Comes after the possible reopening, so that it applies to the connection that is kept.
    auto lock = (*db)->Lock();
    (*db)->UseTruncateJournal();
  }
  std::lock_guard lock(fields_mu_);
  // Published last: after a failure in any earlier step conn_ is still null, and DeleteAll, for
  // one, reports that the store is not initialised.
  conn_ = *db;
  return Ok();
}

void verifierDb::Close() {
  setHandle(nullptr);
  std::lock_guard lock(fields_mu_);
  conn_.reset();
}

Status verifierDb::Insert(const std::vector<UserCtx>& users) {
  return ExecContextSql<UserCtx>(users, kInsert, [](Statement& stmt, const UserCtx& u) {
    return stmt.Exec(u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta, u.SrpVerifier,
                     u.SrpSalt, u.UserStatus, u.UID, u.GID, u.TOTPKey, u.Privilege, u.Version);
  });
}

// Only UserID is read from the entries. An ID without a row deletes nothing, which SQL does not
// treat as an error.
Status verifierDb::Delete(const std::vector<UserCtx>& users) {
  return ExecContextSql<UserCtx>(
      users, kDelete, [](Statement& stmt, const UserCtx& u) { return stmt.Exec(u.UserID); });
}

// The order of the steps matters: a user named in both lists ends up stored with the new values.
// Inserting first would delete the fresh row again.
Status verifierDb::Apply(const std::vector<UserCtx>& remove, const std::vector<UserCtx>& insert) {
  auto describe = [](const std::vector<UserCtx>& v) {
    // Captures the caller's vector by reference, which is valid because the vectors outlive the
    // runSteps call.
    return [&v](size_t i) { return fmt::format("{}", v[i]); };
  };
  // The temporary shared pointer from conn() lives until the end of this whole statement, so the
  // raw pointer stays valid while the steps run.
  return runSteps(conn().get(), path(),
                  {BatchStep{kDelete, remove.size(),
                             [&](Statement& stmt, size_t i) { return stmt.Exec(remove[i].UserID); },
                             describe(remove)},
                   BatchStep{kInsert, insert.size(),
                             [&](Statement& stmt, size_t i) {
                               const UserCtx& u = insert[i];
                               return stmt.Exec(u.UserID, u.Username, u.DisplayName, u.HashType,
                                                u.HashMeta, u.SrpVerifier, u.SrpSalt, u.UserStatus,
                                                u.UID, u.GID, u.TOTPKey, u.Privilege, u.Version);
                             },
                             describe(insert)}});
}

Status verifierDb::DeleteAll() {
  auto c = conn();
  if (!c) return Fail(NotInitialized(path()));
  // Declared after `c`, so the lock is released before this reference to the connection is
  // dropped.
  auto lock = c->Lock();
  return c->ExecScript(kDeleteAll);
}

Rows<UserCtx> verifierDb::Get(std::string_view userID) {
  if (userID.empty()) return queryRows<UserCtx>(conn(), path(), kSelect, ReadUser);
  // The ID is bound as a parameter and never becomes part of the SQL text, so quotes in it need no
  // escaping.
  return queryRows<UserCtx>(conn(), path(), fmt::format("{} WHERE userid=?", kSelect), ReadUser,
                            userID);
}

// A failed query keeps its own error, so callers can tell it from a missing user. As userid is the
// primary key, a non-empty ID matches at most one row.
Result<UserCtx> verifierDb::GetByUserID(std::string_view userID) {
  auto got = Get(userID);
  if (!got.status) return Fail(got.status.error());
  if (got.rows.size() != 1) return Fail(ErrUserNotFound());
  return std::move(got.rows.front());
}

// Initialisation of a local static is thread-safe, so concurrent first callers get the same
// object.
verifierDb& GetVerifierDb() {
  static verifierDb* instance = new verifierDb();  // lives as long as the process
  return *instance;
}

Result<std::unique_ptr<crypto::Protector>> createProtectedDbPath(crypto::Protector& key,
                                                                 std::string_view path) {
  auto hex = key.NewHexString();
  if (!hex) return Fail(hex.error());
  // Wipes only the hexadecimal view, on every return from here on; the key itself remains the
  // caller's.
  Defer wipe_hex{[&] { (void)key.DestroyHexString(); }};

  // Sized up front so that no reallocation leaves a stray copy behind; Set
  // wipes this buffer.
  std::string text;
  // For the 7-character path "/d/v.db" and a 32-byte key this reserves 7 + 6 + 64 = 77 characters.
  text.reserve(path.size() + kKeyMarker.size() + hex->size());
  text.append(path).append(kKeyMarker).append(*hex);
  auto protector = std::make_unique<crypto::Protector>();
  Status stored = protector->Set(text);
  // Has to run before the status check returns. OPENSSL_cleanse is used because an optimiser may
  // drop a plain memset on a buffer that is about to die.
  OPENSSL_cleanse(text.data(), text.size());  // Set wipes it too, but not when it fails
  if (!stored) return Fail(stored.error());
  return protector;
}

Status applyProxyPermissions(const FileProtectionOps& ops, const std::string& path) {
  const crypto::AccessEntry entry{
      .trustee = std::string(user_context::kServiceAccount),
      .rights = crypto::kAccessRead | crypto::kAccessWrite,
      .inheritable = true,
  };
  // The span views the local entry, so it is valid only during this call.
  return ops.apply_acl(path, /*replace=*/false, /*inherit=*/true, std::span(&entry, 1));
}

}  // namespace dz::db
