// WinVerifyTrust for tests under Wine, answering as Windows does for the
// upgrade tests' packages. Wine 8's WinVerifyTrust finds an installer
// package's signature and its signer but does not compare the package's
// content with the signed digest, and it accepts a signer whose chain ends
// at a root nobody trusts. The fake runs the real call and then adds the two
// verdicts Windows would give:
//   - the digest: what the build machine's Authenticode verifier
//     (osslsigncode) recorded for exactly these bytes, in a verdicts file of
//     lines "<content sha256> match|mismatch"; content with no recorded
//     verdict is refused, never passed;
//   - the chain: the signer's chain built by crypt32 (which Wine does right)
//     and held to the Authenticode policy.
// Test binaries only; the product never links it.

#ifndef DZ_TESTS_SUPPORT_FAKES_AUTO_UPDATE_FAKE_WINDOWS_H_
#define DZ_TESTS_SUPPORT_FAKES_AUTO_UPDATE_FAKE_WINDOWS_H_

#include <string>

#include "lib/auto_update/authenticode_calls_windows.h"
#include "lib/base/error.h"

namespace dz::auto_update::testing {

// Reads the verdicts and puts the fake table in use until
// SetAuthenticodeCallsForTesting(nullptr).
Status InstallAuthenticodeFake(const std::string& verdicts_file);

// The fake table (after InstallAuthenticodeFake has read the verdicts).
const AuthenticodeCalls& FakeAuthenticodeCalls();

}  // namespace dz::auto_update::testing

#endif  // DZ_TESTS_SUPPORT_FAKES_AUTO_UPDATE_FAKE_WINDOWS_H_
