// File protection: the file-system encryption attribute and access entries.
//
// On Linux, file-system encryption is fscrypt (statx STATX_ATTR_ENCRYPTED);
// "adding an account's certificate" to an encrypted file and merging access
// entries both become POSIX ACL entries for the named account. An account
// that does not exist on the machine is logged and skipped, and the step
// succeeds.
//
// Thread safety: the functions keep no state; callers serialise changes to
// one file.

#ifndef DZ_CRYPTO_FILE_PROTECTION_H_
#define DZ_CRYPTO_FILE_PROTECTION_H_

#include <cstdint>
#include <span>
#include <string>

#include "lib/base/error.h"

namespace dz::crypto {

// True when `path` carries the file-system encryption attribute.
Result<bool> IsEncrypted(const std::string& path);

// Rights of an access entry, combined with |.
enum AccessRights : uint32_t {
  kAccessRead = 1u << 0,
  kAccessWrite = 1u << 1,
  kAccessExecute = 1u << 2,
};

// One "grant" entry for an account given by name.
struct AccessEntry {
  std::string trustee;
  uint32_t rights = 0;
  // Sub-folders and files created later inherit the entry (on Linux: the
  // entry is also added to a folder's default ACL).
  bool inheritable = false;
};

// Merges `entries` into the access list of `path` (or, with `replace`, makes
// them the only named entries). `inherit` keeps inheritance from the parent
// folder on; POSIX ACLs have no such switch, so on Linux it changes nothing.
Status ApplyACL(const std::string& path, bool replace, bool inherit,
                std::span<const AccessEntry> entries);

// Gives `account` access to the encrypted file `path` (on Linux: an ACL entry
// granting read and write). Errors: "Unable to find cert for '<account>'
// (<cause>)", "Add cert failed(<code>, <cause>)".
Status AddCert(const std::string& path, const std::string& account);

// "cert not found": no file-encryption certificate for the account (Windows).
const Error& ErrCertNotFound();

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_FILE_PROTECTION_H_
