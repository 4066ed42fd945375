// The calls of the Windows system facts that a test may replace: the WMI
// queries, since Wine has no volume-encryption namespace and an encrypted
// system volume cannot be shown without one. Every other fact comes from a
// direct system call that Wine answers truly.
//
// The product uses the real table; only test binaries install another one
// (tests/support/fakes).
//
// Thread safety: set the table before the calls that use it run.

#ifndef DZ_SYSTEM_SYSTEM_CALLS_WINDOWS_H_
#define DZ_SYSTEM_SYSTEM_CALLS_WINDOWS_H_

#include "lib/system/wmi_windows.h"

namespace dz::system {

struct SystemCalls {
  WmiQueryFn wmi_query;
};

// The real calls.
const SystemCalls& RealSystemCalls();
// The table in use: the real one unless a test set another.
const SystemCalls& SystemCallsInUse();
// nullptr restores the real table.
void SetSystemCallsForTesting(const SystemCalls* calls);

}  // namespace dz::system

#endif  // DZ_SYSTEM_SYSTEM_CALLS_WINDOWS_H_
