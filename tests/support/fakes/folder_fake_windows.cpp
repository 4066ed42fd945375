/*
 * Keeps folder access lists in a process-wide map and serves them back through replacements for
 * the two named-security calls. FakeSet turns the list it is given into a self-contained
 * descriptor and stores it under the normalised path; FakeGet looks the path up by the same Key
 * and hands out a copy, or passes the request on to Windows. The map is guarded by g_mu. The
 * scoped fake starts from an empty map, while the JSON installer adds its folders to what is
 * there.
 */
#include "tests/support/fakes/folder_fake_windows.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

#include "lib/base/utf16_windows.h"
#include "lib/utils/folder_security_calls_windows.h"

namespace dz::testing {
namespace {

// Marks every binary that carries a fake (the product check looks for it).
[[maybe_unused]] constexpr char kFakeMarker[] = "dz-test-fake";

std::mutex g_mu;
// Full, lower-case path -> a self-relative descriptor holding the DACL.
std::map<std::wstring, std::vector<uint8_t>>& Stored() {
  static auto* stored = new std::map<std::wstring, std::vector<uint8_t>>();
  return *stored;
}

std::wstring Key(const wchar_t* path) {
  std::wstring full(32768, L'\0');
  DWORD n = GetFullPathNameW(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(n);
  // GetFullPathNameW returns 0 on failure; the path as given then serves as the key.
  if (full.empty()) full = path;
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  std::transform(full.begin(), full.end(), full.begin(), [](wchar_t c) {
    return c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
  });
  return full;
}

// A self-relative descriptor with `dacl`, protected or not.
std::vector<uint8_t> Descriptor(PACL dacl, bool is_protected) {
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&absolute, TRUE, dacl, FALSE);
  if (is_protected) SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  // The first call only reports the size needed. The second copies the list into out, so the
  // result holds no pointer to dacl, which the caller may free.
  DWORD size = 0;
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::vector<uint8_t> out(size);
  if (!MakeSelfRelativeSD(&absolute, out.data(), &size)) return {};
  return out;
}

DWORD WINAPI FakeGet(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                     PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  {
    std::lock_guard lock(g_mu);
    auto found = Stored().find(Key(name));
    if (found != Stored().end() && info == DACL_SECURITY_INFORMATION && !owner && !group && !sacl) {
      // A stored list does not outlive its folder for a reader: once the path is gone the caller
      // gets the file system's error.
      if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) return GetLastError();
      // GetNamedSecurityInfoW gives memory that is freed with LocalFree, so the copy comes from
      // LocalAlloc. The pointer put in dacl lies inside it and lasts only as long.
      void* copy = LocalAlloc(LPTR, found->second.size());
      if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
      std::copy(found->second.begin(), found->second.end(), static_cast<uint8_t*>(copy));
      BOOL present = FALSE, defaulted = FALSE;
      GetSecurityDescriptorDacl(copy, &present, dacl, &defaulted);
      *descriptor = copy;
      return ERROR_SUCCESS;
    }
  }
  return GetNamedSecurityInfoW(name, type, info, owner, group, dacl, sacl, descriptor);
}

DWORD WINAPI FakeSet(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                     PSID group, PACL dacl, PACL sacl) {
  if (type != SE_FILE_OBJECT || !(info & DACL_SECURITY_INFORMATION) || owner || group || sacl ||
      !dacl) {
    return ERROR_INVALID_PARAMETER;  // only what the agent does
  }
  if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  std::lock_guard lock(g_mu);
  Stored()[Key(name)] = Descriptor(dacl, (info & PROTECTED_DACL_SECURITY_INFORMATION) != 0);
  return ERROR_SUCCESS;
}

const utils::FolderSecurityCalls kFakeCalls{&FakeGet, &FakeSet};

}  // namespace

ScopedFolderSecurityFake::ScopedFolderSecurityFake() {
  {
    std::lock_guard lock(g_mu);
    Stored().clear();
  }
  utils::SetFolderSecurityCallsForTesting(&kFakeCalls);
}

ScopedFolderSecurityFake::~ScopedFolderSecurityFake() {
  utils::SetFolderSecurityCallsForTesting(nullptr);
}

Status InstallFolderFakeFromJson(const std::string& json_text) {
  auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Fail(Error("folder.json is not an object"));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(Error("the private list does not parse"));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  {
    std::lock_guard lock(g_mu);
    for (const auto& path : json.value("private_folders", nlohmann::json::array())) {
      if (!path.is_string()) continue;
      Stored()[Key(Widen(path.get<std::string>()).c_str())] = Descriptor(dacl, true);
    }
  }
  // dacl points into sd, so this has to wait until the descriptors have been built.
  LocalFree(sd);
  utils::SetFolderSecurityCallsForTesting(&kFakeCalls);
  return Ok();
}

}  // namespace dz::testing
