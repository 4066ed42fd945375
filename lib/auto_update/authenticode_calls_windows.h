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
// softpub.h needs wintrust.h first.
#include <softpub.h>

#include <string>

namespace dz::auto_update {

struct AuthenticodeCalls {
  LONG(WINAPI* WinVerifyTrust)(HWND window, GUID* action, LPVOID data);
};

// The question the upgrade asks WinVerifyTrust about a package file: the
// generic Authenticode policy, no user interface, no revocation check and
// no address fetched that the package's certificates name (the pinned
// signer key, not a revocation list, decides whose packages run). Verify
// with `data` as it is, read the verdict's state, then ask again with
// dwStateAction = WTD_STATEACTION_CLOSE.
struct PackageTrustQuery {
  explicit PackageTrustQuery(std::wstring package) : path(std::move(package)) {
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  }
  PackageTrustQuery(const PackageTrustQuery&) = delete;
  PackageTrustQuery& operator=(const PackageTrustQuery&) = delete;

  std::wstring path;
  WINTRUST_FILE_INFO file{};
  WINTRUST_DATA data{};
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
};

// The real table unless a test set another.
const AuthenticodeCalls& AuthenticodeCallsInUse();
// Tests only; nullptr restores the real table.
void SetAuthenticodeCallsForTesting(const AuthenticodeCalls* calls);

}  // namespace dz::auto_update

#endif  // DZ_AUTO_UPDATE_AUTHENTICODE_CALLS_WINDOWS_H_
