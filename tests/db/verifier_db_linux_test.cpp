// The verifier store's files read by the sqlcipher command-line tool, an
// independent reader of the file format (Linux only: the Windows build's
// files are checked against the same tool by sqlcipher_interop).

#include <string>

#include <gtest/gtest.h>

#include "tests/crypto/log_capture.h"
#include "tests/db/db_test_util.h"
#include "tests/db/verifier_db_fixture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::db {
namespace {

using testing::SampleUser;

// Runs `script` through the sqlcipher command-line tool on `path`.
dz::testing::CommandResult Sqlcipher(const dz::testing::TempDir& tmp, const std::string& path,
                                     const std::string& script) {
  const std::string script_path = tmp.Sub("script.sql");
  dz::testing::WriteText(script_path, script);
  return dz::testing::RunCommand("sqlcipher -bail '" + path + "' < '" + script_path + "'");
}

TEST_F(VerifierDbTest, NewAgentFileIsEncryptedWithTheHexPassphrase) {
  auto db = NewStore();  // "file_protection" unreadable: mode "agent"
  ASSERT_TRUE(db->InitWithPath(key_, path_));
  ASSERT_TRUE(db->Insert({SampleUser("u1", "anna"), SampleUser("u2", "bob")}));

  EXPECT_FALSE(IsPlainSqlite(path_));
  EXPECT_EQ(protection_.calls,
            std::vector<std::string>{"ApplyACL " + path_ +
                                     " replace=false inherit=true [duzezaverorur rights=3 "
                                     "inheritable=true]"});
  EXPECT_EQ(std::filesystem::file_size(path_ + "-journal"), 0u) << "truncated, not deleted";
  EXPECT_EQ(key_.ref(), 0u) << "the key's hexadecimal view is wiped again";
  EXPECT_FALSE(key_.IsEmpty()) << "the caller keeps the key";

  auto keyed = Sqlcipher(tmp_, path_,
                         std::string("PRAGMA key = \"") + kRKeyHex +
                             "\";\nSELECT username FROM user_table ORDER BY userid;\n");
  EXPECT_EQ(keyed.exit_code, 0) << keyed.output;
  EXPECT_EQ(keyed.output, "ok\nanna\nbob\n");

  auto unkeyed = Sqlcipher(tmp_, path_, "SELECT count(*) FROM user_table;\n");
  EXPECT_NE(unkeyed.exit_code, 0);
  EXPECT_NE(unkeyed.output.find("file is not a database"), std::string::npos) << unkeyed.output;

  std::string other(kRKeyHex);
  other.back() = '0';
  auto wrong =
      Sqlcipher(tmp_, path_, "PRAGMA key = \"" + other + "\";\nSELECT count(*) FROM user_table;\n");
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_NE(wrong.output.find("file is not a database"), std::string::npos) << wrong.output;

  // The passphrase is the hex text, not the raw key bytes.
  auto raw = Sqlcipher(
      tmp_, path_,
      std::string("PRAGMA key = \"x'") + kRKeyHex + "'\";\nSELECT count(*) FROM user_table;\n");
  EXPECT_NE(raw.exit_code, 0) << raw.output;
}

// Only exactly "system" leaves the file unkeyed; any other value, an editor's
// line end included, keys it. Each unknown value is logged once.
TEST_F(VerifierDbTest, UnknownModeOpensKeyedAndIsLoggedOnce) {
  for (const char* mode : {"agent\n", "Agent", "none", "system\n"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(mode)));
    dz::testing::TempDir tmp;
    utils::ConfigStore config(
        [&](std::string_view name) -> Result<std::string> { return tmp.Sub(name); });
    ASSERT_TRUE(config.SetConfig("file_protection", mode));
    const std::string path = tmp.Sub("verifier.db");
    ProtectionCalls calls;
    crypto::LogCapture log;
    for (int round = 0; round < 2; ++round) {
      verifierDb db(config, calls.Ops());
      ASSERT_TRUE(db.InitWithPath(key_, path));
      ASSERT_TRUE(db.Insert({SampleUser("u1", "anna")}));
    }
    EXPECT_FALSE(IsPlainSqlite(path));
    auto unkeyed = Sqlcipher(tmp, path, "SELECT count(*) FROM user_table;\n");
    EXPECT_NE(unkeyed.exit_code, 0) << unkeyed.output;
    auto keyed = Sqlcipher(
        tmp, path,
        std::string("PRAGMA key = \"") + kRKeyHex + "\";\nSELECT username FROM user_table;\n");
    EXPECT_EQ(keyed.output, "ok\nanna\n");
    ASSERT_EQ(calls.calls.size(), 1u) << "no certificate, only the access entry";
    EXPECT_TRUE(calls.calls[0].starts_with("ApplyACL "));
    const std::string text = log.Text();
    const size_t first = text.find("unknown file_protection value");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("unknown file_protection value", first + 1), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace dz::db
