// A private folder on Windows: a protected access list granting SYSTEM and
// Administrators full control, inherited by everything inside. A folder
// made under ProgramData otherwise inherits ProgramData's list, which lets
// every user read what is in it and create files there.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <memory>
#include <vector>

#include "lib/base/utf16_windows.h"
#include "lib/utils/folder_security_calls_windows.h"
#include "lib/utils/private_folder.h"

namespace dz::utils {
namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// SYSTEM and Administrators, full control, passed on to sub-folders and
// files; "P": nothing inherited from the parent.
constexpr wchar_t kPrivateSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

bool IsTrusted(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// "BUILTIN\Users", or the SID's text when the name cannot be found.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return domain_size > 0 ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unreadable account";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

std::string Rights(ACCESS_MASK mask) {
  std::vector<std::string_view> out;
  if (mask & (GENERIC_ALL | GENERIC_READ | FILE_READ_DATA | FILE_READ_EA)) out.push_back("read");
  if (mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
              FILE_WRITE_ATTRIBUTES | DELETE | FILE_DELETE_CHILD)) {
    out.push_back("write");
  }
  if (mask & (GENERIC_ALL | WRITE_DAC | WRITE_OWNER)) out.push_back("change its access");
  if (out.empty()) out.push_back("list");
  return fmt::format("{}", fmt::join(out, ", "));
}

std::atomic<const FolderSecurityCalls*> g_calls{nullptr};

}  // namespace

const FolderSecurityCalls& RealFolderSecurityCalls() {
  static const FolderSecurityCalls real{&::GetNamedSecurityInfoW, &::SetNamedSecurityInfoW};
  return real;
}

const FolderSecurityCalls& FolderSecurityCallsInUse() {
  const FolderSecurityCalls* calls = g_calls.load();
  return calls ? *calls : RealFolderSecurityCalls();
}

void SetFolderSecurityCallsForTesting(const FolderSecurityCalls* calls) { g_calls.store(calls); }

Result<FolderAccess> CheckFolderAccess(const std::string& path) {
  std::wstring wide = Widen(path);
  if (wide.empty()) return Fail(Errorf("path '{}' is not valid text", path));
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Fail(PathError("GetFileAttributes", path, static_cast<int>(GetLastError())));
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FolderAccess{"a link stands in its place"};

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = FolderSecurityCallsInUse().get_named_security_info(wide.c_str(), SE_FILE_OBJECT,
                                                                DACL_SECURITY_INFORMATION, nullptr,
                                                                nullptr, &dacl, nullptr, &raw);
  if (rc != ERROR_SUCCESS)
    return Fail(PathError("GetNamedSecurityInfo", path, static_cast<int>(rc)));
  LocalMemory descriptor(raw);
  if (dacl == nullptr) return FolderAccess{"no access list: everyone may do everything"};

  std::vector<std::string> open;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(raw, &control, &revision) || !(control & SE_DACL_PROTECTED)) {
    open.push_back("inherits its parent's access list");
  }
  // Entries that only pass on to what is inside count too: they open the
  // keys and logs, if not the folder itself.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace))
      return Fail(PathError("GetAce", path, static_cast<int>(GetLastError())));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // takes rights away only
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      open.push_back(fmt::format("an entry of kind {}", header->AceType));
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (IsTrusted(sid)) continue;
    open.push_back(fmt::format("{} may {}", AccountName(sid), Rights(allowed->Mask)));
  }
  return FolderAccess{fmt::format("{}", fmt::join(open, "; "))};
}

Status MakeFolderPrivate(const std::string& path) {
  std::wstring wide = Widen(path);
  if (wide.empty()) return Fail(Errorf("path '{}' is not valid text", path));
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return Fail(SysError(static_cast<int>(GetLastError())));
  }
  LocalMemory descriptor(raw);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted) || !present) {
    return Fail(SysError(static_cast<int>(GetLastError())));
  }
  // Setting the list also passes its inheritable entries on to every file
  // and folder inside that inherits.
  DWORD rc = FolderSecurityCallsInUse().set_named_security_info(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS)
    return Fail(PathError("SetNamedSecurityInfo", path, static_cast<int>(rc)));
  return Ok();
}

}  // namespace dz::utils
