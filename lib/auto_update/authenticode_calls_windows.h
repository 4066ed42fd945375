// The Windows call the upgrade's signature check makes that Wine gets wrong,
// bound through a table so that tests can replace it: WinVerifyTrust, which
// under Wine 8 neither checks an installer package's (.msi) content against
// its signature nor holds the signer's chain to the trusted roots. The
// product always uses the real call; only test binaries set another table.
//
// Thread safety: the table in use is set before the code under test runs.

#ifndef DZ_AUTO_UPDATE_AUTHENTICODE_CALLS_WINDOWS_H_
#define DZ_AUTO_UPDATE_AUTHENTICODE_CALLS_WINDOWS_H_

#include <windows.h>
// wintrust.h needs windows.h first.
#include <wintrust.h>

namespace dz::auto_update {

struct AuthenticodeCalls {
  LONG(WINAPI* WinVerifyTrust)(HWND window, GUID* action, LPVOID data);
};

// The real table unless a test set another.
const AuthenticodeCalls& AuthenticodeCallsInUse();
// Tests only; nullptr restores the real table.
void SetAuthenticodeCallsForTesting(const AuthenticodeCalls* calls);

}  // namespace dz::auto_update

#endif  // DZ_AUTO_UPDATE_AUTHENTICODE_CALLS_WINDOWS_H_
