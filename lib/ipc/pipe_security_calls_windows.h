// The one call of the sign-in client's check of the pipe object that a test
// may replace: the owner of the pipe the client opened. Wine gives every
// object its process creates the owner S-1-5-21-0-0-0-513 (its token's
// default owner is that group, where Windows has Administrators or SYSTEM),
// so a client under Wine would refuse every pipe; the Wine test builds answer
// as Windows would (tests/support/fakes/ipc_fake_windows.h).
//
// The product uses the real table; only test binaries install another one.
//
// Thread safety: set the table before the calls that use it run.

#ifndef DZ_IPC_PIPE_SECURITY_CALLS_WINDOWS_H_
#define DZ_IPC_PIPE_SECURITY_CALLS_WINDOWS_H_

#include <windows.h>

#include <accctrl.h>

namespace dz::ipc {

struct PipeSecurityCalls {
  // GetSecurityInfo's form: on success *descriptor is freed with LocalFree.
  DWORD(WINAPI* get_security_info)
  (HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
   PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
};

const PipeSecurityCalls& RealPipeSecurityCalls();
// The table in use: the real one unless a test set another.
const PipeSecurityCalls& PipeSecurityCallsInUse();
// nullptr restores the real table.
void SetPipeSecurityCallsForTesting(const PipeSecurityCalls* calls);

}  // namespace dz::ipc

#endif  // DZ_IPC_PIPE_SECURITY_CALLS_WINDOWS_H_
