// The test fake of Windows file protection's calls
// (lib/crypto/file_protection_calls_windows.h), for what Wine lacks: the
// encryption attribute (Wine encrypts nothing), AddUsersToEncryptedFile
// (aborts the process under Wine) and the storage of a file's DACL (Wine
// accepts one and keeps nothing). Paths compare as Windows compares them:
// full paths, letter case ignored.
//
//  - A path counts as encrypted when it or a folder above it was marked; the
//    attribute is then added to its real attributes.
//  - AddUsersToEncryptedFile records each call (path, the user's SID, the
//    certificate's bytes); on a path not encrypted it fails with
//    ERROR_FILE_NOT_ENCRYPTED, on a missing one with ERROR_FILE_NOT_FOUND,
//    as Windows does.
//  - A path's DACL starts as SYSTEM and Administrators with full control (a
//    fresh file's usual list), or none at all for a path marked so; a set
//    DACL is kept with whether it was protected from inheritance.
//  - The accounts it is given (name, SID) resolve to their SID, on the
//    machine's computer name, as local accounts resolve on Windows; other
//    names go to the machine's own lookup.
//
// In the test build of the agent the state comes from the JSON file
// <exe folder>\wine-fakes\crypto.json:
//   {"encrypted_paths": ["C:\\ProgramData\\...\\data"],
//    "accounts": {"duzezaverorur": "S-1-5-21-1-2-3-1010"}}
// A missing file leaves the real calls in place.
//
// Test binaries only: never linked into a product executable.

#ifndef DZ_TESTS_SUPPORT_FAKES_CRYPTO_FAKE_WINDOWS_H_
#define DZ_TESTS_SUPPORT_FAKES_CRYPTO_FAKE_WINDOWS_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace dz::testing {

struct FakeCertGrant {
  std::string path;
  std::string user_sid;  // "S-1-5-..."
  std::vector<uint8_t> certificate;
};

struct FakeDacl {
  std::vector<uint8_t> acl;  // the ACL's bytes
  bool protected_from_inheritance = false;
};

class ScopedCryptoFake {
 public:
  ScopedCryptoFake();
  ~ScopedCryptoFake();
  ScopedCryptoFake(const ScopedCryptoFake&) = delete;
  ScopedCryptoFake& operator=(const ScopedCryptoFake&) = delete;

  void MarkEncrypted(const std::string& path);
  // `name` resolves to `sid` ("S-1-5-21-...").
  void AddAccount(const std::string& name, const std::string& sid);
  // The path's descriptor has no DACL.
  void MarkWithoutDacl(const std::string& path);
  std::vector<FakeCertGrant> Grants() const;
  // The DACL last set on the path, if any.
  std::optional<FakeDacl> DaclOf(const std::string& path) const;
};

// Installs the fake for the rest of the process, with the state of a JSON
// text in the form above.
Status InstallCryptoFakeFromJson(const std::string& json_text);

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_FAKES_CRYPTO_FAKE_WINDOWS_H_
