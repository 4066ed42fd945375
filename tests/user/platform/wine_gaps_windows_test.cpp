// The account calls Wine 8 does not implement, each pinned as it behaves
// today: the real call runs in a child (this binary again, with only
// WineGapChild.Call selected), so a call that aborts takes only the child
// with it. When one of these tests fails, Wine has fixed the call: remove
// its fake (tests/support/fakes/user_fake_windows.h) and let the contract
// suite run the real call.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/utf16_windows.h"
#include "lib/user/platform/account_calls_windows.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_gap_windows.h"

namespace dz::user::platform {
namespace {

constexpr char kCallVar[] = "DZ_WINE_GAP_CALL";
constexpr char kArgVar[] = "DZ_WINE_GAP_ARG";
constexpr wchar_t kNoSuchUser[] = L"dz-no-such-user";
constexpr char kFixed[] =
    "Wine has fixed this call: remove its fake and let the contract suite "
    "run the real call";

// Runs one real call and describes what it answered; `arg` names the
// account where the call needs one.
std::string runRealCall(std::string_view call, const std::wstring& arg) {
  const AccountCalls& c = SystemAccountCalls();
  if (call == "NetUserSetInfo") {
    USER_INFO_1008 flags{UF_SCRIPT | UF_NORMAL_ACCOUNT};
    return fmt::format("status={}", c.NetUserSetInfo(nullptr, kNoSuchUser, 1008,
                                                     reinterpret_cast<LPBYTE>(&flags), nullptr));
  }
  if (call == "NetUserEnum1" || call == "NetUserEnum20") {
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0, resume = 0;
    NET_API_STATUS status =
        c.NetUserEnum(nullptr, call == "NetUserEnum1" ? 1 : 20, FILTER_NORMAL_ACCOUNT, &buf,
                      MAX_PREFERRED_LENGTH, &read, &total, &resume);
    std::string listed;
    for (DWORD i = 0; call == "NetUserEnum20" && i < read; ++i) {
      const auto& u = reinterpret_cast<USER_INFO_20*>(buf)[i];
      listed += fmt::format(" rid={} flags={:#x}", u.usri20_user_id, u.usri20_flags);
    }
    if (buf != nullptr) c.NetApiBufferFree(buf);
    return fmt::format("status={} read={}{}", status, read, listed);
  }
  if (call == "NetUserGetInfo" || call == "NetUserGetInfo20") {
    LPBYTE buf = nullptr;
    NET_API_STATUS status =
        c.NetUserGetInfo(nullptr, arg.c_str(), call == "NetUserGetInfo20" ? 20 : 0, &buf);
    if (buf != nullptr) c.NetApiBufferFree(buf);
    return fmt::format("status={}", status);
  }
  if (call == "NetUserAdd") {
    std::wstring name = arg;
    std::wstring password = L"Gap-" + std::to_wstring(GetTickCount64()) + L"-x!";
    USER_INFO_1 info{};
    info.usri1_name = name.data();
    info.usri1_password = password.data();
    info.usri1_priv = USER_PRIV_USER;
    info.usri1_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
    DWORD field = 0;
    NET_API_STATUS added = c.NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&info), &field);
    LPBYTE buf = nullptr;
    NET_API_STATUS read = c.NetUserGetInfo(nullptr, name.c_str(), 0, &buf);
    if (buf != nullptr) c.NetApiBufferFree(buf);
    return fmt::format("status={} read={}", added, read);
  }
  if (call == "NetLocalGroupAddMembers") {
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    c.GetComputerNameExW(ComputerNamePhysicalNetBIOS, computer, &size);
    std::wstring member = std::wstring(computer, size) + L"\\" + kNoSuchUser;
    LOCALGROUP_MEMBERS_INFO_3 info{member.data()};
    return fmt::format("status={}", c.NetLocalGroupAddMembers(nullptr, L"Users", 3,
                                                              reinterpret_cast<LPBYTE>(&info), 1));
  }
  if (call == "NetUserGetLocalGroups") {
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    NET_API_STATUS status = c.NetUserGetLocalGroups(nullptr, kNoSuchUser, 0, LG_INCLUDE_INDIRECT,
                                                    &buf, MAX_PREFERRED_LENGTH, &read, &total);
    if (buf != nullptr) c.NetApiBufferFree(buf);
    return fmt::format("status={} read={}", status, read);
  }
  if (call == "WTSEnumerateSessionsW") {
    WTS_SESSION_INFOW* list = nullptr;
    DWORD count = 0;
    BOOL ok = c.WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count);
    if (list != nullptr) c.WTSFreeMemory(list);
    return fmt::format("ok={} count={}", ok, count);
  }
  if (call == "WTSLogoffSession") {
    SetLastError(0);
    BOOL ok = c.WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 4242, FALSE);
    return fmt::format("ok={} error={}", ok, GetLastError());
  }
  return "unknown call";
}

// The child's side: selected only by the parent, with the call to run named
// in the environment.
TEST(WineGapChild, Call) {
  const char* call = std::getenv(kCallVar);
  if (call == nullptr) GTEST_SKIP() << "runs only as the child of a Wine gap test";
  const char* arg = std::getenv(kArgVar);
  std::string answer = runRealCall(call, Widen(arg != nullptr ? arg : ""));
  std::printf("wine-gap %s\n", answer.c_str());
  std::fflush(stdout);
}

struct ChildRun {
  std::optional<int> exit_code;
  std::string answer;  // what follows "wine-gap ", or "" when nothing came
  std::string output;  // everything the child wrote
};

ChildRun runInChild(std::string_view call, std::string_view arg = {}) {
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  testing::TempDir dir;
  std::string log = dir.Sub("child.log");
  testing::Subprocess child({Narrow(std::wstring_view(exe, n)), "--gtest_filter=WineGapChild.Call"},
                            {{kCallVar, std::string(call)}, {kArgVar, std::string(arg)}}, log);
  ChildRun run;
  run.exit_code = child.Wait(std::chrono::minutes(2));
  std::string text = testing::ReadText(log);
  run.output = text;
  if (size_t at = text.find("wine-gap "); at != std::string::npos) {
    run.answer = text.substr(at + 9, text.find('\n', at) - at - 9);
    if (!run.answer.empty() && run.answer.back() == '\r') run.answer.pop_back();
  }
  return run;
}

class WineGapTest : public ::testing::Test {
 protected:
  // Whatever the environment says: on a real machine these children would
  // create an account and change real ones.
  void SetUp() override {
    if (!testing::UnderWine()) {
      GTEST_SKIP() << "pins Wine's behaviour; this is not Wine (no ntdll wine_get_version)";
    }
  }
};

// "Call from ... to unimplemented function netapi32.dll.NetUserSetInfo,
// aborting": the rename, full-name and flag writes all end the process.
// The abort as measured: Wine's exit code for a call to an unimplemented
// function, so that a child Wine failed to start (or that crashed otherwise)
// does not pass for the gap. (Wine's "unimplemented function
// netapi32.dll.NetUserSetInfo, aborting" goes to Wine's own standard error,
// not to the child's redirected handle, so only the code can be asserted.)
TEST_F(WineGapTest, NetUserSetInfoAbortsTheProcess) {
  ChildRun run = runInChild("NetUserSetInfo");
  ASSERT_TRUE(run.exit_code.has_value());
  EXPECT_EQ(static_cast<unsigned>(*run.exit_code), testing::kWineUnimplementedExit)
      << "exit code " << *run.exit_code << ": " << kFixed << "\n"
      << run.output;
  EXPECT_EQ(run.answer, "") << kFixed;
}

// Level 1 gives 124; level 20, the one the platform reads (it carries the
// RID), lists Wine's own user alone: never the built-in accounts.
TEST_F(WineGapTest, NetUserEnumAnswersInvalidLevelOrOnlyWinesUser) {
  ChildRun one = runInChild("NetUserEnum1");
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.answer, "status=124 read=0") << kFixed;
  ChildRun twenty = runInChild("NetUserEnum20");
  EXPECT_EQ(twenty.exit_code, 0);
  EXPECT_EQ(twenty.answer, "status=0 read=1 rid=1000 flags=0x200") << kFixed;
}

// The account is added to a list of the calling process only: that process
// finds it, the next one does not, and no account exists on the machine.
TEST_F(WineGapTest, NetUserAddFakesSuccess) {
  std::string name = fmt::format("dzgap{}", GetCurrentProcessId() % 100000);
  ChildRun added = runInChild("NetUserAdd", name);
  EXPECT_EQ(added.exit_code, 0);
  EXPECT_EQ(added.answer, "status=0 read=0") << kFixed;
  ChildRun read = runInChild("NetUserGetInfo", name);
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.answer, "status=2221") << kFixed;
}

// Level 20 (the one that carries the RID and the flags) fails with 2140
// (NERR_InternalError) even for Wine's own user, which level 0 finds;
// Windows answers 0 with the account's RID.
TEST_F(WineGapTest, NetUserGetInfoAtLevel20FailsForWinesOwnUser) {
  wchar_t user[UNLEN + 1];
  DWORD size = UNLEN + 1;
  ASSERT_TRUE(GetUserNameW(user, &size)) << GetLastError();
  std::string name = Narrow(std::wstring_view(user, size - 1));
  ChildRun found = runInChild("NetUserGetInfo", name);
  EXPECT_EQ(found.exit_code, 0);
  EXPECT_EQ(found.answer, "status=0") << name << " is Wine's own user at level 0";
  ChildRun twenty = runInChild("NetUserGetInfo20", name);
  EXPECT_EQ(twenty.exit_code, 0);
  EXPECT_EQ(twenty.answer, "status=2140") << kFixed;
}

TEST_F(WineGapTest, NetLocalGroupAddMembersFakesSuccess) {
  ChildRun run = runInChild("NetLocalGroupAddMembers");
  EXPECT_EQ(run.exit_code, 0);
  // Windows answers 1387 (no such member) for an account that does not exist.
  EXPECT_EQ(run.answer, "status=0") << kFixed;
}

TEST_F(WineGapTest, NetUserGetLocalGroupsFakesSuccess) {
  ChildRun run = runInChild("NetUserGetLocalGroups");
  EXPECT_EQ(run.exit_code, 0);
  // Windows answers 2221 (user not found); Wine lists one group.
  EXPECT_EQ(run.answer, "status=0 read=1") << kFixed;
}

TEST_F(WineGapTest, WTSEnumerateSessionsListsNoSession) {
  ChildRun run = runInChild("WTSEnumerateSessionsW");
  EXPECT_EQ(run.exit_code, 0);
  // Windows always has session 0 (services) and the one this test runs in.
  EXPECT_EQ(run.answer, "ok=1 count=0") << kFixed;
}

TEST_F(WineGapTest, WTSLogoffSessionIsNotImplemented) {
  ChildRun run = runInChild("WTSLogoffSession");
  EXPECT_EQ(run.exit_code, 0);
  // Windows answers ERROR_CTX_WINSTATION_NOT_FOUND (7022) for a session
  // that does not exist; Wine's stub ERROR_CALL_NOT_IMPLEMENTED for any.
  EXPECT_EQ(run.answer, fmt::format("ok=0 error={}", ERROR_CALL_NOT_IMPLEMENTED)) << kFixed;
}

}  // namespace
}  // namespace dz::user::platform
