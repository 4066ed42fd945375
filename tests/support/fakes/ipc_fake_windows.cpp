/*
 * Works out a pipe's owner from the process that serves it instead of reading the pipe's own
 * descriptor. FakeGetSecurityInfo goes from the pipe handle to the server's process, from there to
 * its token, and lets DefaultOwnerOf choose the owner as SDDL text, which Windows then converts to
 * a descriptor for the caller. InstallPipeOwnerFake puts the one-entry table in place and the
 * scoped class withdraws it again.
 */
#include "tests/support/fakes/ipc_fake_windows.h"

#include <windows.h>
// sddl.h and aclapi.h need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "lib/ipc/pipe_security_calls_windows.h"

namespace dz::testing {
namespace {

// Asks twice, first for the size and then for the data. An empty result means failure; SIDs in the
// data point into the returned buffer, so it must outlive them.
std::vector<BYTE> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<BYTE> buf(size == 0 ? 1 : size);
  if (!GetTokenInformation(token, what, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    buf.clear();
  }
  return buf;
}

// The SDDL owner Windows gives what `token` creates.
std::wstring DefaultOwnerOf(HANDLE token) {
  std::vector<BYTE> user = TokenInfo(token, TokenUser);
  std::vector<BYTE> groups = TokenInfo(token, TokenGroups);
  if (user.empty() || groups.empty()) return L"";
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // Checked before the groups, since a LocalSystem token also carries Administrators and would
  // otherwise be answered as BA.
  if (IsWellKnownSid(user_sid, WinLocalSystemSid)) return L"SY";
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = list->Groups[i];
    // An administrator's unelevated token still lists Administrators, but for deny only, and so
    // falls through to the user's own SID.
    if ((g.Attributes & SE_GROUP_ENABLED) != 0 &&
        (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0 &&
        IsWellKnownSid(g.Sid, WinBuiltinAdministratorsSid)) {
      return L"BA";
    }
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user_sid, &text)) return L"";
  std::wstring out = text;
  LocalFree(text);
  return out;
}

DWORD WINAPI FakeGetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE, SECURITY_INFORMATION info,
                                 PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                 PSECURITY_DESCRIPTOR* descriptor) {
  if (info != OWNER_SECURITY_INFORMATION || owner == nullptr || descriptor == nullptr ||
      group != nullptr || dacl != nullptr || sacl != nullptr) {
    return ERROR_INVALID_PARAMETER;  // only what the client asks
  }
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(handle, &pid)) return GetLastError();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError();
  HANDLE token = nullptr;
  BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  // Saved before CloseHandle, which may overwrite the last error.
  DWORD err = GetLastError();
  CloseHandle(process);
  if (!opened) return err;
  std::wstring sddl = L"O:" + DefaultOwnerOf(token);
  CloseHandle(token);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return GetLastError();
  }
  BOOL defaulted = FALSE;
  // owner points into sd, so it lasts until the caller releases the descriptor with LocalFree.
  GetSecurityDescriptorOwner(sd, owner, &defaulted);
  *descriptor = sd;
  return ERROR_SUCCESS;
}

const ipc::PipeSecurityCalls kFakeCalls{&FakeGetSecurityInfo};

}  // namespace

void InstallPipeOwnerFake() { ipc::SetPipeSecurityCallsForTesting(&kFakeCalls); }

ScopedPipeOwnerFake::ScopedPipeOwnerFake() { InstallPipeOwnerFake(); }

ScopedPipeOwnerFake::~ScopedPipeOwnerFake() { ipc::SetPipeSecurityCallsForTesting(nullptr); }

}  // namespace dz::testing
