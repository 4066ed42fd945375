// The user synchronisation engine: applies the directory's answers about
// users to this machine's stores and local accounts, and asks the directory
// about the users of this machine.
//
// syncUsers applies one answer inside SyncCritical. It decides every user
// first; signs out and disables the removed users' accounts; renames the
// accounts of renamed users; writes the rows of the whole answer in one
// transaction per store, each user under the name the account now carries
// (the old one when the rename was refused, so a later answer still finds
// the account); then does the rest of the account work user by user, and
// finally, still inside the critical section, completes the sign-ins waiting
// for any of these users. When one store write fails, the other is put back
// as it was, so both keep the state of before the answer, and the account
// work still runs. The engine never creates or deletes a local account. It
// asks about the local accounts through one user::AccountSnapshot per answer,
// so a large answer reads the account files once, and again only after it
// changed an account.
//
// SyncUser reconciles the stored users with the local accounts and then asks
// the directory about all of them (remote) or re-applies the stored records
// to the accounts (local).
//
// Thread safety: every operation may be called from any thread; the ones that
// change anything hold SyncCritical for their whole run.

#ifndef DZ_HANDLER_USER_SYNC_H_
#define DZ_HANDLER_USER_SYNC_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/device_handlers.h"
#include "lib/login_manager/login_manager.h"
#include "lib/protocol/messages.h"
#include "lib/user/user.h"
#include "lib/utils/lock.h"

namespace dz::handler {

using user_context::UserCtx;

// The account-change activities the engine records. Recording never fails
// towards the engine.
class UserActivities {
 public:
  virtual ~UserActivities() = default;
  virtual void AddUserSignedOut(std::string_view name) = 0;
  virtual void AddUserDisabled(std::string_view name) = 0;
  virtual void AddUserEnabled(std::string_view name) = 0;
  virtual void AddUserRenamed(std::string_view old_name, std::string_view new_name) = 0;
  virtual void AddUserPrivilegeChanged(std::string_view name, std::string_view old_privilege,
                                       std::string_view new_privilege) = 0;
};

// Queues one message to the directory (the conversation's BufferResponse).
using SendFn = std::function<Status(std::string_view channel, const OrderedJson& payload)>;

// True when some element of `names` is `name` ignoring letter case.
bool exists(std::string_view name, const std::vector<std::string>& names);
// True when some row's UserID is exactly one of `ids`.
bool anyCommonUser(const std::vector<db::RandomDbUserCtx>& rows,
                   const std::vector<std::string>& ids);

class UserSync : public ISyncService {
 public:
  struct Deps {
    user::UserInterface& users;
    db::verifierDb& verifier;
    db::randomDb& random;
    login_manager::ILoginManager& broker;
    UserActivities& activities;
    utils::ISystemLock& lock;  // SyncCritical
    Context ctx;               // ends the lock wait
    SendFn send;
  };

  explicit UserSync(Deps deps);

  // Applies one answer; `rows` are the verifier rows read just before.
  void syncUsers(const std::vector<UserCtx>& rows, const std::vector<std::string>& notFound,
                 const std::vector<std::string>& forbidden,
                 const std::vector<protocol::UserInfo>& users, std::string_view idType);

  Status SyncUser(bool locally) override;

  Status insertToRandomDb(bool pw_dirty, const protocol::UserInfo& info);
  Status insertToVerifierDb(const protocol::UserInfo& info);

  user::UserInterface& users() { return d_.users; }
  db::verifierDb& verifier() { return d_.verifier; }
  db::randomDb& random() { return d_.random; }
  const SendFn& send() const { return d_.send; }

 private:
  class Completions;
  class Snapshot;
  struct Removal;
  struct Update;
  struct Rows;

  // Deletes, from both stores, the rows whose username is not in `local`.
  Status forgetUsersWithoutAccount(const std::vector<UserCtx>& rows,
                                   const std::vector<std::string>& local);

  // The steps of syncUsers, in its order.
  // The ids (or names, by `idType`) of the users this machine loses: not
  // found, forbidden, or without a licence.
  static std::vector<std::string_view> removedIds(const std::vector<std::string>& notFound,
                                                  const std::vector<std::string>& forbidden,
                                                  const std::vector<protocol::UserInfo>& users,
                                                  std::string_view idType);
  // The stored row of each removed user that has one (its sign-in is
  // completed as forbidden either way).
  std::vector<Removal> decideRemovals(const std::vector<UserCtx>& rows,
                                      const std::vector<std::string_view>& ids,
                                      std::string_view idType, Completions& completions);
  // The licensed users, each against its stored row.
  std::vector<Update> decideUpdates(const std::vector<protocol::UserInfo>& users,
                                    const Snapshot& stored, Completions& completions);
  // Signs out and disables a removed user's account.
  void removeAccount(const Removal& r, user::AccountSnapshot& accounts);
  // Renames the user's account when the directory renamed the user; the
  // name the account carries afterwards.
  std::string_view renameAccount(const Update& u, user::AccountSnapshot& accounts);
  // Writes the rows of the whole answer; drops the updates whose row cannot
  // be made.
  void storeRows(const std::vector<Removal>& removals, std::vector<Update>& updates,
                 const Snapshot& stored);
  // Sign-outs, privilege and enabled state, full name.
  void updateAccount(const Update& u, user::AccountSnapshot& accounts);

  const UserCtx* storedRowOf(const std::vector<UserCtx>& rows, std::string_view id,
                             std::string_view idType);
  Result<db::RandomDbUserCtx> randomRow(bool pw_dirty, const protocol::UserInfo& info,
                                        std::string_view username, const Snapshot& stored);
  // Adds the user's rows unless they are stored as they are; false when its
  // random-key row cannot be made.
  bool addRows(const Update& u, const Snapshot& stored, Rows& batch);
  // Writes the answer's rows; a failure leaves both stores as they were and
  // answers false.
  bool writeRows(const Rows& batch, const std::vector<Removal>& removals, bool updates,
                 const Snapshot& stored);

  Deps d_;
  std::vector<std::string> knownLocalNames;  // guarded by SyncCritical
};

}  // namespace dz::handler

#endif  // DZ_HANDLER_USER_SYNC_H_
