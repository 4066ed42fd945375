// randomDb: the random-key database "random.db" in the data folder.
//
// Table "user" lists the directory users known on this PC with their password
// hash parameters and last sign-in; table "random" holds random keys, each
// value encrypted by whoever wrote it. Its master row (type 1) is the r-key
// encrypted with the device master key. Another component of the installation
// shares the file and writes "random" and last_login; this program only reads
// keys and deletes them together with their user.
//
// The file is opened without a SQLCipher key. User ids and names are always
// bound as parameters.
//
// Thread safety: every operation may be called from any thread; they are
// serialised on the store's connection.

#ifndef DZ_DB_RANDOM_DB_H_
#define DZ_DB_RANDOM_DB_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/db/base_db.h"

namespace dz::db {

// One row of "user".
struct RandomDbUserCtx {
  std::string UserID{};
  std::string Username{};
  std::string FullName{};
  bool PwDirty = false;  // set for new users and changed passwords; never cleared here
  std::string HashType{};
  std::string HashMeta{};
  int64_t LastLogin = 0;

  bool operator==(const RandomDbUserCtx&) const = default;
};

// The type column of "random".
enum class EncType : int64_t {
  kMaster = 1,  // the r-key, encrypted with the device master key
  kUser = 2,    // a per-user key, joined to "user" by userid
};

class randomDb : public baseDb {
 public:
  // Opens "random.db" in the data folder. "failed to init randomeDb (...)"
  // when the data folder cannot be resolved.
  Status Init();
  // Opens `path` (once: a store that already has a handle succeeds at once,
  // even if its schema step failed) and runs the schema script, then makes
  // the file owner-only (0600; a failure there is only logged).
  Status InitWithPath(const std::string& path);

  // One batch of REPLACE: a stored user keeps its last_login; a row of
  // another user with the same name, ignoring case, is removed.
  Status InsertUser(const std::vector<RandomDbUserCtx>& users);
  // Deletes the user's "user" and "random" rows in one transaction; only
  // UserID is read.
  Status DeleteUser(const RandomDbUserCtx& user);
  // Deletes the "user" and "random" rows of `remove` (only UserID is read),
  // then inserts `insert` as InsertUser does, all in one transaction.
  Status Apply(const std::vector<RandomDbUserCtx>& remove,
               const std::vector<RandomDbUserCtx>& insert);
  // By userID when it is not empty, else by username (case-insensitive).
  // ErrUserNotFound when no row matches.
  Result<RandomDbUserCtx> GetUser(std::string_view userID, std::string_view username);
  // Every row, in the engine's order.
  Rows<RandomDbUserCtx> ListUsers();

  // The encrypted value of the master row.
  Result<std::vector<uint8_t>> RandomKeyByMaster();
  // The encrypted value of the key of the user whose username or fullname is
  // `name` (case-insensitive).
  Result<std::vector<uint8_t>> RandomKeyByUser(std::string_view name);

 private:
  Result<std::vector<uint8_t>> randomKey(EncType type, std::string_view name);
};

// The process-wide store, created (uninitialised) on first use.
randomDb& GetRandomDb();

}  // namespace dz::db

// {UserID Username FullName PwDirty ****** ****** LastLogin}: the hash
// parameters are masked as everywhere in the logs.
template <>
struct fmt::formatter<dz::db::RandomDbUserCtx> : fmt::formatter<std::string_view> {
  auto format(const dz::db::RandomDbUserCtx& u, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {} ****** ****** {}}}", u.UserID, u.Username,
                          u.FullName, u.PwDirty, u.LastLogin);
  }
};

#endif  // DZ_DB_RANDOM_DB_H_
