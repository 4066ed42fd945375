// Windows file protection: the certificate lookup on the real TrustedPeople
// store (Wine keeps one), the encryption attribute, AddCert and the DACL
// merge through the fake of the calls Wine lacks, the contract the fake and
// the real calls keep, and the Wine gaps the fake stands in for.

#include <windows.h>

#include <aclapi.h>
#include <lm.h>
#include <sddl.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "lib/base/utf16_windows.h"
#include "lib/crypto/cert_store_windows.h"
#include "lib/crypto/file_protection.h"
#include "lib/crypto/file_protection_calls_windows.h"
#include "tests/support/fakes/crypto_fake_windows.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_gap_windows.h"

namespace dz::crypto {
namespace {

using testing::LogCapture;
using testing::ScopedCryptoFake;
using testing::TempDir;
using testing::WriteText;

std::string CurrentUser() {
  wchar_t name[256] = {};
  DWORD size = 256;
  GetUserNameW(name, &size);
  return Narrow(name);
}

// Asks the system's own LookupAccountNameW rather than the table of calls, so the text is a
// reference independent of the fake. A name that does not resolve gives "".
std::string SidText(const std::string& account) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid, domain_size = 256;
  wchar_t domain[256];
  SID_NAME_USE use;
  // A buffer of SECURITY_MAX_SID_SIZE holds any SID, so one call is enough and no size query comes
  // first. The SID's size counts bytes, the domain's characters.
  if (!LookupAccountNameW(nullptr, Widen(account).c_str(), sid, &sid_size, domain, &domain_size,
                          &use)) {
    return "";
  }
  char* text = nullptr;
  ConvertSidToStringSidA(sid, &text);
  std::string out = text ? text : "";
  LocalFree(text);
  return out;
}

// A self-signed certificate for `common_name`, with the file-encryption
// usage or without it.
std::vector<uint8_t> MakeCertificate(const std::string& common_name, bool file_encryption) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  // Issuer and serial number together identify a certificate. Two serials keep the one with the
  // usage and the one without it apart when both carry the same name.
  ASN1_INTEGER_set(X509_get_serialNumber(x), file_encryption ? 7 : 8);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The dotted number is the Encrypting File System usage. The other case names a real but
  // different usage instead of leaving the extension out, because Windows takes a certificate
  // without one as good for every usage.
  const char* usages = file_encryption ? "1.3.6.1.4.1.311.10.3.4" : "clientAuth";
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, usages)) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  // With a null output i2d_X509 only returns the length. The second call writes the bytes and
  // moves the pointer past them, which is why it gets the copy p.
  int n = i2d_X509(x, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

// Certificates added to the local machine's TrustedPeople store for one
// test, and removed after it. Each addition goes through a store of its own
// that is closed at once: Wine writes a system store's additions to the
// registry only when the store closes. Removal deletes the certificate's
// registry key (named by its SHA-1 thumbprint), since Wine keeps no deletion
// made through the store.
class TrustedPeopleCerts {
 public:
  ~TrustedPeopleCerts() {
    for (const std::wstring& thumbprint : added_) {
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kCertificatesKey + thumbprint).c_str());
    }
  }
  bool Add(const std::vector<uint8_t>& der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"TrustedPeople");
    if (store == nullptr) return false;
    PCCERT_CONTEXT added = nullptr;
    BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added);
    if (ok) {
      BYTE hash[20];
      DWORD size = sizeof hash;
      CertGetCertificateContextProperty(added, CERT_SHA1_HASH_PROP_ID, hash, &size);
      std::wstring thumbprint;
      // Two uppercase digits a byte, with the leading zero kept: 0x0a gives "0A". The 20 bytes of
      // a SHA-1 hash become the 40 digits that name the registry key.
      for (BYTE b : hash) thumbprint += Widen(fmt::format("{:02X}", b));
      added_.push_back(thumbprint);
      CertFreeCertificateContext(added);
    }
    CertCloseStore(store, 0);
    return ok;
  }

 private:
  static constexpr wchar_t kCertificatesKey[] =
      L"Software\\Microsoft\\SystemCertificates\\TrustedPeople\\Certificates\\";
  std::vector<std::wstring> added_;
};

// Two decoys go in first and must give no match; the right certificate then joins them, so the
// second lookup has to pick by name and usage together. For a user "svc" one decoy is named
// "svcx", which a search by substring would take.
TEST(LookupFileEncryptCert, TheCertificateOfTheAccountWithTheFileEncryptionUsage) {
  std::string user = CurrentUser();
  TrustedPeopleCerts certs;
  auto without_usage = MakeCertificate(user, false);
  auto other_name = MakeCertificate(user + "x", true);
  ASSERT_TRUE(certs.Add(without_usage));
  ASSERT_TRUE(certs.Add(other_name));

  CertStore store;
  ASSERT_TRUE(store.Open(false));
  // The right name without the usage, and the usage under another name,
  // are no match.
  auto none = store.LookupFileEncryptCert(user);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrCertNotFound()));

  auto right = MakeCertificate(user, true);
  ASSERT_TRUE(certs.Add(right));
  ASSERT_TRUE(store.Open(false));  // a fresh look at the store
  auto found = store.LookupFileEncryptCert(user);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(std::vector<uint8_t>(found->blob.pbData, found->blob.pbData + found->blob.cbData),
            right);
  EXPECT_EQ(found->blob.dwCertEncodingType, static_cast<DWORD>(X509_ASN_ENCODING));
  char* sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(found->sid.data(), &sid));
  EXPECT_EQ(sid, SidText(user));
  LocalFree(sid);
  EXPECT_TRUE(store.Close());
  EXPECT_TRUE(store.Close());  // closing none succeeds
}

// The certificate comes from the real TrustedPeople store, while the grant ends in the fake, which
// records it for comparison. Only the folder is marked: the file in it counts as encrypted through
// the folder, otherwise AddCert would be refused as in the Failures test.
TEST(AddCertWindows, AddsTheAccountsCertificateToTheEncryptedFile) {
  ScopedCryptoFake fake;
  TempDir dir;
  std::string folder = dir.Sub("data");
  std::string file = folder + "\\verifier.db";
  WriteText(file, "x");
  fake.MarkEncrypted(folder);
  std::string user = CurrentUser();
  TrustedPeopleCerts certs;
  auto der = MakeCertificate(user, true);
  ASSERT_TRUE(certs.Add(der));

  ASSERT_TRUE(AddCert(file, user));
  auto grants = fake.Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].path, file);
  EXPECT_EQ(grants[0].user_sid, SidText(user));
  EXPECT_EQ(grants[0].certificate, der);
}

// Both cases use the same unencrypted file and user; only the certificate differs. The first must
// run before certs.Add, because an account with a certificate gets past the lookup and fails at
// the encryption call instead.
TEST(AddCertWindows, Failures) {
  ScopedCryptoFake fake;
  TempDir dir;
  std::string plain = dir.Sub("plain.db");
  WriteText(plain, "x");
  std::string user = CurrentUser();

  // No certificate for the account.
  auto missing = AddCert(plain, user);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Unable to find cert for '" + user + "' (cert not found)");
  EXPECT_TRUE(Is(missing.error(), ErrCertNotFound()));

  // The file is not encrypted: the platform refuses.
  TrustedPeopleCerts certs;
  ASSERT_TRUE(certs.Add(MakeCertificate(user, true)));
  auto refused = AddCert(plain, user);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      fmt::format("Add cert failed({}, ", ERROR_FILE_NOT_ENCRYPTED)))
      << refused.error().message();
  EXPECT_TRUE(fake.Grants().empty());
}

// The mark is on the folder alone, so a.db has to take it from there while other.db, beside the
// folder, stays plain. A missing name under the marked folder must still be an error: the folder's
// mark says nothing about a file that is not there.
TEST(IsEncryptedWindows, TheAttributeOfTheFileOrItsEncryptedFolder) {
  ScopedCryptoFake fake;
  TempDir dir;
  WriteText(dir.Sub("data\\a.db"), "x");
  WriteText(dir.Sub("other.db"), "x");
  fake.MarkEncrypted(dir.Sub("data"));
  EXPECT_EQ(IsEncrypted(dir.Sub("data")), true);
  EXPECT_EQ(IsEncrypted(dir.Sub("data\\a.db")), true);
  EXPECT_EQ(IsEncrypted(dir.Sub("other.db")), false);
  auto missing = IsEncrypted(dir.Sub("data\\missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

// The SIDs of a DACL's entries with their masks, in order ("S-1-5-18=...").
std::vector<std::string> Entries(const std::vector<uint8_t>& acl_bytes) {
  std::vector<std::string> out;
  auto* acl = reinterpret_cast<ACL*>(const_cast<uint8_t*>(acl_bytes.data()));
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char* sid = nullptr;
    ConvertSidToStringSidA(&allowed->SidStart, &sid);
    out.push_back(fmt::format("{}={:x}", sid ? sid : "?", allowed->Mask));
    LocalFree(sid);
  }
  return out;
}

// The "=" closes the SID, so that a shorter one does not match as a prefix: "S-1-5-18" finds
// "S-1-5-18=1f01ff" but not "S-1-5-180=1f01ff".
bool HasSid(const std::vector<std::string>& entries, const std::string& sid) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return e.starts_with(sid + "="); });
}

// Both calls pass Users alone. After the merge SYSTEM (S-1-5-18) and Administrators (S-1-5-32-544)
// are there too, and they can only come from the list the fake gave for the file before. The
// second call starts from that merged list, so one remaining entry proves that replacing dropped
// the rest.
TEST(ApplyAclWindows, MergingKeepsTheEntriesThereAndReplacingDropsThem) {
  ScopedCryptoFake fake;
  TempDir dir;
  std::string file = dir.Sub("verifier.db");
  WriteText(file, "x");
  const AccessEntry users{"Users", kAccessRead | kAccessWrite, true};

  ASSERT_TRUE(ApplyACL(file, /*replace=*/false, /*inherit=*/true, {&users, 1}));
  auto merged = fake.DaclOf(file);
  ASSERT_TRUE(merged);
  auto entries = Entries(merged->acl);
  EXPECT_TRUE(HasSid(entries, "S-1-5-18")) << fmt::format("{}", fmt::join(entries, " "));
  EXPECT_TRUE(HasSid(entries, "S-1-5-32-544")) << fmt::format("{}", fmt::join(entries, " "));
  EXPECT_TRUE(HasSid(entries, "S-1-5-32-545")) << fmt::format("{}", fmt::join(entries, " "));
  // The inherit argument decides the protected flag and is its opposite: true here leaves the list
  // open to entries from the folder, false below cuts them off.
  EXPECT_FALSE(merged->protected_from_inheritance);

  ASSERT_TRUE(ApplyACL(file, /*replace=*/true, /*inherit=*/false, {&users, 1}));
  auto replaced = fake.DaclOf(file);
  ASSERT_TRUE(replaced);
  entries = Entries(replaced->acl);
  ASSERT_EQ(entries.size(), 1u) << fmt::format("{}", fmt::join(entries, " "));
  EXPECT_TRUE(HasSid(entries, "S-1-5-32-545"));
  EXPECT_TRUE(replaced->protected_from_inheritance);
}

// An account the machine has is resolved through the lookup call of the
// table (here the fake's, standing for an installation that made it).
TEST(ApplyAclWindows, AnAccountResolvesThroughTheLookupCall) {
  ScopedCryptoFake fake;
  fake.AddAccount("duzezaverorur", "S-1-5-21-11-22-33-1010");
  TempDir dir;
  std::string file = dir.Sub("verifier.db");
  WriteText(file, "x");
  // Asked for in capitals although registered in lower case: account names on Windows do not
  // depend on case, and the fake has to follow that.
  const AccessEntry service{"DUZEZAVERORUR", kAccessRead | kAccessWrite, true};
  ASSERT_TRUE(ApplyACL(file, /*replace=*/false, /*inherit=*/true, {&service, 1}));
  auto dacl = fake.DaclOf(file);
  ASSERT_TRUE(dacl);
  EXPECT_TRUE(HasSid(Entries(dacl->acl), "S-1-5-21-11-22-33-1010"))
      << fmt::format("{}", fmt::join(Entries(dacl->acl), " "));
}

// The service runs as LocalSystem and no installation creates the service
// account, so on a real machine its name resolves to nothing: both steps
// warn and succeed (the database must still open), and an account that is
// there is still granted.
TEST(FileProtectionWindows, AnAbsentAccountIsWarnedAboutAndSkipped) {
  ScopedCryptoFake fake;
  TempDir dir;
  std::string folder = dir.Sub("data");
  std::string file = folder + "\\verifier.db";
  WriteText(file, "x");
  fake.MarkEncrypted(folder);
  LogCapture log;

  // No certificate was added for this account, so success here shows that the absent account is
  // noticed in its own right and not reported as "Unable to find cert".
  ASSERT_TRUE(AddCert(file, "dz-absent-account"));
  EXPECT_TRUE(fake.Grants().empty());
  EXPECT_TRUE(log.Has("account 'dz-absent-account' does not exist on this system, AddCert skipped"))
      << log.Text();

  const AccessEntry absent{"dz-absent-account", kAccessRead | kAccessWrite, true};
  ASSERT_TRUE(ApplyACL(file, /*replace=*/false, /*inherit=*/true, {&absent, 1}));
  EXPECT_FALSE(fake.DaclOf(file)) << "nothing to grant, nothing written";
  // A DACL without entries denies everybody, unlike no DACL at all, which allows everybody.
  // Replacing with a list whose every entry was skipped therefore has to write nothing.
  ASSERT_TRUE(ApplyACL(file, /*replace=*/true, /*inherit=*/false, {&absent, 1}));
  EXPECT_FALSE(fake.DaclOf(file)) << "an empty list would lock SYSTEM out";
  EXPECT_TRUE(
      log.Has("account 'dz-absent-account' does not exist on this system, access entry skipped"))
      << log.Text();

  // The absent account stands first, so the test also fails if skipping it ends the loop over the
  // entries. Users alone must then be in the list.
  const AccessEntry both[] = {absent, {"Users", kAccessRead, false}};
  ASSERT_TRUE(ApplyACL(file, /*replace=*/true, /*inherit=*/false, both));
  auto dacl = fake.DaclOf(file);
  ASSERT_TRUE(dacl);
  auto entries = Entries(dacl->acl);
  ASSERT_EQ(entries.size(), 1u) << fmt::format("{}", fmt::join(entries, " "));
  EXPECT_TRUE(HasSid(entries, "S-1-5-32-545"));
}

TEST(ApplyAclWindows, Failures) {
  ScopedCryptoFake fake;
  TempDir dir;
  std::string file = dir.Sub("verifier.db");
  WriteText(file, "x");
  const AccessEntry users{"Users", kAccessRead, false};

  fake.MarkWithoutDacl(file);
  auto no_dacl = ApplyACL(file, false, true, {&users, 1});
  ASSERT_FALSE(no_dacl);
  EXPECT_EQ(no_dacl.error().message(), SysError(ERROR_OBJECT_NOT_FOUND).message());

  auto missing = ApplyACL(dir.Sub("missing"), false, true, {&users, 1});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

// The contract of the seam: what the fake answers is what Windows answers.
enum class Table { kFake, kReal };

// Every TEST_P runs once for each Table value. The bodies make the calls under test through
// calls(), whichever table is in use, so a fake that drifts from the real behaviour shows up as a
// failure of one value.
class FileProtectionCallsContract : public ::testing::TestWithParam<Table> {
 protected:
  void SetUp() override {
    if (GetParam() == Table::kFake) fake_ = std::make_unique<ScopedCryptoFake>();
    WriteText(file_, "x");
  }
  // True for the real table wherever OnRealWindows does not hold. It returns a bool because
  // GTEST_SKIP returns only from the function it stands in, so each test has to skip in its own
  // body.
  bool SkipRealUnderWine() { return GetParam() == Table::kReal && !testing::OnRealWindows(); }
  const FileProtectionCalls& calls() { return FileProtectionCallsInUse(); }
  TempDir dir_;
  std::string file_ = dir_.Sub("contract.db");
  std::unique_ptr<ScopedCryptoFake> fake_;
};

TEST_P(FileProtectionCallsContract, APlainFileIsNotEncryptedAndAMissingOneFails) {
  DWORD attributes = calls().get_file_attributes(Widen(file_).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_ENCRYPTED, 0u);
  EXPECT_EQ(calls().get_file_attributes(Widen(dir_.Sub("missing")).c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_P(FileProtectionCallsContract, ASetDaclIsWhatTheNextGetReturns) {
  if (SkipRealUnderWine()) GTEST_SKIP() << "needs a real Windows machine (DZ_REAL_WINDOWS=1)";
  // The text describes a protected DACL (P) with two allow entries: file read (FR) for Users (BU)
  // and full access (FA) for SYSTEM (SY). Those are the two entries expected back at the end.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FR;;;BU)(A;;FA;;;SY)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into sd and is no copy, so sd may be freed only after the set call has taken the
  // list.
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::wstring path = Widen(file_);
  ASSERT_EQ(calls().set_named_security_info(
                path.data(), SE_FILE_OBJECT,
                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
  PSECURITY_DESCRIPTOR got = nullptr;
  PACL got_dacl = nullptr;
  ASSERT_EQ(calls().get_named_security_info(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, &got_dacl, nullptr, &got),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(got_dacl, nullptr);
  // got_dacl points into got as well, so the bytes are copied out before LocalFree. The fake must
  // therefore hand out memory that LocalFree can release.
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(got_dacl),
                             reinterpret_cast<uint8_t*>(got_dacl) + got_dacl->AclSize);
  LocalFree(got);
  auto entries = Entries(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(HasSid(entries, "S-1-5-32-545"));
  EXPECT_TRUE(HasSid(entries, "S-1-5-18"));
}

TEST_P(FileProtectionCallsContract, AddingAUserToAFileThatIsNotEncryptedFails) {
  if (SkipRealUnderWine()) GTEST_SKIP() << "needs a real Windows machine (DZ_REAL_WINDOWS=1)";
  std::string user = CurrentUser();
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid, domain_size = 256;
  wchar_t domain[256];
  SID_NAME_USE use;
  ASSERT_TRUE(
      LookupAccountNameW(nullptr, Widen(user).c_str(), sid, &sid_size, domain, &domain_size, &use));
  auto der = MakeCertificate(user, true);
  // The structures only point at each other: list to users, to cert, to sid and blob, to der. All
  // are locals of the test and so live through the call.
  EFS_CERTIFICATE_BLOB blob{X509_ASN_ENCODING, static_cast<DWORD>(der.size()), der.data()};
  ENCRYPTION_CERTIFICATE cert{sizeof(ENCRYPTION_CERTIFICATE), reinterpret_cast<SID*>(sid), &blob};
  PENCRYPTION_CERTIFICATE users[] = {&cert};
  ENCRYPTION_CERTIFICATE_LIST list{1, users};
  EXPECT_EQ(calls().add_users_to_encrypted_file(Widen(file_).c_str(), &list),
            static_cast<DWORD>(ERROR_FILE_NOT_ENCRYPTED));
}

// An account resolves in two calls (sizes first), an unknown one not at all.
// The fake's own account on the fake; the current user on the real calls.
TEST_P(FileProtectionCallsContract, AnAccountNameResolvesInTwoCalls) {
  std::wstring name = Widen(CurrentUser());
  if (fake_) {
    fake_->AddAccount("dz-contract-account", "S-1-5-21-11-22-33-1077");
    name = L"dz-contract-account";
  }
  // Null buffers with zero sizes ask for the sizes. The call fails by design with
  // ERROR_INSUFFICIENT_BUFFER and writes the sizes needed, which the second call then uses.
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(calls().lookup_account_name(nullptr, name.c_str(), nullptr, &sid_size, nullptr,
                                           &domain_size, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GT(sid_size, 0u);
  ASSERT_GT(domain_size, 0u);
  std::vector<BYTE> sid(sid_size);
  std::wstring domain(domain_size, L'\0');
  ASSERT_TRUE(calls().lookup_account_name(nullptr, name.c_str(), sid.data(), &sid_size,
                                          domain.data(), &domain_size, &use))
      << GetLastError();
  EXPECT_TRUE(IsValidSid(sid.data()));
  EXPECT_EQ(use, SidTypeUser);
  // On success the count leaves out the terminating null that the first answer included: a domain
  // "WORK" needs 5 characters, then reports 4.
  EXPECT_EQ(domain_size, wcslen(domain.c_str()));
  if (fake_) {
    char* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(sid.data(), &text));
    EXPECT_STREQ(text, "S-1-5-21-11-22-33-1077");
    LocalFree(text);
  }

  // The sizes still hold the values of the last call and have to go back to zero, as there are no
  // buffers now. An unknown name must give ERROR_NONE_MAPPED, which tells it from a name that only
  // needs more room.
  sid_size = 0;
  domain_size = 0;
  EXPECT_FALSE(calls().lookup_account_name(nullptr, L"no-such-account-dz", nullptr, &sid_size,
                                           nullptr, &domain_size, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
}

INSTANTIATE_TEST_SUITE_P(Tables, FileProtectionCallsContract,
                         ::testing::Values(Table::kFake, Table::kReal), [](const auto& info) {
                           return info.param == Table::kFake ? std::string("Fake")
                                                             : std::string("Real");
                         });

// Exit codes of the children's observations.
constexpr int kBroken = 1, kFixed = 2, kOther = 3;

// The test runs the same body twice. The parent starts itself as a child, and the child tries the
// call and reports by exit code through ExitProcess, so it never gets past its branch. That branch
// has to come first, or the child would start a child of its own.
TEST(WineGap, EncryptFileClaimsSuccessAndEncryptsNothing) {
  if (testing::InWineGapChild()) {
    TempDir dir;
    std::wstring file = Widen(dir.Sub("e.db"));
    WriteText(dir.Sub("e.db"), "x");
    if (!EncryptFileW(file.c_str())) ExitProcess(kOther);
    bool encrypted = (GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_ENCRYPTED) != 0;
    ExitProcess(encrypted ? kFixed : kBroken);
  }
  if (!testing::UnderWine()) GTEST_SKIP() << "pins a gap of Wine; this is not Wine";
  auto run = testing::RunCurrentTestInChild();
  EXPECT_EQ(run.exit_code, kBroken)
      << "When this fails, Wine encrypts files: the fake's encryption attribute can go.\n"
      << run.output;
}

// Here the expected result is that the child dies inside the call. Returning with any value gives
// kFixed, and the parent looks for the exit code of a function that Wine does not implement.
TEST(WineGap, AddUsersToEncryptedFileAbortsTheProcess) {
  if (testing::InWineGapChild()) {
    TempDir dir;
    std::wstring file = Widen(dir.Sub("e.db"));
    WriteText(dir.Sub("e.db"), "x");
    ENCRYPTION_CERTIFICATE_LIST list{0, nullptr};
    // Goes to the real table directly, so that no fake can answer. The list is empty, since only
    // whether the call returns matters.
    DWORD rc = RealFileProtectionCalls().add_users_to_encrypted_file(file.c_str(), &list);
    fprintf(stderr, "AddUsersToEncryptedFile returned %lu\n", static_cast<unsigned long>(rc));
    ExitProcess(kFixed);  // it returned at all
  }
  if (!testing::UnderWine()) GTEST_SKIP() << "pins a gap of Wine; this is not Wine";
  auto run = testing::RunCurrentTestInChild();
  ASSERT_TRUE(run.exit_code) << run.output;
  EXPECT_EQ(static_cast<unsigned>(*run.exit_code), testing::kWineUnimplementedExit)
      << "When this fails, Wine's AddUsersToEncryptedFile returns: the fake's AddCert step can "
         "go once it also adds the user.\n"
      << run.output;
  EXPECT_NE(*run.exit_code, 0) << run.output;
}

// The child adds an account to the system it runs on. It is started only after the parent has
// passed the UnderWine check, so no real Windows machine gets the account.
TEST(WineGap, AnAddedLocalAccountHasNoSid) {
  if (testing::InWineGapChild()) {
    std::wstring name = L"dz-gap-account", password = L"Gap-Passw0rd!";
    USER_INFO_1 info{};
    info.usri1_name = name.data();
    info.usri1_password = password.data();
    info.usri1_priv = USER_PRIV_USER;
    info.usri1_flags = UF_SCRIPT;
    // Without the account the lookup below would fail for an ordinary reason and look like the
    // gap, so this ends with kOther.
    if (NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&info), nullptr) != NERR_Success) {
      ExitProcess(kOther);
    }
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid, domain_size = 256;
    wchar_t domain[256];
    SID_NAME_USE use;
    bool found = LookupAccountNameW(nullptr, name.c_str(), sid, &sid_size, domain, &domain_size,
                                    &use) != FALSE;
    fprintf(stderr, "LookupAccountNameW: %d, error %lu\n", found,
            static_cast<unsigned long>(GetLastError()));
    ExitProcess(found ? kFixed : kBroken);
  }
  if (!testing::UnderWine()) GTEST_SKIP() << "pins a gap of Wine; this is not Wine";
  auto run = testing::RunCurrentTestInChild();
  EXPECT_EQ(run.exit_code, kBroken)
      << "When this fails, Wine resolves the local accounts it adds: the fake's account lookup "
         "can go.\n"
      << run.output;
}

TEST(WineGap, AFilesDaclIsAcceptedButNotStored) {
  if (testing::InWineGapChild()) {
    TempDir dir;
    std::wstring file = Widen(dir.Sub("acl.db"));
    WriteText(dir.Sub("acl.db"), "x");
    PSECURITY_DESCRIPTOR sd = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FR;;;BU)", SDDL_REVISION_1, &sd,
                                                         nullptr);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    DWORD set =
        SetNamedSecurityInfoW(file.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    PSECURITY_DESCRIPTOR got = nullptr;
    PACL got_dacl = nullptr;
    DWORD get = GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &got_dacl, nullptr, &got);
    // An answer alone proves nothing, since the system may report a list it made up itself. The
    // list must have exactly one entry, like the one written, and that entry must belong to Users.
    bool stored = get == ERROR_SUCCESS && got_dacl && got_dacl->AceCount == 1;
    if (stored) {
      std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(got_dacl),
                                 reinterpret_cast<uint8_t*>(got_dacl) + got_dacl->AclSize);
      stored = HasSid(Entries(bytes), "S-1-5-32-545");
    }
    fprintf(stderr, "set %lu get %lu dacl %p aces %d\n", static_cast<unsigned long>(set),
            static_cast<unsigned long>(get), static_cast<void*>(got_dacl),
            got_dacl ? got_dacl->AceCount : -1);
    // A failed set gives kOther, whatever was read back: the gap pinned here is a set that reports
    // success and loses the list.
    ExitProcess(set != ERROR_SUCCESS ? kOther : stored ? kFixed : kBroken);
  }
  if (!testing::UnderWine()) GTEST_SKIP() << "pins a gap of Wine; this is not Wine";
  auto run = testing::RunCurrentTestInChild();
  EXPECT_EQ(run.exit_code, kBroken)
      << "When this fails, Wine stores a file's DACL: the fake's DACL store can go.\n"
      << run.output;
}

}  // namespace
}  // namespace dz::crypto
