// An in-memory account database behind the account platform's call table
// (lib/user/platform/account_calls_windows.h), for the Windows tests under
// Wine: Wine 8 aborts in NetUserSetInfo, answers NetUserEnum at level 1
// with 124, fakes success in NetUserAdd, NetLocalGroupAddMembers and
// NetUserGetLocalGroups, lists no terminal session and does not implement
// WTSLogoffSession (tests/user/platform/wine_gaps_windows_test.cpp pins
// each of these). The fake answers those calls as Windows documents them:
// users with flags, full names, RIDs, local group membership and sessions,
// with the documented statuses (2221 user not found, 2224 user exists,
// 2220 group not found, 1377/1378 membership, 1387 no such member, 124
// invalid level). The calls Wine does implement (CreateWellKnownSid,
// LookupAccountSidW, GetComputerNameExW) go to the machine's own unless the
// database names the group or computer names itself.
// tests/user/platform/account_calls_contract_windows_test.cpp holds it to
// the same contract as the real calls.
//
// Linked into test binaries only (library dz_fake_user); the product check
// finds its marker "dz-test-fake" in no product executable.
//
// In the test agent (dedeza-zivodez-wine-test.exe), InstallAccountFakes()
// loads the database from <exe-dir>\wine-fakes\user.json when that file
// exists, else starts empty; with a database from that file, every change
// rewrites <exe-dir>\wine-fakes\user.state (Dump() and the journal), which
// is how a test watches the accounts of a test agent running as a service:
//
//   {"computer_name": "DZTESTPC", "admins_group": "Administrators",
//    "users_group": "Users",
//    "users": [{"name": "Administrator", "rid": 500, "disabled": true,
//               "full_name": "", "groups": ["Administrators"]}, ...],
//    "sessions": [{"id": 2, "user": "alice"}]}
//
// Thread safety: every call locks the database; tests change it between
// operations only.

#ifndef DZ_TESTS_SUPPORT_FAKES_USER_FAKE_WINDOWS_H_
#define DZ_TESTS_SUPPORT_FAKES_USER_FAKE_WINDOWS_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/user/platform/account_calls_windows.h"

namespace dz::testing {

// The marker every fake carries; the product check looks for it.
inline constexpr char kAccountFakeMarker[] = "dz-test-fake";

struct FakeUser {
  std::string name;  // UTF-8
  std::string full_name;
  bool disabled = false;
  DWORD rid = 0;                                // 0: the next free one from 1000
  std::vector<std::string> groups;              // local groups it is a direct member of
  DWORD flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;  // UF_ACCOUNTDISABLE follows `disabled`
};

FakeUser MakeFakeUser(std::string name, std::string full_name = {}, bool disabled = false,
                      DWORD rid = 0, std::vector<std::string> groups = {});

struct FakeSession {
  DWORD id = 0;
  std::string user;  // empty: nobody signed in
};

class FakeAccountDb {
 public:
  FakeAccountDb();

  // The machine's built-in accounts: Administrator (500, enabled, in
  // Administrators), Guest (501, disabled), DefaultAccount (503, disabled),
  // WDAGUtilityAccount (504, disabled).
  void AddBuiltinAccounts(std::string administrator_name = "Administrator");
  void AddUser(FakeUser user);

  // Everything the database holds, one line per user, group member and
  // session (to show that nothing changed).
  std::string Dump();
  // A user by name ignoring case; null when none. Hold Lock() while using it.
  FakeUser* Find(std::string_view name);
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  // The names the well-known Administrators and Users SIDs resolve to; empty
  // means the machine's own answer. fail_group_lookup makes LookupAccountSidW
  // fail with ERROR_NONE_MAPPED.
  std::string admins_group = "Administrators";
  std::string users_group = "Users";
  bool fail_group_lookup = false;
  // The computer name; empty means the machine's own.
  std::string computer_name = "DZTESTPC";

  // The local groups are the two above; their members are the users whose
  // FakeUser::groups name them.
  std::vector<FakeUser> users;
  std::vector<FakeSession> sessions;
  std::vector<DWORD> logged_off;  // sessions WTSLogoffSession ended, in order
  bool refuse_logoff = false;     // WTSLogoffSession fails with access denied
  // Every changing call, as "NetUserSetInfo 1008 bob" and the like.
  std::vector<std::string> journal;
  // When set, every changing call rewrites this file with Dump()'s lines
  // followed by the journal's, one "journal <entry>" line each.
  std::filesystem::path state_file;

 private:
  friend struct FakeCalls;
  // Rewrites the state file, if there is one. Hold Lock().
  void WriteStateLocked();
  std::string DumpLocked() const;
  std::mutex mu_;
  DWORD next_rid_ = 1000;
};

// The call table answering from `db`.
user::platform::AccountCalls FakeAccountCalls();

// Puts `db` behind the account platform's call table for the life of the
// object; the destructor restores the machine's calls. One at a time.
class ScopedAccountFake {
 public:
  explicit ScopedAccountFake(FakeAccountDb& db);
  ~ScopedAccountFake();
  ScopedAccountFake(const ScopedAccountFake&) = delete;
  ScopedAccountFake& operator=(const ScopedAccountFake&) = delete;

 private:
  user::platform::AccountCalls calls_;
};

// Reads a database from the JSON form above.
Result<std::unique_ptr<FakeAccountDb>> LoadFakeAccountDb(const std::filesystem::path& file);

// The test agent's install step: the database of <exe-dir>\wine-fakes\user.json
// (or an empty one) behind the account calls for the rest of the process.
void InstallAccountFakes();

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_FAKES_USER_FAKE_WINDOWS_H_
