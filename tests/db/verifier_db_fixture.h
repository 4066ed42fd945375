// The verifier store's test fixture: a scratch folder, its settings, a key
// and the file protection steps recorded instead of taken.

#ifndef DZ_TESTS_DB_VERIFIER_DB_FIXTURE_H_
#define DZ_TESTS_DB_VERIFIER_DB_FIXTURE_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/db/verifier_db.h"
#include "tests/support/temp_dir.h"

namespace dz::db {

// A 32-byte r-key and its passphrase (lower-case hexadecimal).
constexpr char kRKeyHex[] = "000102030405060708090a0b0c0d0e0fa0b1c2d3e4f5061728394a5b6c7d8e9f";

// Turns each pair of digits into one byte, so "a0b1" gives 0xA0 0xB1. A last unpaired digit is
// dropped, and std::stoi throws on a pair that starts with no hex digit.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A failed ASSERT returns from this helper only, so the caller carries on with a key that was not
// set.
inline void SetKey(crypto::Protector& p, std::string_view hex) {
  std::string bytes = Unhex(hex);
  auto st = p.Set(bytes);
  ASSERT_TRUE(st) << st.error();
}

// The length 16 keeps the NUL that ends SQLite's header string. A SQLCipher file begins with a
// random salt instead.
inline bool IsPlainSqlite(const std::string& path) {
  return dz::testing::ReadText(path).starts_with(std::string("SQLite format 3\0", 16));
}

// Records the platform steps a new file goes through.
struct ProtectionCalls {
  std::vector<std::string> calls;
  // Set it to a failure before opening a store to play a certificate that cannot be added.
  Status add_cert_result = Ok();

  // The callbacks hold a pointer to this object, so it must outlive the stores that receive them.
  // Each call is recorded before its result is returned, so a failing one shows up too.
  FileProtectionOps Ops() {
    return FileProtectionOps{
        .add_cert =
            [this](const std::string& path, const std::string& account) {
              calls.push_back("AddCert " + path + " " + account);
              return add_cert_result;
            },
        .apply_acl =
            [this](const std::string& path, bool replace, bool inherit,
                   std::span<const crypto::AccessEntry> entries) {
              std::string call =
                  fmt::format("ApplyACL {} replace={} inherit={}", path, replace, inherit);
              for (const auto& e : entries) {
                call += fmt::format(" [{} rights={} inheritable={}]", e.trustee, e.rights,
                                    e.inheritable);
              }
              calls.push_back(call);
              return Ok();
            },
    };
  }
};

// The settings resolve to files inside tmp_, so a test's mode stays its own.
class VerifierDbTest : public ::testing::Test {
 protected:
  VerifierDbTest()
      : config_([this](std::string_view name) -> Result<std::string> { return tmp_.Sub(name); }),
        path_(tmp_.Sub("verifier.db")) {
    SetKey(key_, kRKeyHex);
  }

  // Call it before opening the store whose mode it is to decide.
  void SetMode(const std::string& mode) { ASSERT_TRUE(config_.SetConfig("file_protection", mode)); }

  // Stores from one test share the settings and the call record; a second store on path_ plays a
  // restart.
  std::unique_ptr<verifierDb> NewStore() {
    return std::make_unique<verifierDb>(config_, protection_.Ops());
  }

  // Must stay first: config_ and path_ are built from it.
  dz::testing::TempDir tmp_;
  utils::ConfigStore config_;
  std::string path_;
  crypto::Protector key_;
  ProtectionCalls protection_;
};

}  // namespace dz::db

#endif  // DZ_TESTS_DB_VERIFIER_DB_FIXTURE_H_
