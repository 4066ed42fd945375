// The installer run on Windows: the installers folder and its packages kept
// to the service's own (owner and access list read back), the package's
// Authenticode signature checked and its signer pinned, and msiexec started
// detached from the service.

#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <sddl.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "lib/auto_update/authenticode_calls_windows.h"
#include "lib/auto_update/auto_update.h"
#include "lib/base/command_line_windows.h"
#include "lib/base/error_platform.h"
#include "lib/base/owned_handle_windows.h"
#include "lib/base/utf16_windows.h"
#include "lib/crypto/encoding.h"

namespace dz::auto_update {
namespace {

const AuthenticodeCalls kRealCalls{&::WinVerifyTrust};
const AuthenticodeCalls* calls_in_use = &kRealCalls;

}  // namespace

const AuthenticodeCalls& AuthenticodeCallsInUse() { return *calls_in_use; }

void SetAuthenticodeCallsForTesting(const AuthenticodeCalls* calls) {
  calls_in_use = calls != nullptr ? calls : &kRealCalls;
}

namespace platform {
namespace {

Error LastError() { return SysError(static_cast<int>(GetLastError())); }

// Memory the security functions allocate with LocalAlloc.
struct LocalMemory {
  void* p = nullptr;
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (p != nullptr) LocalFree(p);
  }
};

// --- who may write -------------------------------------------------------

// The SID of the account this process runs as.
Result<std::vector<BYTE>> ProcessUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return Fail(LastError());
  OwnedHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size == 0 ? 1 : size);
  if (!GetTokenInformation(token.h, TokenUser, buf.data(), size, &size)) return Fail(LastError());
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<BYTE> out(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return Fail(LastError());
  return out;
}

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

// The accounts that may own and change what the installer will run: this
// service's own account, SYSTEM and the Administrators group (who could
// replace the service anyway).
class TrustedAccounts {
 public:
  static Result<TrustedAccounts> Load() {
    auto user = ProcessUserSid();
    if (!user) return Fail(user.error());
    TrustedAccounts t;
    t.sids_ = {std::move(*user), WellKnownSid(WinLocalSystemSid),
               WellKnownSid(WinBuiltinAdministratorsSid)};
    for (const auto& sid : t.sids_) {
      if (sid.empty()) return Fail(LastError());
    }
    return t;
  }
  bool Contains(PSID sid) const {
    return sid != nullptr && IsValidSid(sid) &&
           std::any_of(sids_.begin(), sids_.end(), [sid](const std::vector<BYTE>& s) {
             return EqualSid(const_cast<BYTE*>(s.data()), sid) != FALSE;
           });
  }
  // The text form of this service's own account, for an access list.
  std::string UserSidText() const {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(const_cast<BYTE*>(sids_[0].data()), &text)) return "";
    std::string out = Narrow(text);
    LocalFree(text);
    return out;
  }

 private:
  std::vector<std::vector<BYTE>> sids_;
};

// Every right that changes a file or folder, its contents, its attributes or
// who may do so; the generic forms appear in entries not yet mapped.
constexpr ACCESS_MASK kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// True when `path` is owned by a trusted account and its access list grants
// write access to trusted accounts alone. An entry that only passes on to
// children does not apply to the object itself; denying entries only take
// rights away. A missing access list grants everyone everything.
bool OnlyTrustedMayWrite(const std::wstring& path, const TrustedAccounts& trusted) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory sd;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd.p) != ERROR_SUCCESS) {
    return false;
  }
  if (!trusted.Contains(owner) || dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // a kind not understood
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    if (!trusted.Contains(const_cast<DWORD*>(&allowed->SidStart))) return false;
  }
  return true;
}

// A real file or folder, not a link or junction to somewhere else.
std::optional<DWORD> Attributes(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::nullopt;
  }
  return attrs;
}

// Creates `dir` with an access list of its own, not inherited from the data
// folder: full access for SYSTEM, Administrators and this service's account,
// passed on to every package created in it.
Status CreatePrivateFolder(const std::wstring& dir, const TrustedAccounts& trusted) {
  const std::string user = trusted.UserSidText();
  if (user.empty()) return Fail(LastError());
  const std::wstring sddl =
      Widen(fmt::format("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{})", user));
  LocalMemory sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd.p,
                                                            nullptr)) {
    return Fail(LastError());
  }
  SECURITY_ATTRIBUTES attrs{sizeof attrs, sd.p, FALSE};
  if (!CreateDirectoryW(dir.c_str(), &attrs) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(LastError());
  }
  return Ok();
}

// --- processes -----------------------------------------------------------

// Where a program named without a folder is taken from: the system folder
// only, never the current folder or PATH, which another account could have
// planted a program of that name in.
Result<std::wstring> ProgramPath(const std::string& program) {
  std::wstring wide = Widen(program);
  if (wide.empty()) return Fail(Errorf("exec: \"{}\": invalid program name", program));
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) return wide;
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(LastError());
  std::wstring path = std::wstring(system, n) + L"\\" + wide;
  if (wide.find(L'.') == std::wstring::npos) path += L".exe";
  return path;
}

// An argument can be quoted safely when it holds no quote (which would end
// the quoting in msiexec's own parser) and no control character; no Windows
// path contains either.
bool Quotable(std::wstring_view arg) {
  return std::none_of(arg.begin(), arg.end(), [](wchar_t c) { return c == L'"' || c < 0x20; });
}

// Starts `argv` with `flags`, no handle of this process inherited, in the
// system folder (so that it holds no folder of the service open). Returns
// the process handle.
Result<HANDLE> Spawn(const std::vector<std::string>& argv, DWORD flags) {
  if (argv.empty()) return Fail(Error("no program to start"));
  auto program = ProgramPath(argv[0]);
  if (!program) return Fail(program.error());
  std::vector<std::wstring> wide{*program};
  for (size_t i = 1; i < argv.size(); ++i) {
    std::wstring arg = Widen(argv[i]);
    if ((arg.empty() && !argv[i].empty()) || !Quotable(arg)) {
      return Fail(Errorf("exec: \"{}\": argument '{}' cannot be passed safely", argv[0], argv[i]));
    }
    wide.push_back(std::move(arg));
  }
  std::wstring command = CommandLine(wide);
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program->c_str(), command.data(), nullptr, nullptr, FALSE,
                      flags | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      (n > 0 && n < MAX_PATH) ? system : nullptr, &startup, &info)) {
    Error cause = LastError();
    return Fail(Wrapf(cause, "exec: \"{}\": {}", argv[0], cause));
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

// --- signatures ----------------------------------------------------------

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The SHA-256 of the certificate's DER-encoded SubjectPublicKeyInfo: the
// publisher's key, whichever certificate carries it.
Result<std::string> PublicKeyDigest(PCCERT_CONTEXT cert) {
  BYTE* der = nullptr;
  DWORD size = 0;
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                           &cert->pCertInfo->SubjectPublicKeyInfo, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                           &der, &size)) {
    return Fail(LastError());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  const bool ok = EVP_Digest(der, size, digest.data(), &len, EVP_sha256(), nullptr) == 1;
  LocalFree(der);
  if (!ok) return Fail(Error("sha256 failed"));
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

// What a trust verdict says about a package.
Error TrustRefusal(LONG code) {
  switch (static_cast<HRESULT>(code)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return Error("the package carries no Authenticode signature");
    case TRUST_E_BAD_DIGEST:
    case CRYPT_E_HASH_VALUE:
      return Error("the signature does not verify: the package was changed after signing");
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_CHAINING:
    case TRUST_E_EXPLICIT_DISTRUST:
      return Error("the signer's certificate does not lead to a root this system trusts");
    case CERT_E_EXPIRED:
      return Error("the signer's certificate was not valid at the time of signing");
    default:
      return Errorf("signature check failed (0x{:08X}: {})", static_cast<uint32_t>(code),
                    SystemText(static_cast<int>(code)));
  }
}

// The digest of the signer's key once WinVerifyTrust has accepted the
// signature whose verification state is `state`.
Result<std::string> SignerKey(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer =
      provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain[0].pCert == nullptr) {
    return Fail(Error("the signature names no signer certificate"));
  }
  return PublicKeyDigest(signer->pasCertChain[0].pCert);
}

}  // namespace

const char kInstallerProgram[] = "msiexec";
const char kPackageExtension[] = "msi";

std::vector<std::string> InstallerArguments(const std::string& package) {
  return {"/i", package, "/qn"};
}

Status PrepareFolder(const std::string& dir) {
  auto trusted = TrustedAccounts::Load();
  if (!trusted) return Fail(trusted.error());
  const std::wstring wide = Widen(dir);
  if (wide.empty()) return Fail(PathError("mkdir", dir, ERROR_INVALID_NAME));
  if (auto st = CreatePrivateFolder(wide, *trusted); !st) {
    return Fail(Wrapf(st.error(), "mkdir {}: {}", dir, st.error()));
  }
  const auto attrs = Attributes(wide);
  if (!attrs || (*attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || !OnlyTrustedMayWrite(wide, *trusted)) {
    return Fail(Errorf("installer folder '{}' is not the service's own", dir));
  }
  return Ok();
}

bool IsPrivateFile(const std::string& path) {
  auto trusted = TrustedAccounts::Load();
  const std::wstring wide = Widen(path);
  const auto attrs = Attributes(wide);
  return trusted && attrs && (*attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         OnlyTrustedMayWrite(wide, *trusted);
}

namespace {
class HeldHandle : public HeldPackage {
 public:
  explicit HeldHandle(HANDLE handle) : handle_(handle) {}

 private:
  OwnedHandle handle_;
};
}  // namespace

// Read access, shared for reading only: nobody (this service included) can
// open the package for writing, rename or delete it while the handle is
// open, and an open for writing that already exists makes this fail. The
// folder's access list keeps everyone but SYSTEM, the Administrators and the
// service out before and after.
Result<std::unique_ptr<HeldPackage>> HoldPackage(const std::string& path) {
  const std::wstring wide = Widen(path);
  if (wide.empty()) return Fail(PathError("open", path, ERROR_INVALID_NAME));
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Fail(PathError("open", path, static_cast<int>(GetLastError())));
  }
  return std::unique_ptr<HeldPackage>(std::make_unique<HeldHandle>(handle));
}

bool UnderSystemd() { return false; }

// A process group of its own and no console: stopping the service (and the
// control events of its console, when run by hand) does not reach the
// installer that is replacing it. Windows ends no child with its parent.
Status StartDetached(const std::vector<std::string>& argv) {
  auto process = Spawn(argv, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS);
  if (!process) return Fail(process.error());
  CloseHandle(*process);
  return Ok();
}

Status RunAndWait(const std::vector<std::string>& argv) {
  auto process = Spawn(argv, 0);
  if (!process) return Fail(process.error());
  OwnedHandle owned(*process);
  DWORD code = 0;
  if (WaitForSingleObject(owned.h, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(owned.h, &code)) {
    return Fail(LastError());
  }
  if (code == 0) return Ok();
  return Fail(Errorf("{}: exit status {}", argv[0], code));
}

// The system's certificate stores hold what Authenticode trusts.
void SetTrustDefaults(Settings&) {}

// The package's Authenticode signature, checked by WinVerifyTrust (the
// signature covers the whole package, so a change after signing fails it,
// and the signer's certificate must lead to a root the system trusts), then
// the signer's key compared with the one the device trusts: a valid
// signature by any other publisher is refused (PackageTrustQuery says what
// is asked, and why revocation is not).
Status VerifyPublisherSignature(const std::string& package, const Settings& settings) {
  if (settings.publisher_key.empty()) {
    return Fail(Error("no trusted publisher key is configured"));
  }
  const std::wstring path = Widen(package);
  if (path.empty()) return Fail(PathError("open", package, ERROR_INVALID_NAME));
  PackageTrustQuery query(path);
  const auto verify = AuthenticodeCallsInUse().WinVerifyTrust;
  const HWND no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG verdict = verify(no_window, &query.action, &query.data);
  Result<std::string> signer = Fail(TrustRefusal(verdict));
  if (verdict == 0) signer = SignerKey(query.data.hWVTStateData);
  query.data.dwStateAction = WTD_STATEACTION_CLOSE;
  verify(no_window, &query.action, &query.data);
  if (!signer) return Fail(signer.error());
  if (*signer != Lower(settings.publisher_key)) {
    return Fail(Errorf("the package is signed by key '{}', not by the trusted publisher key '{}'",
                       *signer, settings.publisher_key));
  }
  return Ok();
}

}  // namespace platform
}  // namespace dz::auto_update
