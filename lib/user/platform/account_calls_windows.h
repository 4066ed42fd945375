// The Windows calls behind the local account platform, as one table of
// function pointers: the account and group calls of netapi32, the session
// calls of wtsapi32, the SID look-ups of advapi32 and the computer name.
//
// The real table binds netapi32, wtsapi32 and advapi32 from the system
// folder by name at first use; a function a library lacks is bound to a
// stand-in that fails (ERROR_PROC_NOT_FOUND, or FALSE with that last error),
// so a missing call is a failing call, never a crash. Every call the
// platform makes goes through AccountCallsInUse(): it is the one place where
// a test puts an in-memory account database in place of the machine's.
//
// Thread safety: AccountCallsInUse() may be called from any thread; the
// table it returns is immutable. SetAccountCallsForTesting is for a test's
// set-up, before the platform is used.

#ifndef DZ_USER_PLATFORM_ACCOUNT_CALLS_WINDOWS_H_
#define DZ_USER_PLATFORM_ACCOUNT_CALLS_WINDOWS_H_

// clang-format off
#include <windows.h>
#include <lm.h>
#include <wtsapi32.h>
// clang-format on

namespace dz::user::platform {

struct AccountCalls {
  decltype(&::NetUserEnum) NetUserEnum;
  decltype(&::NetUserAdd) NetUserAdd;
  decltype(&::NetUserDel) NetUserDel;
  decltype(&::NetUserGetInfo) NetUserGetInfo;
  decltype(&::NetUserSetInfo) NetUserSetInfo;
  decltype(&::NetUserGetLocalGroups) NetUserGetLocalGroups;
  decltype(&::NetLocalGroupAddMembers) NetLocalGroupAddMembers;
  decltype(&::NetLocalGroupDelMembers) NetLocalGroupDelMembers;
  decltype(&::NetApiBufferFree) NetApiBufferFree;
  decltype(&::WTSEnumerateSessionsW) WTSEnumerateSessionsW;
  decltype(&::WTSQuerySessionInformationW) WTSQuerySessionInformationW;
  decltype(&::WTSLogoffSession) WTSLogoffSession;
  decltype(&::WTSFreeMemory) WTSFreeMemory;
  decltype(&::CreateWellKnownSid) CreateWellKnownSid;
  decltype(&::LookupAccountSidW) LookupAccountSidW;
  decltype(&::GetComputerNameExW) GetComputerNameExW;
};

// The table in use: the machine's own unless a test set another.
const AccountCalls& AccountCallsInUse();

// Puts `calls` in place of the machine's table (it must outlive its use);
// nullptr restores the machine's. The product never calls this.
void SetAccountCallsForTesting(const AccountCalls* calls);

// The machine's own table, bound at first use (a fake may pass calls that
// Wine implements on to it).
const AccountCalls& SystemAccountCalls();

}  // namespace dz::user::platform

#endif  // DZ_USER_PLATFORM_ACCOUNT_CALLS_WINDOWS_H_
