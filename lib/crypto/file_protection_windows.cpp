// File protection on Windows: the file-system encryption attribute, the
// service account's EFS certificate from the local machine's TrustedPeople
// store added to an encrypted file, and access entries merged into a file's
// DACL.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/base/utf16_windows.h"
#include "lib/crypto/cert_store_windows.h"
#include "lib/crypto/crypto_log.h"
#include "lib/crypto/file_protection.h"
#include "lib/crypto/file_protection_calls_windows.h"

namespace dz::crypto {
namespace {

// Null means the real system calls. A test table set here is borrowed, not copied, so it has to
// stay alive for as long as code on another thread may still be calling through it.
std::atomic<const FileProtectionCalls*> g_calls{nullptr};

Error CodeError(DWORD code) { return SysError(static_cast<int>(code)); }

// Frees what the security calls allocate with LocalAlloc.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// The subject's common name (the last one, as X.509 readers take it) and
// whether the extended key usages hold file encryption.
struct CertFacts {
  std::string common_name;
  bool file_encryption = false;
};

// Gives nullopt when the bytes do not parse as a certificate. A certificate that parses but lacks
// a common name or key usages still yields facts, with an empty name or a false flag, and the
// caller's comparison rejects it.
std::optional<CertFacts> ReadCert(const uint8_t* der, size_t size) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and `der`
  // stays at the start.
  const unsigned char* p = der;
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &p, static_cast<long>(size)),
                                                   X509_free);
  if (!x509) return std::nullopt;
  CertFacts facts;
  X509_NAME* subject = X509_get_subject_name(x509.get());
  // The search resumes after the index passed in, so -1 starts at the first entry and a negative
  // result ends the loop. Each hit overwrites the name: for a subject CN=a, O=x, CN=b the indexes
  // are 0, 2, then -1, and "b" remains.
  for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    // A negative length means the conversion failed. The name found before is kept, and `utf8` is
    // still null, which OPENSSL_free accepts.
    if (n >= 0) facts.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  // Null when the certificate has no such extension: the loop is then skipped, the flag stays
  // false, and the free below accepts null.
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x509.get(), NID_ext_key_usage, nullptr, nullptr));
  for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages); ++i) {
    char oid[80] = {};
    // The final 1 asks for the dotted number even when OpenSSL knows a name for the usage, so the
    // comparison does not depend on its name table.
    OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(usages, i), 1);
    if (std::string_view(oid) == kFileEncryptionUsage) facts.file_encryption = true;
  }
  EXTENDED_KEY_USAGE_free(usages);
  // The calls above can leave entries in the thread's OpenSSL error queue even though the facts
  // were read. Clearing them keeps a later, unrelated failure from reporting them.
  ERR_clear_error();
  return facts;
}

// The account's SID; an empty one when no account of that name exists on
// the machine (ERROR_NONE_MAPPED), which callers treat as "nothing to grant".
Result<std::vector<uint8_t>> LookupSid(const std::string& account) {
  std::wstring name = Widen(account);
  if (name.empty()) return Fail(Errorf("account name '{}' is not valid text", account));
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  // Fetched once so that the sizing call and the real call go through the same function, even if
  // the table is swapped in between.
  const auto lookup = FileProtectionCallsInUse().lookup_account_name;
  // This call is meant to fail: with no buffers it just reports the sizes needed. Its return value
  // is therefore ignored, and a SID size still at 0 is what marks a real error.
  lookup(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) {
    DWORD err = GetLastError();
    if (err == ERROR_NONE_MAPPED) return std::vector<uint8_t>{};
    return Fail(CodeError(err));
  }
  std::vector<uint8_t> sid(sid_size);
  // The domain name is not used, but the call wants room for it. The extra character keeps the
  // buffer from being empty.
  std::wstring domain(domain_size + 1, L'\0');
  if (!lookup(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
    return Fail(CodeError(GetLastError()));
  }
  return sid;
}

// The DACL of `path` inside its descriptor, which the caller frees.
Result<std::unique_ptr<void, LocalFreer>> GetAcl(const std::wstring& path, PACL* dacl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = FileProtectionCallsInUse().get_named_security_info(
      path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr,
      &descriptor);
  if (rc != ERROR_SUCCESS) return Fail(CodeError(rc));
  std::unique_ptr<void, LocalFreer> owned(descriptor);
  // A file without a DACL is open to everyone. Merging entries into that null list would produce
  // one holding just the new entries and so shut out everybody else, hence the error.
  if (*dacl == nullptr) return Fail(CodeError(ERROR_OBJECT_NOT_FOUND));
  return owned;
}

// Maps each right on its own: read and write together give GENERIC_READ | GENERIC_WRITE. Bits
// other than these three are dropped, and no rights give 0.
DWORD Permissions(uint32_t rights) {
  DWORD out = 0;
  if (rights & kAccessRead) out |= GENERIC_READ;
  if (rights & kAccessWrite) out |= GENERIC_WRITE;
  if (rights & kAccessExecute) out |= GENERIC_EXECUTE;
  return out;
}

}  // namespace

const FileProtectionCalls& RealFileProtectionCalls() {
  static const FileProtectionCalls real{&::GetFileAttributesW, &::AddUsersToEncryptedFile,
                                        &::GetNamedSecurityInfoW, &::SetNamedSecurityInfoW,
                                        &::LookupAccountNameW};
  return real;
}

// Loads the pointer once, so the null check and the dereference see the same table while another
// thread swaps it.
const FileProtectionCalls& FileProtectionCallsInUse() {
  const FileProtectionCalls* calls = g_calls.load();
  return calls ? *calls : RealFileProtectionCalls();
}

// Passing null goes back to the real calls.
void SetFileProtectionCallsForTesting(const FileProtectionCalls* calls) { g_calls.store(calls); }

// A destructor has no way to return the status, so a caller who cares whether closing worked must
// call Close itself.
CertStore::~CertStore() { Close(); }

// Closing first lets an open store be opened again without leaking the old handle or the
// certificate found through it.
Status CertStore::Open(bool writable) {
  Close();
  DWORD flags = CERT_SYSTEM_STORE_LOCAL_MACHINE | (writable ? CERT_STORE_MAXIMUM_ALLOWED_FLAG : 0);
  store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, L"TrustedPeople");
  if (store_ == nullptr) return Fail(CodeError(GetLastError()));
  return Ok();
}

// Frees the found certificate before its store and nulls both, so calling it again returns Ok. Any
// blob handed out by LookupFileEncryptCert is dead afterwards.
Status CertStore::Close() {
  if (found_) CertFreeCertificateContext(found_);
  found_ = nullptr;
  if (store_ == nullptr) return Ok();
  BOOL closed = CertCloseStore(store_, 0);
  store_ = nullptr;
  if (!closed) return Fail(CodeError(GetLastError()));
  return Ok();
}

// Picks the first certificate whose common name equals `account` exactly, case included, and which
// allows file encryption. The result owns its SID, but its blob points into `found_`: it is valid
// until the next search, Close or the destructor.
Result<FileEncryptCert> CertStore::LookupFileEncryptCert(const std::string& account) {
  if (store_ == nullptr) return Fail(Error("cert store is not open"));
  auto sid = LookupSid(account);
  if (!sid) return Fail(sid.error());
  if (sid->empty()) return Fail(CodeError(ERROR_NONE_MAPPED));
  // From here on the blob of an earlier lookup is invalid, even if this search finds nothing.
  if (found_) CertFreeCertificateContext(found_);
  found_ = nullptr;
  for (PCCERT_CONTEXT cert = nullptr;;) {
    // Passing the previous context on frees it.
    cert = CertEnumCertificatesInStore(store_, cert);
    if (cert == nullptr) {
      // Null means either the end of the store or a failure; CRYPT_E_NOT_FOUND is what tells the
      // end apart.
      DWORD err = GetLastError();
      if (err != static_cast<DWORD>(CRYPT_E_NOT_FOUND)) return Fail(CodeError(err));
      return Fail(ErrCertNotFound());
    }
    auto facts = ReadCert(cert->pbCertEncoded, cert->cbCertEncoded);
    // `continue` hands this context back to the enumeration, which frees it. A match leaves the
    // loop instead, so the context lives on in `found_`, which now owns it.
    if (!facts || facts->common_name != account || !facts->file_encryption) continue;
    found_ = cert;
    break;
  }
  FileEncryptCert out;
  out.sid = std::move(*sid);
  out.blob.dwCertEncodingType = found_->dwCertEncodingType;
  out.blob.cbData = found_->cbCertEncoded;
  out.blob.pbData = found_->pbCertEncoded;
  return out;
}

// Reports the attribute alone; it does not tell which accounts can open the file.
Result<bool> IsEncrypted(const std::string& path) {
  std::wstring wide = Widen(path);
  if (wide.empty()) return Fail(Errorf("path '{}' is not valid text", path));
  const DWORD attributes = FileProtectionCallsInUse().get_file_attributes(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Fail(PathError("GetFileAttributes", path, static_cast<int>(GetLastError())));
  }
  return (attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}

Status AddCert(const std::string& path, const std::string& account) {
  // An account no installation created (the service runs as LocalSystem)
  // has no certificate to add: the file stays the service's own.
  auto sid = LookupSid(account);
  // Just the "no such account" case ends here. Any other lookup error falls through and is
  // returned by LookupFileEncryptCert, which resolves the account again.
  if (sid && sid->empty()) {
    LOG_WARNING(Log(), "account '{}' does not exist on this system, AddCert skipped", account);
    return Ok();
  }
  // Has to stay open until the file call below returns, because the certificate bytes passed to it
  // belong to the store's found context.
  CertStore store;
  if (auto opened = store.Open(false); !opened) {
    return Fail(Wrapf(opened.error(), "Unable to open cert store ({})", opened.error()));
  }
  auto found = store.LookupFileEncryptCert(account);
  if (!found) {
    return Fail(Wrapf(found.error(), "Unable to find cert for '{}' ({})", account, found.error()));
  }
  std::wstring wide = Widen(path);
  if (wide.empty()) return Fail(Error("Encode path to utf16 failed"));
  // These pointers lead to members of the same object, so they are set once it has reached its
  // final place. Moving `found` afterwards would leave `pCertBlob` pointing at the old blob.
  found->cert.cbTotalLength = sizeof(ENCRYPTION_CERTIFICATE);
  found->cert.pUserSid = reinterpret_cast<SID*>(found->sid.data());
  found->cert.pCertBlob = &found->blob;
  PENCRYPTION_CERTIFICATE users[] = {&found->cert};
  ENCRYPTION_CERTIFICATE_LIST list{1, users};
  DWORD rc = FileProtectionCallsInUse().add_users_to_encrypted_file(wide.c_str(), &list);
  if (rc != 0) {
    Error cause = CodeError(rc);
    return Fail(Wrapf(cause, "Add cert failed({}, {})", rc, cause));
  }
  return Ok();  // the store closes as it goes
}

// With `replace` the new list is built from nothing; otherwise the entries are merged into the
// file's present one. `inherit` decides whether the file takes entries from its parent folder,
// while an entry's `inheritable` passes that entry down to children. When every account is unknown
// nothing is written, so `inherit` has no effect either.
Status ApplyACL(const std::string& path, bool replace, bool inherit,
                std::span<const AccessEntry> entries) {
  std::wstring wide = Widen(path);
  if (wide.empty()) return Fail(Errorf("path '{}' is not valid text", path));
  PACL current = nullptr;
  // Declared outside the block because `current` points into this descriptor and is read again by
  // SetEntriesInAclW.
  std::unique_ptr<void, LocalFreer> descriptor;
  if (!replace) {
    auto got = GetAcl(wide, &current);
    if (!got) return Fail(got.error());
    descriptor = std::move(*got);
  }
  // Each account is resolved here, once, so an unknown one fails naming it
  // (SetEntriesInAcl would only say "none mapped", or under Wine "invalid
  // parameter").
  std::vector<std::vector<uint8_t>> sids;
  sids.reserve(entries.size());  // the trustees point into these
  std::vector<EXPLICIT_ACCESS_W> access;
  access.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto sid = LookupSid(entries[i].trustee);
    if (!sid) {
      return Fail(Wrapf(sid.error(), "lookup account '{}': {}", entries[i].trustee, sid.error()));
    }
    if (sid->empty()) {
      LOG_WARNING(Log(), "account '{}' does not exist on this system, access entry skipped",
                  entries[i].trustee);
      continue;
    }
    sids.push_back(std::move(*sid));
    EXPLICIT_ACCESS_W& granted = access.emplace_back();
    granted.grfAccessPermissions = Permissions(entries[i].rights);
    // Adds to what the account already has: one with read that is granted write here ends up with
    // both.
    granted.grfAccessMode = GRANT_ACCESS;
    granted.grfInheritance =
        entries[i].inheritable ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    // The trustee stores the pointer, not a copy, so `sids` must live until the entries have been
    // merged.
    BuildTrusteeWithSidW(&granted.Trustee, sids.back().data());
  }
  // Nobody left to grant: the list stays as it is (an empty list written
  // with `replace` would lock out even SYSTEM).
  if (access.empty()) return Ok();
  PACL merged = nullptr;
  // A null `current` stands for an empty starting list. The result is a new allocation; the old
  // list is left unchanged.
  DWORD rc = SetEntriesInAclW(static_cast<ULONG>(access.size()), access.data(), current, &merged);
  if (rc != ERROR_SUCCESS) return Fail(CodeError(rc));
  std::unique_ptr<void, LocalFreer> merged_owner(merged);
  SECURITY_INFORMATION info =
      DACL_SECURITY_INFORMATION |
      (inherit ? UNPROTECTED_DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION);
  rc = FileProtectionCallsInUse().set_named_security_info(wide.data(), SE_FILE_OBJECT, info,
                                                          nullptr, nullptr, merged, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(CodeError(rc));
  return Ok();
}

}  // namespace dz::crypto
