// The test fake of the system facts' calls (lib/system/system_calls_windows.h):
// it answers the volume-encryption queries, which Wine cannot (it has no
// MicrosoftVolumeEncryption namespace), from memory, and hands every other
// WMI query to the real WMI.
//
// In the test build of the agent the state comes from the JSON file
// <exe folder>\wine-fakes\system.json (see InstallSystemFakes in
// wine_fake_install_windows.cpp):
//   {"encryptable_volumes": {"C:": 1}, "encryption_namespace": true}
// Each key is optional (without "encryption_namespace" there is none, as
// under Wine); a missing file leaves the real calls in place.
//
// Test binaries only: never linked into a product executable.

#ifndef DZ_TESTS_SUPPORT_FAKES_SYSTEM_FAKE_WINDOWS_H_
#define DZ_TESTS_SUPPORT_FAKES_SYSTEM_FAKE_WINDOWS_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "lib/base/error.h"

namespace dz::testing {

struct SystemFakeState {
  // Win32_EncryptableVolume's ProtectionStatus by drive letter ("C:"); a
  // drive not listed has no row.
  std::map<std::string, uint32_t> protection_status;
  // False: the namespace is missing, as on editions without BitLocker and
  // under Wine (whose answer the default is).
  bool encryption_namespace = false;
  // Not S_OK: every encryption query fails with it.
  HRESULT encryption_failure = S_OK;
};

// Installs the fake table with `state` until the object goes.
class ScopedSystemFake {
 public:
  explicit ScopedSystemFake(SystemFakeState state);
  ~ScopedSystemFake();
  ScopedSystemFake(const ScopedSystemFake&) = delete;
  ScopedSystemFake& operator=(const ScopedSystemFake&) = delete;
};

// Installs the fake for the rest of the process; the state from a JSON text
// in the form above.
Status InstallSystemFakeFromJson(const std::string& json_text);

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_FAKES_SYSTEM_FAKE_WINDOWS_H_
