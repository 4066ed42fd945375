// The seam of the system facts (SystemCalls): the contract the fake and the
// real WMI both keep, the facts that only the fake can show under Wine, and
// the Wine gap that the fake stands in for.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/system/system.h"
#include "lib/system/system_calls_windows.h"
#include "tests/support/fakes/system_fake_windows.h"
#include "tests/support/log_capture.h"
#include "tests/support/wine_gap_windows.h"

namespace dz::system {
namespace {

using testing::ScopedSystemFake;
using testing::SystemFakeState;

std::wstring EncryptionQuery(const std::string& drive) {
  return L"SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = '" +
         std::wstring(drive.begin(), drive.end()) + L"'";
}

enum class Table { kFake, kReal };

class SystemCallsContract : public ::testing::TestWithParam<Table> {
 protected:
  void SetUp() override {
    if (GetParam() == Table::kFake) fake_ = std::make_unique<ScopedSystemFake>(SystemFakeState{});
  }
  std::unique_ptr<ScopedSystemFake> fake_;
};

TEST_P(SystemCallsContract, TheOperatingSystemClassAnswersOneRow) {
  auto rows =
      RunWmiQuery(SystemCallsInUse().wmi_query, kWmiDefaultNamespace,
                  L"SELECT Caption, Version FROM Win32_OperatingSystem", {L"Caption", L"Version"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0]["Caption"].empty());
  EXPECT_FALSE((*rows)[0]["Version"].empty());
}

TEST_P(SystemCallsContract, TheEncryptionQueryAnswersAtMostOneRowOrNoNamespace) {
  auto rows = RunWmiQuery(SystemCallsInUse().wmi_query, kWmiVolumeEncryptionNamespace,
                          EncryptionQuery("C:"), {L"ProtectionStatus"});
  // Wine has no such namespace (WineGap.NoVolumeEncryptionNamespace): the
  // fake's default answers the same, so both tables are held to it there.
  if (testing::UnderWine()) {
    ASSERT_FALSE(rows) << "rows where Wine has no namespace";
  }
  if (!rows) {
    EXPECT_TRUE(Is(rows.error(), ErrWmiInvalidNamespace())) << rows.error().message();
    return;
  }
  ASSERT_LE(rows->size(), 1u);
  for (auto& row : *rows) {
    std::string status = row["ProtectionStatus"];
    EXPECT_TRUE(status == "0" || status == "1" || status == "2") << status;
  }
}

TEST_P(SystemCallsContract, TheEncryptionNamespaceExistsOnWindowsWithBitLocker) {
  if (GetParam() == Table::kReal && !testing::OnRealWindows()) {
    GTEST_SKIP() << "needs a real Windows machine with BitLocker (set DZ_REAL_WINDOWS=1)";
  }
  if (GetParam() == Table::kFake) {
    fake_.reset();
    SystemFakeState bitlocker;
    bitlocker.encryption_namespace = true;
    fake_ = std::make_unique<ScopedSystemFake>(bitlocker);
  }
  auto rows = RunWmiQuery(SystemCallsInUse().wmi_query, kWmiVolumeEncryptionNamespace,
                          EncryptionQuery("C:"), {L"ProtectionStatus"});
  ASSERT_TRUE(rows) << rows.error().message();
}

INSTANTIATE_TEST_SUITE_P(Tables, SystemCallsContract, ::testing::Values(Table::kFake, Table::kReal),
                         [](const auto& info) {
                           return info.param == Table::kFake ? std::string("Fake")
                                                             : std::string("Real");
                         });

TEST(IsDiskEncryptedWindows, RealCallsGiveAnAnswerWithoutError) {
  auto encrypted = Manager().IsDiskEncrypted();
  ASSERT_TRUE(encrypted) << encrypted.error().message();
  if (testing::UnderWine()) {
    EXPECT_FALSE(*encrypted);
  }
}

TEST(IsDiskEncryptedWindows, TheSystemDrivesProtectionStatusDecides) {
  testing::LogCapture log;
  struct Case {
    const char* name;
    SystemFakeState state;
    bool want;
    const char* logged;  // nullptr: nothing asked of the log
  } cases[] = {
      {"protection on", {{{"C:", 1}}, true}, true, nullptr},
      {"protection off", {{{"C:", 0}}, true}, false, nullptr},
      {"protection unknown", {{{"C:", 2}}, true}, false, nullptr},
      {"only another drive is encrypted", {{{"D:", 1}}, true}, false, "IsDiskEncrypted: no data"},
      {"no encryption namespace", {{{"C:", 1}}, false}, false, nullptr},
  };
  for (const Case& c : cases) {
    ScopedSystemFake fake(c.state);
    auto encrypted = Manager().IsDiskEncrypted();
    ASSERT_TRUE(encrypted) << c.name << ": " << encrypted.error().message();
    EXPECT_EQ(*encrypted, c.want) << c.name;
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged)) << c.name;
    }
  }
}

TEST(IsDiskEncryptedWindows, AnyOtherWmiFailureIsReturned) {
  SystemFakeState state;
  state.encryption_namespace = true;
  state.encryption_failure = static_cast<HRESULT>(0x80041003L);  // WBEM_E_ACCESS_DENIED
  ScopedSystemFake fake(state);
  auto encrypted = Manager().IsDiskEncrypted();
  ASSERT_FALSE(encrypted);
  EXPECT_NE(encrypted.error().message().find("0x80041003"), std::string::npos)
      << encrypted.error().message();
}

// A query that answers only once the test lets it, and says when it is in.
HANDLE g_query_entered = nullptr;
HANDLE g_query_may_answer = nullptr;

HRESULT QueryThatWaitsToBeLet(const wchar_t*, const wchar_t*, const std::vector<std::wstring>&,
                              WmiRows* rows) {
  SetEvent(g_query_entered);
  WaitForSingleObject(g_query_may_answer, INFINITE);
  rows->push_back({{"Late", "yes"}});
  return S_OK;
}

TEST(RunWmiQuery, ACallerWithALimitWalksAwayFromAQueryThatHangs) {
  g_query_entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_query_may_answer = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto rows = RunWmiQuery(&QueryThatWaitsToBeLet, kWmiDefaultNamespace, L"SELECT Late FROM Slow",
                          {L"Late"}, std::chrono::seconds(1));
  ASSERT_FALSE(rows);
  // How far its thread got depends on the machine's load: one second is
  // usually enough to be in the query.
  EXPECT_EQ(rows.error().message().rfind(
                "wmi query 'SELECT Late FROM Slow' timed out after 1s (its thread ", 0),
            0u)
      << rows.error().message();

  // The abandoned query answers late, into nothing; the next one, without a
  // limit, waits for its answer.
  ASSERT_EQ(WaitForSingleObject(g_query_entered, INFINITE), WAIT_OBJECT_0);
  SetEvent(g_query_may_answer);
  rows = RunWmiQuery(&QueryThatWaitsToBeLet, kWmiDefaultNamespace, L"SELECT Late FROM Slow",
                     {L"Late"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["Late"], "yes");
  // The events stay open: the abandoned thread may still be on its way out.
}

// Exit codes of the child's observation.
constexpr int kNoNamespace = 1, kAnswered = 2, kOtherFailure = 3;

TEST(WineGap, NoVolumeEncryptionNamespace) {
  if (testing::InWineGapChild()) {
    auto rows = RunWmiQuery(&WmiQueryOnThisThread, kWmiVolumeEncryptionNamespace,
                            EncryptionQuery("C:"), {L"ProtectionStatus"});
    ExitProcess(rows                                         ? kAnswered
                : Is(rows.error(), ErrWmiInvalidNamespace()) ? kNoNamespace
                                                             : kOtherFailure);
  }
  if (!testing::UnderWine()) GTEST_SKIP() << "pins a gap of Wine; this is not Wine";
  auto run = testing::RunCurrentTestInChild();
  EXPECT_EQ(run.exit_code, kNoNamespace)
      << "When this fails, Wine has the volume-encryption namespace now: the encrypted-volume "
         "cases can run on the real calls and the system fake can go.\n"
      << run.output;
}

}  // namespace
}  // namespace dz::system
