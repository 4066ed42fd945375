// UserPlatform: the machine's local accounts behind UserInterface.
//
// Linux: accounts are read from etc/passwd, etc/shadow, etc/group and
// etc/login.defs under the system root (utils::SystemRoot(), "/" unless
// $DZ_SYSTEM_ROOT says otherwise) and changed only through the shadow tools
// (usermod, useradd, userdel) with --prefix <root>, their arguments passed as
// an argument vector. Only normal accounts, UID_MIN..UID_MAX of login.defs,
// exist for the platform: root and every other system account are invisible
// to every operation, so nothing the directory says can change or sign them
// out. An account is disabled while its shadow expiry date has passed
// (usermod -e 1); enabling clears the date. The administrators' group is the
// first of "sudo", "wheel" and "admin" that exists, the users' group "users".
// A name is looked up ignoring letter case; a name that matches two accounts
// that way (alice and Alice) is refused with an error line and nothing
// changes. A new account name (Create, Rename) must pass CheckAccountName; a
// full name is written without ':', ',', '=' (each becomes a space) and
// control characters.
//
// Sessions come from systemd-logind; without logind there are none. Logout
// ends every session of the account.
//
// Windows: the local accounts, groups and terminal sessions through the
// calls of account_calls_windows.h (netapi32, wtsapi32, advapi32), every one
// through that table. Only normal user accounts exist for the platform: the
// built-in Administrator (RID 500), Guest (501), DefaultAccount (503),
// WDAGUtilityAccount (504) and every account without UF_NORMAL_ACCOUNT are
// invisible to List and IsExists and refused by every change and sign-out;
// the built-in administrator is reached only through
// GetBuiltinAdministrator and SetBuiltinAdministratorEnabled (device
// removal). The Administrators and Users groups are found by their
// well-known SIDs, so a localised machine is served. A name must pass
// CheckAccountName (Windows' own rule) before it reaches any call. Logout
// ends every session whose user has the name; a user with no session is
// signed out already and Logout succeeds. Options are not used: the call
// table is the platform's one test seam.
//
// Thread safety: the platform keeps no state besides its options; every
// operation may be called from any thread. Callers that change accounts
// serialise themselves through user::SyncCritical().

#ifndef DZ_USER_PLATFORM_PLATFORM_H_
#define DZ_USER_PLATFORM_PLATFORM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/user/user.h"

namespace dz::user::platform {

// One signed-in session of a local account.
struct Session {
  std::string id;
  int64_t uid = 0;  // the account's user id (Linux; Windows names a session's user instead)
};

// Where the platform finds sessions and ends them.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual Result<std::vector<Session>> List() = 0;
  // Ends the session without waiting for it to close.
  virtual Status Terminate(const std::string& id) = 0;
};

// The machine's own session manager (systemd-logind on Linux, the terminal
// sessions on Windows, whose platform reads them itself by user name).
std::unique_ptr<SessionSource> NewSystemSessions();

struct Options {
  // Root of the account files; the shadow tools get it as --prefix (Linux).
  std::string system_root = "/";
  // Session manager; null means there are no sessions (Linux).
  std::shared_ptr<SessionSource> sessions{};
};

std::unique_ptr<UserInterface> NewUserPlatform(Options options);

// The account that removal tracks by name: "root" on Linux (which the
// platform never changes, so nothing is recorded); none (empty) on Windows,
// where the built-in administrator is found by its RID through
// UserInterface::GetBuiltinAdministrator whatever its name.
std::string_view BuiltinAdministrator();

// "name refused": a name the agent neither signs in nor gives an account
// to. The error that wraps it says why.
const Error& ErrNameRefused();

// "guest" and the agent's own service account, in any letter case (Unicode
// simple case folding, so "gue\u017Ft" too): the agent never acts on them,
// whatever the directory says.
bool IsExcludedName(std::string_view name);

// The one rule for a name that comes from outside (a sign-in, a directory
// rename): Ok only for a plain local account name of this machine that a
// directory user may hold. ErrNameRefused, wrapped with the reason, for
//   - an excluded name (IsExcludedName);
//   - a name with a domain, machine or UPN part (a backslash or '@');
//   - a name `users`.CheckAccountName refuses (each system's own rule; on
//     both, no space or dot first or last);
//   - a system account of this machine (`users`.IsSystemAccount).
// Any other error when the accounts cannot be read: callers refuse then too.
Status CheckDirectoryUserName(UserInterface& users, std::string_view name);

// The process-wide platform on utils::SystemRoot(), created on first use. The
// machine's sessions are used only when that root is "/": the sessions of
// this machine do not belong to the accounts of a fixture tree.
UserInterface& GetUserInterface();

}  // namespace dz::user::platform

#endif  // DZ_USER_PLATFORM_PLATFORM_H_
