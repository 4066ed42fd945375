// verifierDb: the verifier database "data/verifier.db" in the data folder, the
// directory users mirrored onto this PC with the SRP verifier and salt that
// offline sign-in authenticates against.
//
// Protection, chosen by the configuration key "file_protection":
//   "agent" (also when the key cannot be read, and for any value other than
//       "system", which is logged once): SQLCipher encrypts the file;
//       its passphrase is the lower-case hexadecimal text of the r-key, given
//       to the connection first thing, exactly as PRAGMA key = "<hex>"; would.
//   "system": opened without a key; the "data" folder's file-system
//       encryption protects it and a new file gets the service account's
//       certificate.
// A path containing ":memory:" is an unkeyed in-memory database whatever the
// mode. A new file also grants the service account read and write access.
//
// The keyed connection text ("<path>?_key=<hex>") exists only in protected
// memory and only while initialisation runs, so the store never opens a
// second connection: all work after initialisation runs on `conn`. Opening a
// keyed file costs one PBKDF2 of 256,000 iterations: open once per process.
//
// Thread safety: every operation may be called from any thread; they are
// serialised on the one connection. Initialise before other threads use it.

#ifndef DZ_DB_VERIFIER_DB_H_
#define DZ_DB_VERIFIER_DB_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/file_protection.h"
#include "lib/crypto/protector.h"
#include "lib/db/base_db.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/config.h"

namespace dz::db {

using user_context::UserCtx;

// The data folder's "data/verifier.db".
Result<std::string> GetVerifierDbPath();

// The platform's file-protection steps for a new database file; tests pass
// their own to watch them.
struct FileProtectionOps {
  std::function<Status(const std::string& path, const std::string& account)> add_cert =
      crypto::AddCert;
  std::function<Status(const std::string& path, bool replace, bool inherit,
                       std::span<const crypto::AccessEntry> entries)>
      apply_acl = crypto::ApplyACL;
};

class verifierDb : public baseDb {
 public:
  explicit verifierDb(utils::ConfigStore& config = utils::Config(), FileProtectionOps ops = {});

  // InitWithPath on GetVerifierDbPath(); "failed to init verifierDb (...)"
  // when the data folder cannot be resolved. In mode "agent" `key` must hold
  // the r-key; the caller keeps it.
  Status Init(crypto::Protector& key);
  // Opens or creates the database. Not guarded against a second call: that
  // opens the file again and replaces the connection (the bring-up does this
  // after deleting a damaged file). A failure leaves no usable connection.
  Status InitWithPath(crypto::Protector& key, const std::string& path);
  // Ends the connection, so that the file can be deleted (Windows refuses to
  // delete a file that is open). Operations then fail as before Init; one
  // already running finishes on the connection it holds.
  void Close();

  // One batch of INSERT OR REPLACE: a row with the same UserID, or with the
  // same Username ignoring case, is replaced.
  Status Insert(const std::vector<UserCtx>& users);
  // One batch deleting the rows of the entries' UserIDs.
  Status Delete(const std::vector<UserCtx>& users);
  // Deletes the rows of `remove`'s UserIDs, then inserts `insert` as Insert
  // does, all in one transaction: one answer of the directory costs one
  // synced write however many users it names.
  Status Apply(const std::vector<UserCtx>& remove, const std::vector<UserCtx>& insert);
  // Deletes every row, outside any batch.
  Status DeleteAll();
  // The rows of `userID`, or every row when it is empty, in the engine's order.
  Rows<UserCtx> Get(std::string_view userID);
  // Exactly one row; none or several: ErrUserNotFound.
  Result<UserCtx> GetByUserID(std::string_view userID);
  Rows<UserCtx> ListUsers() { return Get({}); }

  // ExecSql on the store's connection.
  template <typename Entry>
  Status ExecContextSql(const std::vector<Entry>& entries, std::string_view sql,
                        const fillStmtFn<Entry>& fill) {
    return execBatch(conn(), path(), entries, sql, fill);
  }

 private:
  std::shared_ptr<Connection> conn() const;
  Result<std::shared_ptr<Connection>> open(std::string_view connection_text);

  utils::ConfigStore& config_;
  FileProtectionOps ops_;
  std::shared_ptr<Connection> conn_;  // guarded by fields_mu_
};

// The process-wide store, created (uninitialised) on first use.
verifierDb& GetVerifierDb();

// The keyed connection text "<path>?_key=<lower-case hex of key>", built in a
// new Protector; the key's hexadecimal view is wiped again before returning.
Result<std::unique_ptr<crypto::Protector>> createProtectedDbPath(crypto::Protector& key,
                                                                 std::string_view path);

// Grants the service account read and write access to a new database file,
// merged into its access list, inheritance kept on.
Status applyProxyPermissions(const FileProtectionOps& ops, const std::string& path);

}  // namespace dz::db

#endif  // DZ_DB_VERIFIER_DB_H_
