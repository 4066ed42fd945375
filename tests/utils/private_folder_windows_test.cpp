// The data folder's access list on Windows. Wine accepts a folder's list and
// keeps none of it (WineGap below pins that), so the check and the repair
// run on the fake's store of the two calls; what the agent writes is read
// back through the same call table it reads with. That the list keeps other
// accounts out is for a real machine to confirm (PrivateFolderContract
// below, DZ_REAL_WINDOWS=1).

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/base/utf16_windows.h"
#include "lib/utils/folder_security_calls_windows.h"
#include "lib/utils/private_folder.h"
#include "tests/support/fakes/folder_fake_windows.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_gap_windows.h"

namespace dz::utils {
namespace {

using testing::LogCapture;
using testing::ScopedFolderSecurityFake;
using testing::TempDir;

struct ReadBack {
  bool is_protected = false;
  std::vector<std::string> entries;  // "S-1-5-18 mask=1f01ff flags=3"
};

ReadBack ReadAcl(const std::string& path,
                 const FolderSecurityCalls& calls = FolderSecurityCallsInUse()) {
  ReadBack out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(
      calls.get_named_security_info(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &sd),
      static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (sd && GetSecurityDescriptorControl(sd, &control, &revision)) {
    out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  }
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char* sid = nullptr;
    ConvertSidToStringSidA(&allowed->SidStart, &sid);
    out.entries.push_back(
        std::string(sid ? sid : "?") + " type=" + std::to_string(allowed->Header.AceType) +
        " mask=" + std::to_string(allowed->Mask) +
        " flags=" + std::to_string(allowed->Header.AceFlags & VALID_INHERIT_FLAGS));
    LocalFree(sid);
  }
  LocalFree(sd);
  return out;
}

// An access list as an operator might leave it: Users may read, and the
// parent's entries flow in.
void OpenToUsers(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::wstring wide = Widen(path);
  ASSERT_EQ(FolderSecurityCallsInUse().set_named_security_info(
                wide.data(), SE_FILE_OBJECT,
                DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
}

const std::string kFullControl = std::to_string(FILE_ALL_ACCESS);
const std::string kInherited = std::to_string(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);

TEST(PrivateFolderWindows, MadePrivateReadsBackAsSystemAndAdministratorsProtected) {
  ScopedFolderSecurityFake fake;
  TempDir dir;
  const std::string folder = dir.Sub("DizaVezereraDered");
  ASSERT_TRUE(CreateDirectoryW(Widen(folder).c_str(), nullptr));

  ASSERT_TRUE(MakeFolderPrivate(folder));
  ReadBack acl = ReadAcl(folder);
  EXPECT_TRUE(acl.is_protected);
  const std::vector<std::string> want = {
      "S-1-5-18 type=0 mask=" + kFullControl + " flags=" + kInherited,
      "S-1-5-32-544 type=0 mask=" + kFullControl + " flags=" + kInherited};
  EXPECT_EQ(acl.entries, want);
  auto access = CheckFolderAccess(folder);
  ASSERT_TRUE(access) << access.error().message();
  EXPECT_EQ(access->open, "");
  EXPECT_EQ(DescribeDataFolderAccess(folder), "data folder: private");
}

TEST(PrivateFolderWindows, AnOpenListIsNamedLoggedAndMadePrivate) {
  ScopedFolderSecurityFake fake;
  TempDir dir;
  const std::string folder = dir.Sub("DizaVezereraDered");
  ASSERT_TRUE(CreateDirectoryW(Widen(folder).c_str(), nullptr));
  OpenToUsers(folder);

  auto access = CheckFolderAccess(folder);
  ASSERT_TRUE(access) << access.error().message();
  EXPECT_NE(access->open.find("inherits its parent's access list"), std::string::npos)
      << access->open;
  EXPECT_NE(access->open.find("Users may read"), std::string::npos) << access->open;
  EXPECT_EQ(access->open.find("SYSTEM"), std::string::npos) << access->open;

  LogCapture log;
  ASSERT_TRUE(KeepFolderPrivate(folder));
  EXPECT_TRUE(log.Has("level=error")) << log.Text();
  // The log line quotes its message: "BUILTIN\Users" appears as "BUILTIN\\Users".
  std::string logged = access->open;
  for (size_t at = 0; (at = logged.find('\\', at)) != std::string::npos; at += 2) {
    logged.insert(at, 1, '\\');
  }
  EXPECT_TRUE(log.Has("was open to others (" + logged + "), making it private")) << log.Text();
  EXPECT_TRUE(ReadAcl(folder).is_protected);
  EXPECT_EQ(DescribeDataFolderAccess(folder), "data folder: private");
}

// Wine keeps no list a program sets: a folder made private reads back as
// Wine's own list (its user, SYSTEM, Everyone may read), inherited. When
// this fails, Wine stores lists and the fake can go.
TEST(WineGap, AFoldersAccessListIsNotStored) {
  if (!testing::UnderWine()) GTEST_SKIP() << "pins a gap of Wine; this is not Wine";
  TempDir dir;
  const std::string folder = dir.Sub("DizaVezereraDered");
  ASSERT_TRUE(CreateDirectoryW(Widen(folder).c_str(), nullptr));
  ASSERT_TRUE(MakeFolderPrivate(folder));  // the real calls: accepted
  ReadBack acl = ReadAcl(folder, RealFolderSecurityCalls());
  EXPECT_FALSE(acl.is_protected);
  EXPECT_TRUE(std::any_of(acl.entries.begin(), acl.entries.end(), [](const std::string& e) {
    return e.starts_with("S-1-1-0 ");
  })) << "Everyone is still in the list";
  auto access = CheckFolderAccess(folder);
  ASSERT_TRUE(access);
  EXPECT_NE(access->open.find("Everyone may read"), std::string::npos) << access->open;
}

// On a real machine: a standard user's token cannot open a file inside the
// private folder (the access check itself; Wine grants everything).
TEST(PrivateFolderContract, AStandardUserCannotReadInside) {
  if (!testing::OnRealWindows()) GTEST_SKIP() << "needs a real Windows machine (DZ_REAL_WINDOWS=1)";
  TempDir dir;
  const std::string folder = dir.Sub("DizaVezereraDered");
  ASSERT_TRUE(CreateDirectoryW(Widen(folder).c_str(), nullptr));
  ASSERT_TRUE(MakeFolderPrivate(folder));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(
                Widen(folder).c_str(), SE_FILE_OBJECT,
                DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                nullptr, nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // This token with Administrators made deny-only: a standard user's rights.
  HANDLE process_token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token));
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  SID_AND_ATTRIBUTES disable{administrators, 0};
  HANDLE restricted = nullptr;
  ASSERT_TRUE(
      CreateRestrictedToken(process_token, 0, 1, &disable, 0, nullptr, 0, nullptr, &restricted));
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateToken(restricted, SecurityImpersonation, &impersonation));
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = TRUE;
  ASSERT_TRUE(AccessCheck(sd, impersonation, FILE_GENERIC_READ, &mapping, &privileges,
                          &privileges_size, &granted, &allowed));
  EXPECT_FALSE(allowed) << "an administrator's token without Administrators may not read";
  CloseHandle(impersonation);
  CloseHandle(restricted);
  CloseHandle(process_token);
  LocalFree(sd);
}

}  // namespace
}  // namespace dz::utils
