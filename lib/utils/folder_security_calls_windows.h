// The calls of a folder's access list that a test may replace: Wine accepts
// a list set with SetNamedSecurityInfoW and keeps nothing (it reads back a
// list of its own making), so the test build stores them in memory.
//
// The product uses the real table; only test binaries install another one
// (tests/support/fakes).
//
// Thread safety: set the table before the calls that use it run.

#ifndef DZ_UTILS_FOLDER_SECURITY_CALLS_WINDOWS_H_
#define DZ_UTILS_FOLDER_SECURITY_CALLS_WINDOWS_H_

#include <windows.h>

#include <accctrl.h>

namespace dz::utils {

struct FolderSecurityCalls {
  DWORD(WINAPI* get_named_security_info)
  (LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
   PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
  DWORD(WINAPI* set_named_security_info)
  (LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group, PACL dacl,
   PACL sacl);
};

const FolderSecurityCalls& RealFolderSecurityCalls();
// The table in use: the real one unless a test set another.
const FolderSecurityCalls& FolderSecurityCallsInUse();
// nullptr restores the real table.
void SetFolderSecurityCallsForTesting(const FolderSecurityCalls* calls);

}  // namespace dz::utils

#endif  // DZ_UTILS_FOLDER_SECURITY_CALLS_WINDOWS_H_
