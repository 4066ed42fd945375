// The calls of Windows file protection that a test may replace. Wine lacks
// each of them in its own way: it never reports the encryption attribute
// (EncryptFileW claims success and encrypts nothing), AddUsersToEncryptedFile
// aborts the process, and a file's access list is accepted but not stored.
// The certificate store, account lookups and SetEntriesInAcl are real
// wherever the agent runs.
//
// The product uses the real table; only test binaries install another one
// (tests/support/fakes).
//
// Thread safety: set the table before the calls that use it run.

#ifndef DZ_CRYPTO_FILE_PROTECTION_CALLS_WINDOWS_H_
#define DZ_CRYPTO_FILE_PROTECTION_CALLS_WINDOWS_H_

#include <windows.h>

#include <accctrl.h>
#include <winefs.h>

namespace dz::crypto {

struct FileProtectionCalls {
  DWORD(WINAPI* get_file_attributes)(LPCWSTR path);
  DWORD(WINAPI* add_users_to_encrypted_file)(LPCWSTR path, PENCRYPTION_CERTIFICATE_LIST users);
  DWORD(WINAPI* get_named_security_info)
  (LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
   PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
  DWORD(WINAPI* set_named_security_info)
  (LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group, PACL dacl,
   PACL sacl);
  BOOL(WINAPI* lookup_account_name)
  (LPCWSTR system, LPCWSTR account, PSID sid, LPDWORD sid_size, LPWSTR domain, LPDWORD domain_size,
   PSID_NAME_USE use);
};

// The real calls.
const FileProtectionCalls& RealFileProtectionCalls();
// The table in use: the real one unless a test set another.
const FileProtectionCalls& FileProtectionCallsInUse();
// nullptr restores the real table.
void SetFileProtectionCallsForTesting(const FileProtectionCalls* calls);

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_FILE_PROTECTION_CALLS_WINDOWS_H_
