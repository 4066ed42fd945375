// The installer run on Windows, under Wine: packages signed at build time by
// a throw-away root (make_signed_packages.sh), that root trusted by the
// machine for the length of the suite; msiexec itself, and a stand-in that
// records how it was started.

#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <msi.h>
#include <sddl.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "lib/auto_update/authenticode_calls_windows.h"
#include "lib/auto_update/auto_update.h"
#include "lib/base/utf16_windows.h"
#include "tests/support/fakes/auto_update_fake_windows.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::auto_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dz::testing::BinaryDir;
using dz::testing::BuiltProgram;
using dz::testing::Eventually;
using dz::testing::LogCapture;
using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::Subprocess;
using dz::testing::TempDir;
using dz::testing::WriteText;

// The tiny package's product code (payload.wxs).
constexpr wchar_t kPayloadProduct[] = L"{4F1B7C2E-93A0-4D6B-8E15-7A2C5D9E0B31}";

// Wine's ntdll exports wine_get_version and Windows' own does not, so finding that export tells
// the two apart without asking for a version number.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Opt-in by environment, and not the opposite of UnderWine(): on a Windows machine without
// DZ_REAL_WINDOWS both return false, and the real-call cases that Wine answers differently are
// skipped. Only the exact value "1" counts.
bool OnRealWindows() {
  const char* flag = std::getenv("DZ_REAL_WINDOWS");
  return flag != nullptr && std::string(flag) == "1";
}

std::string Package(std::string_view name) {
  return (BinaryDir() / "tests/auto_update/packages" / name).string();
}

// Trailing white space is cut because the key is compared whole and its length is checked; a final
// newline in the key file would break both. The cast to unsigned char keeps isspace defined for
// bytes above 127.
std::string Key(std::string_view name) {
  std::string text = ReadText(Package(name));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Gives the publisher test a second spelling of the same key, to show that letter case does not
// matter in the setting.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// `text` as the log writes it inside a quoted value.
std::string Logged(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The log doubles each backslash, so C:\a must be searched for as C:\\a.
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Grants Everyone every right on `path` (Wine keeps it as the Unix mode).
void LetEveryoneWrite(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The string reads: a protected list (P) with one entry that allows (A) full file access (FA) to
  // Everyone (WD), inherited by files and subfolders (OICI). A failed ASSERT returns from this
  // helper only; the calling test goes on, already marked as failed.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // SetNamedSecurityInfoW takes a non-const name, hence the local copy. The PROTECTED flag cuts
  // off what the parent folder would pass down, so Everyone's entry is the whole list.
  std::wstring wide = Widen(path);
  EXPECT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  // dacl points into sd, so the descriptor may be freed only after the list has been applied.
  LocalFree(sd);
}

// The test root among the machine's trusted roots for the whole run. Wine's
// crypt32 reads the trusted roots once per process, at their first use, so
// a child process adds the root before this process looks at any, and
// another child takes it away at the end.
void ChangeTestRoot(bool add) {
  const std::string der = ReadText(Package("ca.der"));
  // The machine-wide store, not the user's: a change made here outlives this process, which is
  // what lets one child add the root for the others and a later child remove it.
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  ASSERT_NE(store, nullptr) << GetLastError();
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  ASSERT_NE(cert, nullptr) << GetLastError();
  // Adding replaces an equal certificate, so a root left behind by an interrupted run does no
  // harm. Removing looks up the store's own copy first, and finding none is not an error.
  if (add) {
    EXPECT_TRUE(
        CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        << GetLastError();
  } else if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                               CERT_FIND_EXISTING, cert, nullptr)) {
    // The delete call frees `found` even when it fails, so it must not be freed again here.
    EXPECT_TRUE(CertDeleteCertificateFromStore(found)) << GetLastError();
  }
  // The store holds its own copy of an added certificate, so this context is released in both
  // branches.
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
}

// This binary run again with `env`, only the tests named by `filter`; its exit code.
int RunSelf(const std::string& filter, std::map<std::string, std::string> env) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  Subprocess child({Narrow(self), "--gtest_filter=" + filter}, std::move(env));
  return child.Wait(120s).value_or(-1);
}

// The test environment below is registered in every process of this binary, the children included.
// Without this check each child would start another child from its own SetUp, without end.
bool InChild() {
  return std::getenv("DZ_TEST_ROOT_ACTION") != nullptr || std::getenv("DZ_GAP_PACKAGE") != nullptr;
}

// Does its work only when RunSelf sets the variable; in an ordinary run it is skipped. Failures
// inside ChangeTestRoot count against this test, so they reach the parent as a non-zero exit code.
TEST(TestRootChild, Change) {
  const char* action = std::getenv("DZ_TEST_ROOT_ACTION");
  if (action == nullptr) GTEST_SKIP() << "run by the test environment in a child process";
  // Any value other than "add" removes the root.
  ChangeTestRoot(std::string(action) == "add");
}

// Brackets the whole run: one child adds the root before the first test, another removes it after
// the last. googletest runs no tests after a fatal failure in SetUp but still calls TearDown, so
// the removal is attempted even then.
class TestRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (InChild()) return;
    ASSERT_EQ(RunSelf("TestRootChild.*", {{"DZ_TEST_ROOT_ACTION", "add"}}), 0);
  }
  void TearDown() override {
    if (InChild()) return;
    EXPECT_EQ(RunSelf("TestRootChild.*", {{"DZ_TEST_ROOT_ACTION", "remove"}}), 0);
  }
};

::testing::Environment* const kTestRoot =
    ::testing::AddGlobalTestEnvironment(new TestRootEnvironment());

// WinVerifyTrust's verdict on `path` through `calls`, its state closed.
LONG Verdict(const AuthenticodeCalls& calls, const std::string& path) {
  PackageTrustQuery query(Widen(path));
  // INVALID_HANDLE_VALUE in place of a window tells WinVerifyTrust that no user is present, so it
  // shows no dialog.
  const HWND no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG verdict = calls.WinVerifyTrust(no_window, &query.action, &query.data);
  query.data.dwStateAction = WTD_STATEACTION_CLOSE;
  calls.WinVerifyTrust(no_window, &query.action, &query.data);
  return verdict;
}

// Every suite here verifies through the fake (see
// auto_update_fake_windows.h for what it adds to Wine's answer).
class SignedPackagesTest : public ::testing::Test {
 protected:
  // The fake is process-wide state, so TearDown takes it out again; otherwise later tests that
  // want the real call would get the fake.
  void SetUp() override { ASSERT_TRUE(testing::InstallAuthenticodeFake(Package("verdicts.txt"))); }
  void TearDown() override { SetAuthenticodeCallsForTesting(nullptr); }
};

// --- the WinVerifyTrust seam: one contract for the fake and the real call ---

enum class Table { kFake, kReal };

// One row of the contract. A row with wine_answers_so false still runs against the fake
// everywhere, but against the real call only when DZ_REAL_WINDOWS is 1.
struct ContractCase {
  const char* package;
  LONG verdict;          // what Windows answers
  bool wine_answers_so;  // the real call under Wine gives the same
};

const ContractCase kContract[] = {
    {"signed.msi", 0, true},
    {"unsigned.msi", TRUST_E_NOSIGNATURE, true},
    {"changed.msi", TRUST_E_BAD_DIGEST, false},
    {"untrusted.msi", CERT_E_UNTRUSTEDROOT, false},
};

class AuthenticodeContractTest
    : public SignedPackagesTest,
      public ::testing::WithParamInterface<std::tuple<Table, ContractCase>> {};

// Two tables times four packages make eight tests. The real call on changed.msi and on
// untrusted.msi is skipped unless the run is declared to be on Windows; the other six run
// everywhere.
TEST_P(AuthenticodeContractTest, VerdictOnATestPackage) {
  const auto& [table, c] = GetParam();
  if (table == Table::kReal && !c.wine_answers_so && !OnRealWindows()) {
    GTEST_SKIP() << "Wine's WinVerifyTrust answers otherwise; set DZ_REAL_WINDOWS=1 to run this "
                    "against the real call on a Windows machine";
  }
  // SetUp has already installed the fake, so the real branch first uninstalls it and only then
  // asks for the calls in use. The comma operator fixes that order.
  const AuthenticodeCalls& calls =
      table == Table::kFake ? testing::FakeAuthenticodeCalls()
                            : (SetAuthenticodeCallsForTesting(nullptr), AuthenticodeCallsInUse());
  // Failure codes have the top bit set and are negative as LONG; both sides are compared as
  // unsigned 32-bit values.
  EXPECT_EQ(static_cast<uint32_t>(Verdict(calls, Package(c.package))),
            static_cast<uint32_t>(c.verdict));
}

INSTANTIATE_TEST_SUITE_P(Tables, AuthenticodeContractTest,
                         ::testing::Combine(::testing::Values(Table::kFake, Table::kReal),
                                            ::testing::ValuesIn(kContract)),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the copy
                           // stops before the dot: signed.msi gives Fake_signed and Real_signed.
                           // Every package in kContract needs a dot, since that is what ends the
                           // loop.
                           std::string name =
                               std::get<0>(info.param) == Table::kFake ? "Fake_" : "Real_";
                           for (const char* p = std::get<1>(info.param).package; *p != '.'; ++p)
                             name.push_back(*p);
                           return name;
                         });

// --- Wine's gaps, pinned: the real call in a child process ----------------

// The child: the real verdict on $DZ_GAP_PACKAGE as its exit code.
TEST(AuthenticodeWineGapChild, RealVerdictAsExitCode) {
  // This suite does not derive from SignedPackagesTest, so no fake is installed and the calls in
  // use are the real ones.
  const char* package = std::getenv("DZ_GAP_PACKAGE");
  if (package == nullptr) GTEST_SKIP() << "run by the Wine gap tests in a child process";
  // ExitProcess carries all 32 bits of the verdict and ends the process here, before googletest
  // could replace it with its own 0 or 1.
  ExitProcess(static_cast<UINT>(Verdict(AuthenticodeCallsInUse(), package)));
}

// Turns the exit code back into the verdict. A child that times out gives -1, which the tests
// below cannot mistake for acceptance, 0.
LONG RealVerdictInChild(const std::string& package) {
  return static_cast<LONG>(RunSelf("AuthenticodeWineGapChild.*", {{"DZ_GAP_PACKAGE", package}}));
}

// Passes as long as Wine differs from the contract: kContract expects TRUST_E_BAD_DIGEST for this
// package, while 0 here means accepted. A failure therefore signals that the fake's addition is no
// longer needed.
TEST(AuthenticodeWineGapTest, WineAcceptsAnInstallerPackageChangedAfterSigning) {
  if (!UnderWine()) GTEST_SKIP() << "pins Wine's behaviour";
  EXPECT_EQ(RealVerdictInChild(Package("changed.msi")), 0)
      << "when this fails, Wine's WinVerifyTrust checks an .msi's digest: remove that part of "
         "the fake (tests/support/fakes/auto_update_fake_windows.cpp)";
}

TEST(AuthenticodeWineGapTest, WineAcceptsASignerWhoseRootIsNotTrusted) {
  if (!UnderWine()) GTEST_SKIP() << "pins Wine's behaviour";
  EXPECT_EQ(RealVerdictInChild(Package("untrusted.msi")), 0)
      << "when this fails, Wine's WinVerifyTrust applies the chain policy: remove that part of "
         "the fake (tests/support/fakes/auto_update_fake_windows.cpp)";
}

// --- the publisher check ---------------------------------------------------

class PublisherSignatureTest : public SignedPackagesTest {};

// Each row spoils one thing only. The untrusted package is checked against its own signer's key,
// so the key matches and just the root can refuse it; the empty key is tried on a good package, so
// an unset key never means that anyone may sign.
TEST_F(PublisherSignatureTest, OnlyTheTrustedPublishersIntactPackagePasses) {
  const std::string publisher = Key("publisher.key");
  // Stops the test early if the key file is absent or cut short, before the rows could fail for
  // misleading reasons.
  ASSERT_EQ(publisher.size(), 64u);
  struct Case {
    const char* package;
    std::string key;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"signed.msi", publisher, ""},
      {"signed.msi", Upper(publisher), ""},
      {"unsigned.msi", publisher, "the package carries no Authenticode signature"},
      {"rival.msi", publisher, "the package is signed by key '"},
      {"changed.msi", publisher,
       "the signature does not verify: the package was changed after signing"},
      {"untrusted.msi", Key("untrusted.key"),
       "the signer's certificate does not lead to a root this system trusts"},
      {"signed.msi", "", "no trusted publisher key is configured"},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.publisher_key = c.key;
    auto st = platform::VerifyPublisherSignature(Package(c.package), settings);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.package << ": " << st.error().message();
    } else {
      // Fatal, because the next check reads error(), which needs a failed result.
      ASSERT_FALSE(st) << c.package;
      // Only a part of the message is matched. The rival's row ends at the opening quote since the
      // key that follows differs with each build of the packages.
      EXPECT_NE(st.error().message().find(c.error), std::string::npos)
          << c.package << ": " << st.error().message();
    }
  }
}

// The table above stops at the rival's opening quote; this checks the rest of the message, with
// the configured key in full.
TEST_F(PublisherSignatureTest, TheRivalsErrorNamesItsKeyAndTheTrustedOne) {
  Settings settings;
  settings.publisher_key = Key("publisher.key");
  auto st = platform::VerifyPublisherSignature(Package("rival.msi"), settings);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not by the trusted publisher key '" +
                                      settings.publisher_key + "'"),
            std::string::npos)
      << st.error().message();
}

// --- the installers folder ---------------------------------------------------

TEST(InstallersFolderTest, ACreatedFolderAndItsPackagesAreTheServicesOwn) {
  TempDir tmp;
  const std::string dir = tmp.Sub("installers");
  ASSERT_TRUE(platform::PrepareFolder(dir));
  ASSERT_TRUE(platform::PrepareFolder(dir));  // again, existing
  // The file is made by an ordinary write with no access settings of its own, so what it allows
  // comes from the folder that PrepareFolder set up.
  const std::string package = dir + "\\installer-00000000.msi";
  WriteText(package, "bytes");
  EXPECT_TRUE(platform::IsPrivateFile(package));
  EXPECT_FALSE(platform::IsPrivateFile(dir));  // a folder is no package
  EXPECT_FALSE(platform::IsPrivateFile(dir + "\\missing.msi"));
}

TEST(InstallersFolderTest, WhatOthersMayWriteToIsRefused) {
  TempDir tmp;
  const std::string dir = tmp.Sub("installers");
  ASSERT_TRUE(platform::PrepareFolder(dir));
  const std::string package = dir + "\\installer-00000000.msi";
  WriteText(package, "bytes");
  // The file is opened up first, while the folder is still private, so this refusal is due to the
  // file's own rights.
  LetEveryoneWrite(package);
  EXPECT_FALSE(platform::IsPrivateFile(package));
  LetEveryoneWrite(dir);
  // An existing folder that others can write to is refused with an error, not quietly put right:
  // what it already holds could have come from anyone.
  auto st = platform::PrepareFolder(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "installer folder '" + dir + "' is not the service's own");
}

// --- starting programs -------------------------------------------------------

class RecorderTest : public ::testing::Test {
 protected:
  std::string Recorded() const { return ReadText(out_); }
  // The recorder writes its arguments first and "started" after them, so once this line is there
  // the argument list is complete.
  bool Started() const { return Recorded().find("started\n") != std::string::npos; }

  // The order of the members matters: out_ and release_ are built from tmp_, and out_env_ from
  // out_. Destruction runs the other way, so the variable goes before the folder it points into.
  TempDir tmp_;
  const std::string out_ = tmp_.Sub("recorded");
  const std::string release_ = tmp_.Sub("release");
  const std::string recorder_ = BuiltProgram("tests/auto_update/installer_recorder").string();
  ScopedEnv out_env_{"DZ_RECORDER_OUT", out_};
};

TEST_F(RecorderTest, ArgumentsArriveAsTheyWereGivenAndNobodyWaits) {
  // With this variable set the recorder holds back its "ended" line until the release file exists.
  // The exact comparison below, without that line, shows that StartDetached returned while the
  // program was still running.
  ScopedEnv release_env("DZ_RECORDER_RELEASE", release_);
  const std::string odd = tmp_.Sub(R"(a folder & 100% ^odd\with 'quotes' (x86)\pkg.msi)");
  // A backslash just before a closing quote would escape the quote, and the next argument would be
  // swallowed into this one. Here "/qn" must still arrive by itself.
  const std::string trailing = R"(C:\ends with a backslash\)";
  ASSERT_TRUE(platform::StartDetached({recorder_, "/i", odd, trailing, "/qn"}));
  ASSERT_TRUE(Eventually([&] { return Started(); }, 60s)) << Recorded();
  EXPECT_EQ(Recorded(), "/i\n" + odd + "\n" + trailing + "\n/qn\nstarted\n");
  WriteText(release_, "");
  EXPECT_TRUE(Eventually([&] { return Recorded().ends_with("ended\n"); }, 60s)) << Recorded();
}

TEST_F(RecorderTest, AnArgumentThatWouldLeaveItsQuotesStartsNothing) {
  // Put between quotes, the first value would close them early and become three arguments:
  // C:\x.msi, /quiet and C:\y.msi. The second carries a line break. Both must be refused before
  // any process is made.
  for (const std::string& bad :
       {std::string(R"(C:\x.msi" /quiet "C:\y.msi)"), std::string("C:\\x.msi\n/quiet")}) {
    auto st = platform::StartDetached({recorder_, "/i", bad, "/qn"});
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().message().find("cannot be passed safely"), std::string::npos)
        << st.error().message();
  }
  // A start that follows is the only one recorded: the refused ones, which
  // would have come first, started nothing.
  ASSERT_TRUE(platform::StartDetached({recorder_, "/i", "C:\\ok.msi", "/qn"}));
  ASSERT_TRUE(Eventually([&] { return Started(); }, 60s));
  EXPECT_EQ(Recorded(), "/i\nC:\\ok.msi\n/qn\nstarted\n");
}

TEST_F(RecorderTest, AProgramWithoutFolderComesFromTheSystemFolderOnly) {
  EXPECT_TRUE(platform::RunAndWait({"cmd", "/c", "exit 0"}));
  auto failed = platform::RunAndWait({"cmd", "/c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cmd: exit status 3");
  // A program of that name in the current folder is not taken.
  fs::copy_file(recorder_, tmp_.Sub("dzplanted.exe"));
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(tmp_.path().string()).c_str()));
  auto planted = platform::RunAndWait({"dzplanted"});
  // Restored before the checks, since a failed ASSERT leaves the test at once, and Windows will
  // not delete a folder that is a process's current directory.
  SetCurrentDirectoryW(previous);
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().message().find("exec: \"dzplanted\""), std::string::npos)
      << planted.error().message();
  // ReadText's answer for a file that is not there: the planted recorder never ran, or it would
  // have written its arguments.
  EXPECT_EQ(Recorded(), "<missing>");
}

// --- an offer, end to end on this machine ----------------------------------

class OfferTest : public SignedPackagesTest {
 protected:
  // The running version is build 00220 of 1.0.0, so the 1.0.1 build 00221 that the tests offer is
  // newer. `program` is either the recorder or msiexec itself.
  Settings MakeSettings(std::string program) const {
    Settings s;
    s.installers_dir = dir_;
    s.running_version = "1.0.0-00220";
    s.installer_program = std::move(program);
    s.publisher_key = Key("publisher.key");
    return s;
  }
  // `name` from the packages, as if downloaded earlier into the folder.
  std::string Place(std::string_view name) {
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(platform::PrepareFolder(dir_));
    const std::string path = dir_ + "\\installer-0badc0de.msi";
    // copy_file throws when the target exists, and the name is the same each time, so a test that
    // places a second package must remove the first. The updater finds the file by its md5, not by
    // this name.
    fs::copy_file(Package(name), path);
    return path;
  }
  // Nothing answers here: a download fails at once.
  static constexpr const char* kNowhere = "http://127.0.0.1:9/installer.msi";

  TempDir tmp_;
  // The space and the ampersand are deliberate: the package path has to reach the installer as one
  // argument all the same.
  const std::string dir_ = tmp_.Sub("installers & co");
  const std::string out_ = tmp_.Sub("recorded");
  ScopedEnv out_env_{"DZ_RECORDER_OUT", out_};
  const std::string recorder_ = BuiltProgram("tests/auto_update/installer_recorder").string();
};

TEST_F(OfferTest, TheMsiIsHandedToTheInstallerAsInstallQuietly) {
  EXPECT_EQ(MakeSettings("msiexec").package_extension, "msi");
  const std::string path = Place("signed.msi");
  LogCapture log;
  Updater updater(MakeSettings(recorder_));
  // The address answers nothing, so success here proves that the package already in the folder was
  // used.
  ASSERT_TRUE(updater.Update("1", "0", "1", "00221", kNowhere, *getMd5(path)));
  ASSERT_TRUE(Eventually([&] { return ReadText(out_).ends_with("started\n"); }, 60s));
  EXPECT_EQ(ReadText(out_), "/i\n" + path + "\n/qn\nstarted\n");
  EXPECT_TRUE(log.Has(Logged("RunInstaller '" + path + "'"))) << log.Text();
}

TEST_F(OfferTest, AChangedPackageStartsNothing) {
  const std::string path = Place("changed.msi");
  Updater updater(MakeSettings(recorder_));
  // The md5 offered is that of the changed file itself, so the md5 comparison passes and the
  // signature check alone must stop it.
  auto st = updater.Update("1", "0", "1", "00221", kNowhere, *getMd5(path));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("package '" + path +
                                      "' refused: the signature does not "
                                      "verify: the package was changed after signing"),
            std::string::npos)
      << st.error().message();
  // The folder's next package is the only one the installer is started on.
  fs::remove(path);
  const std::string good = Place("signed.msi");
  ASSERT_TRUE(updater.Update("1", "0", "1", "00221", kNowhere, *getMd5(good)));
  ASSERT_TRUE(Eventually([&] { return ReadText(out_).ends_with("started\n"); }, 60s));
  EXPECT_EQ(ReadText(out_), "/i\n" + good + "\n/qn\nstarted\n");
}

TEST_F(OfferTest, APackageOthersMayWriteToIsNotReused) {
  const std::string path = Place("signed.msi");
  LetEveryoneWrite(path);
  LogCapture log;
  Updater updater(MakeSettings(recorder_));
  // The md5 matches, yet the file is passed over because others may write to it. The updater then
  // turns to the download, which fails at once, so the whole update fails.
  EXPECT_FALSE(updater.Update("1", "0", "1", "00221", kNowhere, *getMd5(path)));
  EXPECT_FALSE(log.Has("match, use it")) << log.Text();
  EXPECT_TRUE(log.Has("No md5-matched file exists")) << log.Text();
  EXPECT_EQ(ReadText(out_), "<missing>");
}

// msiexec itself, started detached by the agent, installs the package.
TEST_F(OfferTest, MsiexecInstallsTheSignedPackage) {
  // Building a path from a null pointer is undefined, so an unset ProgramData becomes an empty
  // string, and the later content check fails in the ordinary way.
  const fs::path payload = fs::path(std::getenv("ProgramData") ? std::getenv("ProgramData") : "") /
                           "dedeza-zivodez-upgrade-test" / "payload.txt";
  const std::string path = Place("signed.msi");
  Updater updater(MakeSettings("msiexec"));
  ASSERT_TRUE(updater.Update("1", "0", "1", "00221", kNowhere, *getMd5(path)));
  // Update returns once msiexec has been started, not when it is done, so the product's state is
  // polled for up to 120 seconds.
  const bool installed = Eventually(
      [&] { return MsiQueryProductStateW(kPayloadProduct) == INSTALLSTATE_DEFAULT; }, 120s);
  EXPECT_TRUE(installed);
  EXPECT_EQ(ReadText(payload), "payload of build 221\n");
  // Takes the product off the machine again, so a later run does not find it already installed.
  // RunAndWait returns after the removal, which makes the state query that follows meaningful.
  if (installed) {
    const std::string product = Narrow(kPayloadProduct);
    EXPECT_TRUE(platform::RunAndWait({"msiexec", "/x", product, "/qn"}));
    EXPECT_NE(MsiQueryProductStateW(kPayloadProduct), INSTALLSTATE_DEFAULT);
  }
}

// What the signature check vouched for is what msiexec gets: from the check
// until the installer has started, nobody (the service included) can open
// the package for writing, rename or delete it. Wine enforces share modes,
// so this holds under Wine as on Windows.
TEST(HeldPackageTest, NoWriteRenameOrDeleteWhileHeld) {
  TempDir tmp;
  const std::string package = tmp.Sub("installer-0000abcd.msi");
  dz::testing::WriteText(package, "a package");
  const std::wstring wide = Widen(package);
  // Tries to open the package and closes it at once, so one probe cannot get in the way of the
  // next. Returns 0 on success, otherwise the error, read before any other call can overwrite it.
  auto open_for = [&](DWORD access, DWORD share) {
    HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return error;
  };
  {
    auto held = platform::HoldPackage(package);
    ASSERT_TRUE(held) << held.error().message();
    // The probes share everything, so a sharing violation can come only from the handle that
    // HoldPackage keeps open.
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    EXPECT_EQ(open_for(GENERIC_WRITE, all), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(open_for(DELETE, all), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(wide.c_str()));
    EXPECT_FALSE(MoveFileW(wide.c_str(), (wide + L".moved").c_str()));
    // Reading, as msiexec does, stays possible.
    EXPECT_EQ(open_for(GENERIC_READ, all), 0u);
  }
  // `held` went out of scope with the block above, which releases the file: writing and deleting
  // work again.
  EXPECT_EQ(open_for(GENERIC_WRITE, FILE_SHARE_READ), 0u);
  EXPECT_TRUE(DeleteFileW(wide.c_str()));
  // A package someone holds open for writing cannot be held.
  dz::testing::WriteText(package, "a package");
  // The writer shares reading and writing, so it would not itself keep a reader out. HoldPackage
  // fails because it does not share writing, and a write handle is already open.
  HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::HoldPackage(package));
  CloseHandle(writer);
}

}  // namespace
}  // namespace dz::auto_update
