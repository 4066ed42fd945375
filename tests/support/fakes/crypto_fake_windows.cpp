/*
 * Stands in for five Windows file-protection calls, keeping marks, DACLs, certificate grants and
 * accounts in one process-wide state under a mutex. The path-based fakes first ask the real file
 * system whether the path exists, then answer from that state under a normalised key. Tests fill
 * and read the state through ScopedCryptoFake, while InstallCryptoFakeFromJson loads it from text.
 * Both put the state in place before they install the call table, so the first faked call already
 * sees it.
 */
#include "tests/support/fakes/crypto_fake_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "lib/base/utf16_windows.h"
#include "lib/crypto/file_protection_calls_windows.h"

namespace dz::testing {
namespace {

// Marks every binary that carries a fake (the product check looks for it).
constexpr char kFakeMarker[] = "dz-test-fake";

// Paths in the sets and the DACL map are stored as Key() gives them and account names as Lower()
// does; an entry added in another form would not be found.
struct State {
  std::set<std::wstring> encrypted;
  std::set<std::wstring> without_dacl;
  std::map<std::wstring, FakeDacl> dacls;
  std::vector<FakeCertGrant> grants;
  std::map<std::wstring, std::wstring> accounts;  // lower-case name -> SID text
};
// Guards everything in TheState(). Functions ending in "Locked" expect the caller to hold it, and
// the mutex is not recursive, so they must not take it again.
std::mutex g_mu;
// Built on first use: the test agent installs its fakes from a static
// initializer, which may run before this file's own.
State& TheState() {
  // Allocated and not freed, so it also stays usable while other static objects are destroyed at
  // exit.
  static State* state = new State();
  return *state;
}

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return text;
}

// Turns a path into the form used for comparing: absolute, lower case, backslashes, no trailing
// separator. For example "C:/Data/Logs/" becomes "c:\data\logs". The path need not exist, and when
// it cannot be resolved the text as given is normalised instead. Stopping at three characters
// keeps a drive root such as "c:\" whole.
std::wstring Key(const std::wstring& path) {
  std::wstring full(32768, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(n ? n : 0);
  if (full.empty()) full = path;
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  std::transform(full.begin(), full.end(), full.begin(), [](wchar_t c) {
    return c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
  });
  return full;
}

bool IsEncryptedLocked(const std::wstring& key) {
  for (const std::wstring& marked : TheState().encrypted) {
    // The separator check keeps siblings apart: with "c:\data" marked, "c:\data\x" matches because
    // character 7 is a backslash, but "c:\database" does not. Equality is tested first, so that
    // index lies inside the key.
    if (key == marked || (key.starts_with(marked) && key[marked.size()] == L'\\')) return true;
  }
  return false;
}

DWORD WINAPI FakeGetFileAttributes(LPCWSTR path) {
  DWORD attributes = GetFileAttributesW(path);
  // A failed real call is returned as it is; adding the bit to INVALID_FILE_ATTRIBUTES would hide
  // nothing and mean nothing.
  if (attributes == INVALID_FILE_ATTRIBUTES) return attributes;
  std::lock_guard lock(g_mu);
  if (IsEncryptedLocked(Key(path))) attributes |= FILE_ATTRIBUTE_ENCRYPTED;
  return attributes;
}

DWORD WINAPI FakeAddUsersToEncryptedFile(LPCWSTR path, PENCRYPTION_CERTIFICATE_LIST users) {
  // Existence is checked before encryption, so a missing path reports the file system's error even
  // below a marked folder.
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  std::lock_guard lock(g_mu);
  if (!IsEncryptedLocked(Key(path))) return ERROR_FILE_NOT_ENCRYPTED;
  for (DWORD i = 0; i < users->nUsers; ++i) {
    const ENCRYPTION_CERTIFICATE* user = users->pUsers[i];
    FakeCertGrant grant;
    grant.path = Narrow(path);
    char* sid = nullptr;
    // If the SID cannot be turned into text, the grant is still recorded, with an empty user_sid.
    if (ConvertSidToStringSidA(user->pUserSid, &sid)) {
      grant.user_sid = sid;
      LocalFree(sid);
    }
    // The bytes are copied because the certificate list belongs to the caller.
    grant.certificate.assign(user->pCertBlob->pbData,
                             user->pCertBlob->pbData + user->pCertBlob->cbData);
    TheState().grants.push_back(std::move(grant));
  }
  return ERROR_SUCCESS;
}

// A fresh file's list: SYSTEM and Administrators with full control.
std::vector<uint8_t> DefaultAcl() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<uint8_t> out;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;FA;;;BA)",
                                                           SDDL_REVISION_1, &sd, nullptr)) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) && present && acl) {
      // The ACL lies inside the descriptor's block, so its bytes must be copied out before
      // LocalFree.
      out.assign(reinterpret_cast<uint8_t*>(acl), reinterpret_cast<uint8_t*>(acl) + acl->AclSize);
    }
    LocalFree(sd);
  }
  return out;
}

DWORD WINAPI FakeGetNamedSecurityInfo(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                      PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                      PSECURITY_DESCRIPTOR* descriptor) {
  if (type != SE_FILE_OBJECT || info != DACL_SECURITY_INFORMATION || owner || group || sacl) {
    return ERROR_INVALID_PARAMETER;  // only what the agent asks for
  }
  if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  std::lock_guard lock(g_mu);
  std::wstring key = Key(name);
  std::vector<uint8_t> acl_bytes;
  // The mark for a missing DACL wins over a stored one; setting a DACL later removes the mark.
  bool with_dacl = !TheState().without_dacl.contains(key);
  if (with_dacl) {
    auto found = TheState().dacls.find(key);
    acl_bytes = found != TheState().dacls.end() ? found->second.acl : DefaultAcl();
  }
  // A self-relative descriptor in one LocalAlloc block, as the real call
  // hands out: header, then the ACL.
  size_t size = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + acl_bytes.size();
  // LPTR zeroes the block, which leaves the owner, group and SACL offsets at 0, meaning absent.
  // The caller releases the whole block with LocalFree, and the returned DACL pointer goes with
  // it.
  auto* block = static_cast<uint8_t*>(LocalAlloc(LPTR, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* sd = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(block);
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  sd->Control = SE_SELF_RELATIVE;
  if (with_dacl) {
    sd->Control |= SE_DACL_PRESENT;
    // In a self-relative descriptor this is an offset from the block's start, not a pointer.
    sd->Dacl = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    std::copy(acl_bytes.begin(), acl_bytes.end(), block + sd->Dacl);
  }
  *descriptor = block;
  *dacl = with_dacl ? reinterpret_cast<PACL>(block + sd->Dacl) : nullptr;
  return ERROR_SUCCESS;
}

DWORD WINAPI FakeSetNamedSecurityInfo(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                      PSID owner, PSID group, PACL dacl, PACL sacl) {
  if (type != SE_FILE_OBJECT || !(info & DACL_SECURITY_INFORMATION) || owner || group || sacl ||
      !dacl) {
    return ERROR_INVALID_PARAMETER;  // only what the agent does
  }
  if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  std::lock_guard lock(g_mu);
  std::wstring key = Key(name);
  auto* bytes = reinterpret_cast<const uint8_t*>(dacl);
  // AclSize covers the header and all entries, so this copies the whole ACL and the caller may
  // free its own. The flag is only recorded; no inheritance is worked out.
  TheState().dacls[key] = {std::vector<uint8_t>(bytes, bytes + dacl->AclSize),
                           (info & PROTECTED_DACL_SECURITY_INFORMATION) != 0};
  // Without this the next read would still report no DACL for the path.
  TheState().without_dacl.erase(key);
  return ERROR_SUCCESS;
}

// The fake's accounts as Windows resolves a local account: a first call
// with too small buffers gives the sizes and ERROR_INSUFFICIENT_BUFFER, the
// second fills them; every other name goes to the machine's own call.
BOOL WINAPI FakeLookupAccountName(LPCWSTR system, LPCWSTR account, PSID sid, LPDWORD sid_size,
                                  LPWSTR domain, LPDWORD domain_size, PSID_NAME_USE use) {
  std::wstring sid_text;
  {
    std::lock_guard lock(g_mu);
    auto found = TheState().accounts.find(Lower(account));
    if (found == TheState().accounts.end()) {
      return LookupAccountNameW(system, account, sid, sid_size, domain, domain_size, use);
    }
    // Copied so that the rest can run after the lock is released.
    sid_text = found->second;
  }
  PSID parsed = nullptr;
  if (!ConvertStringSidToSidW(sid_text.c_str(), &parsed)) return FALSE;
  const DWORD need_sid = GetLengthSid(parsed);
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD computer_size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(computer, &computer_size)) computer_size = 0;
  // The size asked for includes the terminator, the size reported on success does not: for a
  // computer named "PC1" the first call gives 4 and the second 3.
  const DWORD need_domain = computer_size + 1;
  BOOL ok = FALSE;
  if (sid == nullptr || *sid_size < need_sid || domain == nullptr || *domain_size < need_domain) {
    *sid_size = need_sid;
    *domain_size = need_domain;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
  } else {
    CopySid(*sid_size, sid, parsed);
    std::copy(computer, computer + computer_size, domain);
    domain[computer_size] = L'\0';
    *sid_size = need_sid;
    *domain_size = computer_size;
    *use = SidTypeUser;
    ok = TRUE;
  }
  LocalFree(parsed);
  return ok;
}

// Filled by position, so the order must follow the members of FileProtectionCalls.
const crypto::FileProtectionCalls kFakeCalls{&FakeGetFileAttributes, &FakeAddUsersToEncryptedFile,
                                             &FakeGetNamedSecurityInfo, &FakeSetNamedSecurityInfo,
                                             &FakeLookupAccountName};

}  // namespace

// Starts from an empty state, dropping what an earlier fake recorded. The state and the table are
// shared by the process, so keep one instance alive at a time.
ScopedCryptoFake::ScopedCryptoFake() {
  {
    std::lock_guard lock(g_mu);
    TheState() = State{};
  }
  crypto::SetFileProtectionCallsForTesting(&kFakeCalls);
}

ScopedCryptoFake::~ScopedCryptoFake() { crypto::SetFileProtectionCallsForTesting(nullptr); }

void ScopedCryptoFake::MarkEncrypted(const std::string& path) {
  std::lock_guard lock(g_mu);
  TheState().encrypted.insert(Key(Widen(path)));
}

void ScopedCryptoFake::AddAccount(const std::string& name, const std::string& sid) {
  std::lock_guard lock(g_mu);
  TheState().accounts[Lower(Widen(name))] = Widen(sid);
}

void ScopedCryptoFake::MarkWithoutDacl(const std::string& path) {
  std::lock_guard lock(g_mu);
  TheState().without_dacl.insert(Key(Widen(path)));
}

std::vector<FakeCertGrant> ScopedCryptoFake::Grants() const {
  std::lock_guard lock(g_mu);
  return TheState().grants;
}

std::optional<FakeDacl> ScopedCryptoFake::DaclOf(const std::string& path) const {
  std::lock_guard lock(g_mu);
  auto found = TheState().dacls.find(Key(Widen(path)));
  if (found == TheState().dacls.end()) return std::nullopt;
  return found->second;
}

Status InstallCryptoFakeFromJson(const std::string& json_text) {
  // With exceptions off, bad syntax gives a discarded value, which the object check below refuses.
  auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (!json.is_object())
    return Fail(Errorf("{}: crypto fake state is not a JSON object", kFakeMarker));
  // Built apart and moved in at the end, so any failure leaves the current state and call table as
  // they were.
  State state;
  try {
    if (json.contains("encrypted_paths")) {
      for (auto& path : json["encrypted_paths"])
        state.encrypted.insert(Key(Widen(path.get<std::string>())));
    }
    if (json.contains("accounts")) {
      for (auto& [name, sid] : json["accounts"].items()) {
        PSID parsed = nullptr;
        // Parsed only to check it, so a bad SID fails here with the account's name instead of
        // later inside a lookup.
        if (!ConvertStringSidToSidW(Widen(sid.get<std::string>()).c_str(), &parsed)) {
          return Fail(
              Errorf("{}: crypto fake state: account '{}' has no valid SID", kFakeMarker, name));
        }
        LocalFree(parsed);
        state.accounts[Lower(Widen(name))] = Widen(sid.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("{}: crypto fake state: {}", kFakeMarker, e.what()));
  }
  {
    std::lock_guard lock(g_mu);
    TheState() = std::move(state);
  }
  crypto::SetFileProtectionCallsForTesting(&kFakeCalls);
  return Ok();
}

}  // namespace dz::testing
