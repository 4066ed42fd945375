// The terminal sessions of this machine (WTS), through the account call
// table. Included by the *_windows.cpp files of the platform only.
//
// Thread safety: stateless; may be called from any thread.

#ifndef DZ_USER_PLATFORM_SESSIONS_WINDOWS_H_
#define DZ_USER_PLATFORM_SESSIONS_WINDOWS_H_

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/user/platform/account_calls_windows.h"

namespace dz::user::platform {

struct WtsSession {
  DWORD id = 0;
  std::string user;  // UTF-8; empty for a session nobody is signed in to
};

// Every session of the local server with the name of its user. A failing
// enumeration or user-name query fails the whole list.
Result<std::vector<WtsSession>> ListWtsSessions(const AccountCalls& calls);

// Logs the session off without waiting for it to end.
Status LogoffWtsSession(const AccountCalls& calls, DWORD id);

}  // namespace dz::user::platform

#endif  // DZ_USER_PLATFORM_SESSIONS_WINDOWS_H_
