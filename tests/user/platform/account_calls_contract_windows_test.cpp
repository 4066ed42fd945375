// The contract of the account call table, run against the in-memory
// database ("fake") and against the machine's own calls ("system"). Under
// Wine the system runs the cases whose calls Wine implements (the SID and
// computer-name look-ups, an unknown user's status); the account, group
// and session cases need a real Windows machine and run there with
// DZ_REAL_WINDOWS=1 (they create and delete one scratch account).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>

#include "lib/base/utf16_windows.h"
#include "lib/user/platform/account_calls_windows.h"
#include "tests/support/fakes/user_fake_windows.h"

namespace dz::user::platform {
namespace {

using testing::FakeAccountDb;
using testing::ScopedAccountFake;

// Only the exact value "1" counts; an unset variable or any other text keeps the account cases
// skipped.
bool onRealWindows() {
  const char* real = std::getenv("DZ_REAL_WINDOWS");
  return real != nullptr && std::string_view(real) == "1";
}

class AccountCallsContract : public ::testing::TestWithParam<std::string> {
 protected:
  // The built-in accounts are added before the fake goes in. For "system" fake_ stays null, so the
  // same tests reach the machine's own calls.
  void SetUp() override {
    if (GetParam() == "fake") {
      db_.AddBuiltinAccounts();
      fake_ = std::make_unique<ScopedAccountFake>(db_);
    }
  }
  // The table is fetched anew on each use, so it is the one installed by SetUp.
  const AccountCalls& calls() { return AccountCallsInUse(); }
  // The cases Wine's own calls cannot answer.
  bool NeedsRealWindows() {
    if (GetParam() == "fake" || onRealWindows()) return false;
    return true;
  }

  // Finds the group's name from its SID, since Windows translates the built-in group names and a
  // literal "Administrators" would fail on other languages. The look-up takes two calls: one to
  // learn the lengths, one to fill the buffers.
  std::wstring GroupName(WELL_KNOWN_SID_TYPE kind) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    EXPECT_TRUE(calls().CreateWellKnownSid(kind, nullptr, sid, &size));
    DWORD name_len = 0, domain_len = 0;
    SID_NAME_USE use{};
    EXPECT_FALSE(
        calls().LookupAccountSidW(nullptr, sid, nullptr, &name_len, nullptr, &domain_len, &use));
    // The last error must be read right after the failing call, before another call can replace
    // it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The required length includes the terminating zero, so 1 would mean an empty name.
    EXPECT_GT(name_len, 1u);
    EXPECT_GT(domain_len, 1u);
    std::wstring name(name_len, L'\0'), domain(domain_len, L'\0');
    EXPECT_TRUE(calls().LookupAccountSidW(nullptr, sid, name.data(), &name_len, domain.data(),
                                          &domain_len, &use));
    EXPECT_EQ(name_len, wcslen(name.c_str())) << "the length without the terminating zero";
    // Windows reports local groups as aliases.
    EXPECT_EQ(use, SidTypeAlias);
    // The buffer was sized with the terminator: "Users" needs 6 characters at first and is cut to
    // 5 here.
    name.resize(name_len);
    return name;
  }

  // Asks with a buffer of one character, too small for any name plus its terminator, and then with
  // the size reported. This call signals the short buffer with ERROR_MORE_DATA, not with
  // ERROR_INSUFFICIENT_BUFFER as the SID look-up does. For a name of four characters the size is 5
  // after the first call and 4 after the second.
  std::wstring Computer() {
    wchar_t small[1];
    DWORD size = 1;
    EXPECT_FALSE(calls().GetComputerNameExW(ComputerNamePhysicalNetBIOS, small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    std::wstring name(size, L'\0');
    EXPECT_TRUE(calls().GetComputerNameExW(ComputerNamePhysicalNetBIOS, name.data(), &size));
    name.resize(size);
    return name;
  }

  NET_API_STATUS Members(bool add, const std::wstring& group, const std::wstring& member) {
    LOCALGROUP_MEMBERS_INFO_3 info{const_cast<wchar_t*>(member.c_str())};
    auto call = add ? calls().NetLocalGroupAddMembers : calls().NetLocalGroupDelMembers;
    return call(nullptr, group.c_str(), 3, reinterpret_cast<LPBYTE>(&info), 1);
  }

  std::vector<std::wstring> LocalGroups(const std::wstring& user) {
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    // The preferred length asks for all entries at once, so no second call is needed. The flag
    // also includes groups the user belongs to indirectly.
    EXPECT_EQ(calls().NetUserGetLocalGroups(nullptr, user.c_str(), 0, LG_INCLUDE_INDIRECT, &buf,
                                            MAX_PREFERRED_LENGTH, &read, &total),
              static_cast<DWORD>(NERR_Success));
    std::vector<std::wstring> out;
    for (DWORD i = 0; i < read; ++i)
      out.emplace_back(reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(buf)[i].lgrui0_name);
    // The names live inside this buffer, so they were copied into `out` before it is freed.
    if (buf != nullptr) calls().NetApiBufferFree(buf);
    return out;
  }

  // Returns the level 20 record, or nothing on any failure, not just for an unknown user.
  std::optional<USER_INFO_20> Info20(const std::wstring& user, std::wstring* full_name) {
    LPBYTE buf = nullptr;
    NET_API_STATUS status = calls().NetUserGetInfo(nullptr, user.c_str(), 20, &buf);
    if (status != NERR_Success) return std::nullopt;
    USER_INFO_20 info = *reinterpret_cast<USER_INFO_20*>(buf);
    if (full_name != nullptr) *full_name = info.usri20_full_name;
    // These pointers lead into the buffer freed below. Clearing them keeps the returned copy from
    // carrying dangling addresses; the full name has been copied out by then.
    info.usri20_name = info.usri20_full_name = info.usri20_comment = nullptr;
    calls().NetApiBufferFree(buf);
    return info;
  }

  FakeAccountDb db_;
  std::unique_ptr<ScopedAccountFake> fake_;
};

TEST_P(AccountCallsContract, WellKnownGroupsHaveNames) {
  EXPECT_FALSE(GroupName(WinBuiltinAdministratorsSid).empty());
  EXPECT_FALSE(GroupName(WinBuiltinUsersSid).empty());
  // Different SIDs must give different names, which a table answering with one fixed name would
  // fail.
  EXPECT_NE(GroupName(WinBuiltinAdministratorsSid), GroupName(WinBuiltinUsersSid));
}

TEST_P(AccountCallsContract, TheComputerHasANetbiosName) {
  std::wstring name = Computer();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), static_cast<size_t>(MAX_COMPUTERNAME_LENGTH));
}

TEST_P(AccountCallsContract, AnUnknownUserIsNotFound) {
  LPBYTE buf = nullptr;
  EXPECT_EQ(calls().NetUserGetInfo(nullptr, L"dz-no-such-user", 0, &buf),
            static_cast<DWORD>(NERR_UserNotFound));
  // On failure no buffer is handed out, so there is nothing to free.
  EXPECT_EQ(buf, nullptr);
}

TEST_P(AccountCallsContract, TheBuiltinAdministratorIsListedWithRid500) {
  if (NeedsRealWindows()) GTEST_SKIP() << "needs a real Windows machine (DZ_REAL_WINDOWS=1)";
  LPBYTE buf = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  ASSERT_EQ(calls().NetUserEnum(nullptr, 20, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH,
                                &read, &total, &resume),
            static_cast<DWORD>(NERR_Success));
  auto* users = reinterpret_cast<USER_INFO_20*>(buf);
  bool found = false;
  for (DWORD i = 0; i < read; ++i) {
    EXPECT_NE(users[i].usri20_flags & UF_NORMAL_ACCOUNT, 0u);
    // The built-in administrator keeps the relative id 500 even when it has been renamed, so the
    // test looks for the number and not for a name.
    found = found || users[i].usri20_user_id == 500;
  }
  calls().NetApiBufferFree(buf);
  EXPECT_TRUE(found);
  // An unsupported level must be refused with its own status.
  EXPECT_EQ(calls().NetUserEnum(nullptr, 99, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH,
                                &read, &total, &resume),
            static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

// One scratch account through every account and group call the platform
// makes, with the statuses it relies on.
TEST_P(AccountCallsContract, AnAccountsLifeWithTheDocumentedStatuses) {
  if (NeedsRealWindows()) GTEST_SKIP() << "needs a real Windows machine (DZ_REAL_WINDOWS=1)";
  // The process id keeps parallel runs apart, and the remainder keeps the name short: process
  // 123456 gives "dzct23456", 9 characters, within the 20 that Windows allows for a user name.
  const std::wstring name = L"dzct" + std::to_wstring(GetCurrentProcessId() % 100000);
  const std::wstring renamed = name + L"r";
  // Mixes upper and lower case, digits and punctuation, so that a password complexity policy
  // accepts it.
  std::wstring password = L"Ct-" + std::to_wstring(GetTickCount64()) + L"-x!Q";
  USER_INFO_1 add{};
  add.usri1_name = const_cast<wchar_t*>(name.c_str());
  add.usri1_password = password.data();
  add.usri1_priv = USER_PRIV_USER;
  add.usri1_flags = 0x10241;
  DWORD field = 0;
  ASSERT_EQ(calls().NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&add), &field),
            static_cast<DWORD>(NERR_Success));
  EXPECT_EQ(calls().NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&add), &field),
            static_cast<DWORD>(NERR_UserExists));

  auto info = Info20(name, nullptr);
  ASSERT_TRUE(info.has_value());
  // Windows numbers created accounts from 1000 upwards; lower ids belong to built-in ones.
  EXPECT_GE(info->usri20_user_id, 1000u);
  EXPECT_NE(info->usri20_flags & UF_NORMAL_ACCOUNT, 0u);
  EXPECT_EQ(info->usri20_flags & UF_ACCOUNTDISABLE, 0u);

  // Level 0 sets the name itself. From here on the account answers only to `renamed`, which the
  // later calls use.
  USER_INFO_0 to{const_cast<wchar_t*>(renamed.c_str())};
  ASSERT_EQ(
      calls().NetUserSetInfo(nullptr, name.c_str(), 0, reinterpret_cast<LPBYTE>(&to), nullptr),
      static_cast<DWORD>(NERR_Success));
  EXPECT_FALSE(Info20(name, nullptr).has_value());
  // Renaming onto a taken name (the built-in administrator's, whatever it is).
  USER_INFO_0 onto{const_cast<wchar_t*>(L"Guest")};
  EXPECT_EQ(
      calls().NetUserSetInfo(nullptr, renamed.c_str(), 0, reinterpret_cast<LPBYTE>(&onto), nullptr),
      static_cast<DWORD>(NERR_UserExists));

  // Level 1008 replaces all flags at once, so the disable bit is added to those read earlier;
  // passing the bit alone would drop the others.
  USER_INFO_1008 flags{info->usri20_flags | UF_ACCOUNTDISABLE};
  ASSERT_EQ(calls().NetUserSetInfo(nullptr, renamed.c_str(), 1008, reinterpret_cast<LPBYTE>(&flags),
                                   nullptr),
            static_cast<DWORD>(NERR_Success));
  std::wstring full;
  USER_INFO_1011 full_name{const_cast<wchar_t*>(L"Contract Case")};
  ASSERT_EQ(calls().NetUserSetInfo(nullptr, renamed.c_str(), 1011,
                                   reinterpret_cast<LPBYTE>(&full_name), nullptr),
            static_cast<DWORD>(NERR_Success));
  // Reads the account again to see that both changes were stored and that setting the full name
  // did not undo the disabling.
  info = Info20(renamed, &full);
  ASSERT_TRUE(info.has_value());
  EXPECT_NE(info->usri20_flags & UF_ACCOUNTDISABLE, 0u);
  EXPECT_EQ(full, L"Contract Case");

  std::wstring admins = GroupName(WinBuiltinAdministratorsSid);
  std::wstring users = GroupName(WinBuiltinUsersSid);
  std::wstring member = Computer() + L"\\" + renamed;
  EXPECT_EQ(Members(true, users, member), static_cast<DWORD>(ERROR_MEMBER_IN_ALIAS))
      << "a new account is one of the Users";
  // The order of these calls carries the test: removing before adding shows the "not a member"
  // status, adding makes the group appear in the user's list, and the second removal succeeds
  // because the membership now exists.
  EXPECT_EQ(Members(false, admins, member), static_cast<DWORD>(ERROR_MEMBER_NOT_IN_ALIAS));
  EXPECT_EQ(Members(true, admins, member), static_cast<DWORD>(NERR_Success));
  auto groups = LocalGroups(renamed);
  EXPECT_NE(std::find(groups.begin(), groups.end(), admins), groups.end());
  EXPECT_EQ(Members(false, admins, member), static_cast<DWORD>(NERR_Success));
  // An unknown member and an unknown group give different statuses, so a caller can tell which of
  // the two is missing.
  EXPECT_EQ(Members(true, admins, Computer() + L"\\dz-no-such-user"),
            static_cast<DWORD>(ERROR_NO_SUCH_MEMBER));
  EXPECT_EQ(Members(true, L"dz-no-such-group", member), static_cast<DWORD>(NERR_GroupNotFound));

  // Done while the account still exists, so the level is the only thing wrong with the call.
  EXPECT_EQ(calls().NetUserSetInfo(nullptr, renamed.c_str(), 99, reinterpret_cast<LPBYTE>(&flags),
                                   nullptr),
            static_cast<DWORD>(ERROR_INVALID_LEVEL));
  ASSERT_EQ(calls().NetUserDel(nullptr, renamed.c_str()), static_cast<DWORD>(NERR_Success));
  // Deleting or changing a deleted account reports an unknown user, not success.
  EXPECT_EQ(calls().NetUserDel(nullptr, renamed.c_str()), static_cast<DWORD>(NERR_UserNotFound));
  EXPECT_EQ(calls().NetUserSetInfo(nullptr, renamed.c_str(), 1008, reinterpret_cast<LPBYTE>(&flags),
                                   nullptr),
            static_cast<DWORD>(NERR_UserNotFound));
}

// The session this test runs in is listed with its user's name; an unknown
// session cannot be logged off.
TEST_P(AccountCallsContract, SessionsNameTheirUsers) {
  if (NeedsRealWindows()) GTEST_SKIP() << "needs a real Windows machine (DZ_REAL_WINDOWS=1)";
  DWORD own = 0;
  if (GetParam() == "fake") {
    // The lock is held while the session list is replaced and released at the end of this block,
    // before the calls below read the list.
    auto lock = db_.Lock();
    // Session 0 has no user name, so a name must be looked up for the right session; `own` points
    // at the one that has a user.
    db_.sessions = {{0, ""}, {1, "Administrator"}};
    own = 1;
  } else {
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
  }
  WTS_SESSION_INFOW* list = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(calls().WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
  bool listed = false;
  for (DWORD i = 0; i < count; ++i) listed = listed || list[i].SessionId == own;
  // Session data is released with WTSFreeMemory; NetApiBufferFree belongs to the Net calls.
  calls().WTSFreeMemory(list);
  EXPECT_TRUE(listed);
  LPWSTR user = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(calls().WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, own, WTSUserName,
                                                  &user, &bytes));
  // More than one character means that the name is not just a terminator.
  EXPECT_GT(bytes, sizeof(wchar_t));
  // The size is in bytes and counts the terminator: "Administrator" has 13 characters, so (13 + 1)
  // * 2 = 28.
  EXPECT_EQ((std::wcslen(user) + 1) * sizeof(wchar_t), bytes);
  calls().WTSFreeMemory(user);
  EXPECT_FALSE(calls().WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 4242, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CTX_WINSTATION_NOT_FOUND));
}

// The parameter doubles as the suffix of the test name and so may hold only letters, digits and
// underscores. SetUp and NeedsRealWindows compare it with "fake", so renaming it here alone would
// run that case against the real system.
INSTANTIATE_TEST_SUITE_P(FakeAndSystem, AccountCallsContract, ::testing::Values("fake", "system"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dz::user::platform
