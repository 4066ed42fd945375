#include "lib/handler/user_sync.h"

#include <map>
#include <optional>

#include "lib/handler/handler_log.h"
#include "lib/protocol/channels.h"
#include "lib/user/platform/platform.h"

namespace dz::handler {

namespace {

using user::platform::IsExcludedName;

// A logout that found no session counts as done.
bool loggedOut(const Status& st) { return st || Is(st.error(), user::ErrUserAlreadyLoggedOut()); }

}  // namespace

// Completes the waiting sign-ins when the answer is done: last registered
// first. Declared after the critical section, so it runs before the unlock.
class UserSync::Completions {
 public:
  explicit Completions(login_manager::ILoginManager& broker) : broker_(broker) {}
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  ~Completions() {
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
      broker_.Done(it->first, it->second);
  }
  void Add(UserCtx ctx, bool forbidden) { pending_.emplace_back(std::move(ctx), forbidden); }

 private:
  login_manager::ILoginManager& broker_;
  std::vector<std::pair<UserCtx, bool>> pending_;
};

bool exists(std::string_view name, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (user::SameUsername(n, name)) return true;
  return false;
}

bool anyCommonUser(const std::vector<db::RandomDbUserCtx>& rows,
                   const std::vector<std::string>& ids) {
  for (const db::RandomDbUserCtx& row : rows)
    for (const std::string& id : ids)
      if (row.UserID == id) return true;
  return false;
}

// The stored rows of both stores, read once inside the critical section
// (only its holders write the users' rows). A listing that fails falls back
// to one read per user, which reports that user's own failure; a row read
// that way is kept, so every row handed out stays where it is for the
// snapshot's life.
class UserSync::Snapshot {
 public:
  explicit Snapshot(UserSync& sync) : sync_(sync) {
    auto verifier = sync.d_.verifier.ListUsers();
    if (verifier.status) {
      verifier_ok_ = true;
      for (UserCtx& u : verifier.rows) verifier_.emplace(u.UserID, std::move(u));
    }
    auto random = sync.d_.random.ListUsers();
    if (random.status) {
      random_ok_ = true;
      for (db::RandomDbUserCtx& u : random.rows) random_.emplace(u.UserID, std::move(u));
    }
  }

  // The stored verifier row, or ErrUserNotFound.
  Result<const UserCtx*> Verifier(const std::string& id) const {
    return find(verifier_, verifier_ok_, id, [&] { return sync_.d_.verifier.GetByUserID(id); });
  }

  Result<const db::RandomDbUserCtx*> Random(const std::string& id) const {
    return find(random_, random_ok_, id, [&] { return sync_.d_.random.GetUser(id, ""); });
  }

 private:
  template <typename Row, typename ReadOne>
  static Result<const Row*> find(std::map<std::string, Row, std::less<>>& rows, bool listed,
                                 const std::string& id, ReadOne read_one) {
    auto it = rows.find(id);
    if (it != rows.end()) return &it->second;
    if (listed) return Fail(db::ErrUserNotFound());
    auto row = read_one();
    if (!row) return Fail(row.error());
    return &rows.emplace(id, std::move(*row)).first->second;
  }

  UserSync& sync_;
  bool verifier_ok_ = false, random_ok_ = false;
  mutable std::map<std::string, UserCtx, std::less<>> verifier_;
  mutable std::map<std::string, db::RandomDbUserCtx, std::less<>> random_;
};

struct UserSync::Removal {
  const UserCtx* row;  // the stored row, in the rows syncUsers was given
  std::string username;
};

struct UserSync::Update {
  const protocol::UserInfo* info;
  const UserCtx* old = nullptr;  // the stored row; null for a new user
  bool password_changed = false;
  // The name the local account carries after the rename step: the new name
  // once the account took it (or when there is no account to rename), the
  // old one when the rename was refused or failed. The rows store it, so a
  // later answer still finds the account.
  std::string_view account;
};

// The rows of one answer, one transaction per store.
struct UserSync::Rows {
  std::vector<UserCtx> verifier_remove, verifier_insert;
  std::vector<db::RandomDbUserCtx> random_remove, random_insert;
};

UserSync::UserSync(Deps deps) : d_(std::move(deps)) {}

Result<db::RandomDbUserCtx> UserSync::randomRow(bool pw_dirty, const protocol::UserInfo& info,
                                                std::string_view username, const Snapshot& stored) {
  db::RandomDbUserCtx row{.PwDirty = true};
  if (!pw_dirty) {
    auto found = stored.Random(info.UserID);
    if (!found && !Is(found.error(), db::ErrUserNotFound())) {
      LOG_ERROR(Log(), "Failed to GetUser {}", found.error());
      return Fail(found.error());
    }
    row = found ? **found : db::RandomDbUserCtx{};
  }
  row.UserID = info.UserID;
  row.Username = username;
  row.FullName = info.DisplayName;
  row.HashType = info.HashType;
  row.HashMeta = info.HashMeta;
  return row;
}

Status UserSync::insertToRandomDb(bool pw_dirty, const protocol::UserInfo& info) {
  auto row = randomRow(pw_dirty, info, info.Username, Snapshot(*this));
  if (!row) return Fail(row.error());
  if (Status st = d_.random.InsertUser({*row}); !st) {
    LOG_ERROR(Log(), "Failed to InsertUser {}", st.error());
    return st;
  }
  return Ok();
}

Status UserSync::insertToVerifierDb(const protocol::UserInfo& info) {
  return d_.verifier.Insert({user_context::FromUserInfo(info)});
}

void UserSync::syncUsers(const std::vector<UserCtx>& rows, const std::vector<std::string>& notFound,
                         const std::vector<std::string>& forbidden,
                         const std::vector<protocol::UserInfo>& users, std::string_view idType) {
  user::CriticalSection critical(d_.lock, Log());
  if (!critical.Enter(d_.ctx)) return;
  Completions completions(d_.broker);  // runs before the unlock

  std::vector<Removal> removals =
      decideRemovals(rows, removedIds(notFound, forbidden, users, idType), idType, completions);
  Snapshot stored(*this);
  std::vector<Update> updates = decideUpdates(users, stored, completions);

  std::unique_ptr<user::AccountSnapshot> accounts = d_.users.ReadAccounts();
  // The removed users' accounts first: a rename of this answer may give one
  // of their names to another account.
  for (const Removal& r : removals) removeAccount(r, *accounts);
  // Renames before the rows, so that the rows name each account as it is.
  for (Update& u : updates) u.account = renameAccount(u, *accounts);
  storeRows(removals, updates, stored);
  // The rest of the account work, user by user. It does not wait for the
  // rows: a store that cannot be written must not keep a user the directory
  // disabled or demoted signed in.
  for (const Update& u : updates) updateAccount(u, *accounts);
}

std::vector<std::string_view> UserSync::removedIds(const std::vector<std::string>& notFound,
                                                   const std::vector<std::string>& forbidden,
                                                   const std::vector<protocol::UserInfo>& users,
                                                   std::string_view idType) {
  std::vector<std::string_view> ids(notFound.begin(), notFound.end());
  ids.insert(ids.end(), forbidden.begin(), forbidden.end());
  for (const protocol::UserInfo& info : users) {
    if (info.License) continue;
    ids.push_back(idType == user_context::kIdTypeUsername ? info.Username : info.UserID);
  }
  return ids;
}

const UserCtx* UserSync::storedRowOf(const std::vector<UserCtx>& rows, std::string_view id,
                                     std::string_view idType) {
  const UserCtx* found = nullptr;
  for (const UserCtx& r : rows) {
    bool match = (idType == user_context::kIdTypeID && r.UserID == id) ||
                 (idType == user_context::kIdTypeUsername && d_.users.SameUsername(r.Username, id));
    if (match) found = &r;
  }
  return found;
}

std::vector<UserSync::Removal> UserSync::decideRemovals(const std::vector<UserCtx>& rows,
                                                        const std::vector<std::string_view>& ids,
                                                        std::string_view idType,
                                                        Completions& completions) {
  std::vector<Removal> removals;
  for (std::string_view id : ids) {
    const UserCtx* row = storedRowOf(rows, id, idType);
    std::string username(row                                       ? row->Username
                         : idType == user_context::kIdTypeUsername ? id
                                                                   : std::string_view());
    if (!username.empty()) completions.Add(UserCtx{.Username = username}, true);
    if (row == nullptr || IsExcludedName(username)) continue;
    LOG_INFO(Log(), "Remove account {} from db", username);
    removals.push_back(Removal{row, std::move(username)});
  }
  return removals;
}

std::vector<UserSync::Update> UserSync::decideUpdates(const std::vector<protocol::UserInfo>& users,
                                                      const Snapshot& stored,
                                                      Completions& completions) {
  std::vector<Update> updates;
  for (const protocol::UserInfo& info : users) {
    if (!info.License) continue;
    completions.Add(user_context::FromUserInfo(info), false);
    auto old = stored.Verifier(info.UserID);
    if (!old && !Is(old.error(), db::ErrUserNotFound())) {
      LOG_ERROR(Log(), "Update account (GetByUsername) failed {}, {}", info.Username, old.error());
      continue;
    }
    const UserCtx* before = old ? *old : nullptr;
    // A new user under an excluded name is no user of this machine. A known
    // one is decided by the account it already has: its rename to such a
    // name is refused below, and the rest of the answer still applies.
    if (IsExcludedName(before ? before->Username : info.Username)) continue;
    Update update{.info = &info, .old = before, .account = info.Username};
    if (before) {
      update.password_changed =
          before->SrpSalt != info.SrpSalt || before->SrpVerifier != info.SrpVerifier;
      if (update.password_changed) LOG_INFO(Log(), "{} password changed", info.Username);
    }
    updates.push_back(update);
  }
  return updates;
}

void UserSync::storeRows(const std::vector<Removal>& removals, std::vector<Update>& updates,
                         const Snapshot& stored) {
  Rows batch;
  for (const Removal& r : removals) {
    batch.verifier_remove.push_back(*r.row);
    batch.random_remove.push_back(db::RandomDbUserCtx{.UserID = r.row->UserID});
  }
  for (auto it = updates.begin(); it != updates.end();) {
    if (addRows(*it, stored, batch)) {
      ++it;
    } else {
      it = updates.erase(it);
    }
  }
  if (writeRows(batch, removals, !updates.empty(), stored)) return;
  // The directory answered, so a sign-in waiting for this answer goes on;
  // only its offline copy is missing, which the operator must be able to
  // tell from a refused offline sign-in later.
  for (const Update& u : updates) {
    LOG_ERROR(Log(),
              "{} signs in with the directory's answer, but its verifier row was not stored: "
              "no offline sign-in with this password until a later answer is stored",
              u.account);
  }
}

bool UserSync::addRows(const Update& u, const Snapshot& stored, Rows& batch) {
  const protocol::UserInfo& info = *u.info;
  auto random = randomRow(!u.old || u.password_changed, info, u.account, stored);
  if (!random) {
    LOG_ERROR(Log(), "fail to insert into random db ({})", random.error());
    return false;
  }
  // Rows that would be written unchanged are left alone.
  auto stored_random = stored.Random(info.UserID);
  if (!stored_random || !(**stored_random == *random)) {
    batch.random_insert.push_back(std::move(*random));
  }
  UserCtx row = user_context::FromUserInfo(info);
  row.Username = u.account;
  if (!u.old || !(*u.old == row)) batch.verifier_insert.push_back(std::move(row));
  return true;
}

bool UserSync::writeRows(const Rows& batch, const std::vector<Removal>& removals, bool updates,
                         const Snapshot& stored) {
  const auto failed = [&](std::string_view store, const dz::Error& err) {
    for (const Removal& r : removals)
      LOG_ERROR(Log(), "{}Db Delete failed {} {}", store, r.row->UserID, err);
    if (updates) {
      LOG_ERROR(Log(), "fail to insert into {} db ({})",
                store == "Verifier" ? "verifier" : "random", err);
    }
  };
  // The verifier store first: its rows of before are all at hand, so it can
  // be put back when the random-key store fails, whereas a random-key
  // removal also drops the user's key, which nothing here could restore.
  if (!batch.verifier_remove.empty() || !batch.verifier_insert.empty()) {
    if (Status st = d_.verifier.Apply(batch.verifier_remove, batch.verifier_insert); !st) {
      failed("Verifier", st.error());
      return false;
    }
  }
  if (batch.random_remove.empty() && batch.random_insert.empty()) return true;
  Status st = d_.random.Apply(batch.random_remove, batch.random_insert);
  if (st) return true;
  failed("Random", st.error());

  // Both stores as they were before this answer; the next one repeats it.
  std::vector<UserCtx> undo_remove, undo_insert(batch.verifier_remove);
  for (const UserCtx& written : batch.verifier_insert) {
    auto before = stored.Verifier(written.UserID);
    if (before) {
      undo_insert.push_back(**before);
    } else {
      undo_remove.push_back(written);
    }
  }
  if (Status undo = d_.verifier.Apply(undo_remove, undo_insert); !undo) {
    LOG_ERROR(Log(), "VerifierDb could not take back the rows of this answer ({})", undo.error());
  }
  return false;
}

void UserSync::removeAccount(const Removal& r, user::AccountSnapshot& accounts) {
  const std::string& user_id = r.row->UserID;
  auto present = accounts.IsExists(r.username);
  if (!present) {
    LOG_ERROR(Log(), "user.IsExists {} {}", user_id, present.error());
    return;
  }
  if (!*present) return;
  // A sign-out that fails is logged; the account is disabled all the same,
  // so the user cannot sign in again.
  if (Status out = d_.users.Logout(r.username); !out) {
    if (!Is(out.error(), user::ErrUserAlreadyLoggedOut())) {
      LOG_ERROR(Log(), "user.Logout {} {}", r.username, out.error());
    }
  } else {
    d_.activities.AddUserSignedOut(r.username);
  }
  auto enabled = accounts.GetEnabled(r.username);
  if (!enabled) {
    LOG_ERROR(Log(), "user.GetEnabled {} {}", user_id, enabled.error());
    return;
  }
  if (!*enabled) return;
  if (Status st = accounts.SetEnabled(r.username, false); !st) {
    LOG_ERROR(Log(), "user.SetEnabled {} {}", r.username, st.error());
  } else {
    d_.activities.AddUserDisabled(r.username);
  }
}

std::string_view UserSync::renameAccount(const Update& u, user::AccountSnapshot& accounts) {
  const std::string& new_name = u.info->Username;
  if (!u.old) return new_name;
  const std::string& old_name = u.old->Username;
  LOG_INFO(Log(), "Check need logout for {}", old_name);
  // A change of letter case alone is no rename: the rows take the
  // directory's spelling, the account keeps its own.
  if (d_.users.SameUsername(old_name, new_name)) return new_name;
  LOG_INFO(Log(), "User rename from {} to {}", old_name, new_name);
  // A name the machine refuses (guest, the service account, a system
  // account, one its account-name rule rejects) is refused whether or not
  // the account exists: the rows keep the old name, so nothing later acts
  // on an account of the refused name.
  if (Status valid = user::platform::CheckDirectoryUserName(d_.users, new_name); !valid) {
    LOG_ERROR(Log(), "Failed to rename user '{}' to '{}' ({})", old_name, new_name, valid.error());
    return old_name;
  }
  auto present = accounts.IsExists(old_name);
  if (!present) {
    LOG_ERROR(Log(), "Failed to rename user '{}' to '{}' ({})", old_name, new_name,
              present.error());
    return old_name;
  }
  if (!*present) return new_name;  // no account to carry the name
  if (Status st = d_.users.LogoutWithoutCheck(old_name); !loggedOut(st)) {
    LOG_ERROR(Log(), "Failed to logout user {} ({})", old_name, st.error());
    return old_name;
  }
  Status renamed =
      d_.users.ForceRename(old_name, new_name, user::kConflictPattern, user::kConflictMaxCount);
  // Even a rename that failed may have moved the holder of the new name.
  accounts.Changed();
  if (!renamed) {
    LOG_ERROR(Log(), "Failed to rename user '{}' to '{}' ({})", old_name, new_name,
              renamed.error());
    return old_name;
  }
  d_.activities.AddUserRenamed(old_name, new_name);
  return new_name;
}

void UserSync::updateAccount(const Update& u, user::AccountSnapshot& accounts) {
  const protocol::UserInfo& info = *u.info;
  std::string_view name = u.account;
  if (u.old) {
    bool active = info.UserStatus == user_context::kStatusActive;
    if (!active) LOG_INFO(Log(), "{} status not active", info.Username);
    // A sign-out that fails is logged and the rest still runs: a user the
    // directory disabled or demoted loses the account's rights even so.
    if (u.password_changed || !active) {
      Status st = d_.users.Logout(name);
      if (!loggedOut(st)) {
        LOG_ERROR(Log(), "Failed to logout user {} ({})", name, st.error());
      } else if (st) {
        d_.activities.AddUserSignedOut(u.old->Username);
      }
    }
  }

  auto present = accounts.IsExists(name);
  if (!present || !*present) return;
  auto privilege_before = accounts.GetPrivilege(name);
  if (!privilege_before) {
    LOG_ERROR(Log(), "Failed to GetPrivilege for '{}' ({})", name, privilege_before.error());
    return;
  }
  if (user_context::IsPrivilegeLowering(*privilege_before, info.Privilege)) {
    LOG_INFO(Log(), "{} privilege lower {} => {}", name, *privilege_before, info.Privilege);
    if (Status st = d_.users.Logout(name); !loggedOut(st)) {
      LOG_ERROR(Log(), "Failed to logout user {} ({})", u.old ? u.old->Username : name, st.error());
    }
  }
  auto enabled_before = accounts.GetEnabled(name);
  if (!enabled_before) return;
  UserCtx ctx = user_context::FromUserInfo(info);
  ctx.Username = name;
  if (Status st = accounts.Modify(ctx); !st) {
    LOG_ERROR(Log(), "Update account (Modify) failed {}, {}", ctx.Username, st.error());
    return;
  }
  if (ctx.IsEnabled() != *enabled_before) {
    if (*enabled_before) {
      d_.activities.AddUserDisabled(ctx.Username);
    } else {
      d_.activities.AddUserEnabled(ctx.Username);
    }
  }
  if (ctx.Privilege != *privilege_before) {
    d_.activities.AddUserPrivilegeChanged(ctx.Username, *privilege_before, ctx.Privilege);
  }
}

// Both stores drop the rows of users whose local account has gone, each in
// one transaction: after a large directory answer these are thousands of
// rows, and a commit per row would cost a disk flush each.
Status UserSync::forgetUsersWithoutAccount(const std::vector<UserCtx>& rows,
                                           const std::vector<std::string>& local) {
  std::vector<UserCtx> gone;
  std::vector<db::RandomDbUserCtx> gone_ids;
  for (const UserCtx& row : rows) {
    if (exists(row.Username, local)) continue;
    LOG_DEBUG(Log(), "Remove account {} from db", row.Username);
    gone.push_back(row);
    gone_ids.push_back({.UserID = row.UserID});
  }
  if (gone.empty()) return Ok();
  // A failed transaction removes none of the rows: the error names the first
  // few and counts the rest.
  auto ids = [&] {
    constexpr size_t kNamed = 5;
    std::string out;
    for (size_t i = 0; i < gone.size() && i < kNamed; ++i) out += (i ? "," : "") + gone[i].UserID;
    if (gone.size() > kNamed) out += fmt::format(" (+{} more)", gone.size() - kNamed);
    return out;
  };
  if (Status st = d_.verifier.Delete(gone); !st) {
    LOG_ERROR(Log(), "VerifierDb Delete failed {} {}", ids(), st.error());
    return st;
  }
  if (Status st = d_.random.Apply(gone_ids, {}); !st) {
    LOG_ERROR(Log(), "RandomDb Delete failed {} {}", ids(), st.error());
    return st;
  }
  return Ok();
}

Status UserSync::SyncUser(bool locally) {
  LOG_INFO(Log(), "Sync locally = {}", locally);
  user::CriticalSection critical(d_.lock, Log());
  if (!critical.Enter(d_.ctx)) return Ok();

  auto listed = d_.users.List();
  if (!listed) {
    LOG_ERROR(Log(), "Failed to List local usernames, {}", listed.error());
    return Fail(listed.error());
  }
  std::vector<std::string> local;
  for (std::string& name : *listed)
    if (!IsExcludedName(name)) local.push_back(std::move(name));

  if (locally && !local.empty()) {
    for (const std::string& name : local) {
      if (exists(name, knownLocalNames)) continue;
      LOG_INFO(Log(), "user '{}' is a new user, sync remotely", name);
      locally = false;
      break;
    }
  }
  knownLocalNames = local;

  auto rows = d_.verifier.ListUsers();
  if (!rows.status) {
    LOG_ERROR(Log(), "Failed to List db users, {}", rows.status.error());
    return rows.status;
  }
  if (Status st = forgetUsersWithoutAccount(rows.rows, local); !st) return st;
  rows = d_.verifier.ListUsers();
  if (!rows.status) {
    LOG_ERROR(Log(), "Failed to List db users, {}", rows.status.error());
    return rows.status;
  }

  if (!locally) {
    if (!rows.rows.empty()) {
      protocol::GetUsers by_id{.IdType = std::string(protocol::kIdTypeID)};
      for (const UserCtx& row : rows.rows) by_id.Users.push_back({row.UserID, row.Version});
      if (Status st = d_.send(protocol::kChannelUser, protocol::ToJson(by_id)); !st) {
        LOG_ERROR(Log(), "Failed to buffer response '{}'", st.error());
        return st;
      }
    }
    std::vector<std::string> stored_names;
    for (const UserCtx& row : rows.rows) stored_names.push_back(row.Username);
    protocol::GetUsers by_name{.IdType = std::string(protocol::kIdTypeUsername)};
    for (const std::string& name : local)
      if (!exists(name, stored_names)) by_name.Users.push_back({name, 0});
    if (!by_name.Users.empty()) {
      if (Status st = d_.send(protocol::kChannelUser, protocol::ToJson(by_name)); !st) {
        LOG_ERROR(Log(), "Failed to buffer response '{}'", st.error());
        return st;
      }
    }
    return Ok();
  }

  Status last;
  for (const UserCtx& row : rows.rows) {
    last = d_.users.Modify(row);
    if (!last) LOG_ERROR(Log(), "Modify user {} failed {}", row.Username, last.error());
  }
  return last;
}

}  // namespace dz::handler
