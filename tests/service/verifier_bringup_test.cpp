/*
 * Runs initializeVerifierDb against real databases in a temporary directory. The fixture fills the
 * hooks of a VerifierBringUp with calls into the random database, the master key protector, the
 * updater and the verifier database, all rooted in that one directory. A test first sets up what
 * is on disk (the master row, the verifier file, the version record), then runs the bring-up and
 * checks the returned status, the log text and the files left behind. The master row has to be
 * added before a bring-up can succeed, because the constructor does not add it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/encoding.h"
#include "lib/crypto/keys.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/service/cloud.h"
#include "lib/updater/updater.h"
#include "tests/crypto/log_capture.h"
#include "tests/db/db_test_util.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives two lowercase digits per byte, as an SQL x'..' literal needs. Reading the bytes as
// unsigned char keeps values from 0x80 up from being formatted as negative numbers: 0xAF gives
// "af".
std::string HexOf(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The hooks in env capture this, and members are initialised in declaration order, so dir and
// resolve stand ahead of the config and verifier that are built from them.
class VerifierBringUpTest : public ::testing::Test {
 protected:
  VerifierBringUpTest() {
    std::filesystem::create_directories(dir.path() / "data");
    EXPECT_TRUE(random.InitWithPath(dir.Sub("random.db")));
    // Set gets a copy, so the constant that AddMasterRow encrypts with stays as it is.
    std::string master_copy = kMasterKey;
    EXPECT_TRUE(master.Set(master_copy));
    env.random_key_by_master = [this] { return random.RandomKeyByMaster(); };
    env.master_decrypt = [this](std::string_view value) {
      return crypto::MasterDecrypt(value, master);
    };
    env.update = [this] {
      updater::VerifierdbUpdater updater(resolve);
      return updater::Update(updater);
    };
    env.init = [this](crypto::Protector& key) {
      return verifier.InitWithPath(key, VerifierPath());
    };
    env.set_version = [this](int64_t version) {
      return updater::VerifierdbUpdater(resolve).SetVersion(version);
    };
    env.path = [this] { return Result<std::string>(VerifierPath()); };
    env.close = [this] { verifier.Close(); };
  }
  std::string VerifierPath() const { return dir.Sub("data/verifier.db"); }
  // Stores a 32-byte key encrypted under kMasterKey, the same key that master holds, so
  // env.master_decrypt can open what env.random_key_by_master returns. The ciphertext is binary
  // and therefore goes into the statement as a hex blob.
  void AddMasterRow() {
    auto enc = crypto::Encrypt(std::string(32, 'r'), kMasterKey);
    ASSERT_TRUE(enc);
    db::testing::ExecRaw(dir.Sub("random.db"), "INSERT INTO random VALUES ('master', x'" +
                                                   HexOf(*enc) + "', 1, 'aes-gcm');");
  }

  const std::string kMasterKey = std::string(32, 'm');
  dz::testing::TempDir dir;
  utils::PathResolver resolve = [this](std::string_view name) -> Result<std::string> {
    return dir.Sub(name);
  };
  utils::ConfigStore config{resolve};
  db::randomDb random;
  // Certificate and access list steps are replaced by stubs that succeed, so the tests do not
  // depend on the rights of the account running them.
  db::verifierDb verifier{
      config, db::FileProtectionOps{
                  .add_cert = [](const std::string&, const std::string&) { return Status(Ok()); },
                  .apply_acl = [](const std::string&, bool, bool,
                                  std::span<const crypto::AccessEntry>) { return Status(Ok()); }}};
  crypto::Protector master;
  VerifierBringUp env;
  crypto::LogCapture log;
};

TEST_F(VerifierBringUpTest, OpensAtCurrentVersion) {
  AddMasterRow();
  auto st = initializeVerifierDb(env);
  ASSERT_TRUE(st) << st.error().message();
  // Without this check a bring-up that failed and then recovered would pass as well.
  EXPECT_THAT(log.Text(), Not(HasSubstr("remove db file directly")));
  EXPECT_EQ(dz::testing::ReadText(dir.Sub("verifierdb_version")), "2");
}

TEST_F(VerifierBringUpTest, CorruptFileIsRebuilt) {
  AddMasterRow();
  dz::testing::WriteText(VerifierPath(), std::string(4096, 'x'));
  auto st = initializeVerifierDb(env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(log.Text(), HasSubstr("initializeVerifierDb failed, remove db file directly"));
  EXPECT_THAT(log.Text(), HasSubstr("recover verifier db success"));
  EXPECT_NE(dz::testing::ReadText(VerifierPath()), std::string(4096, 'x'));
  // Shows that the rebuilt database is open and writable, not merely that the file was replaced.
  EXPECT_TRUE(verifier.Insert({db::testing::SampleUser("u1", "anna")}));
}

// An upgrade that cannot run (a version record that does not read, or one
// no upgrade path leads from) rebuilds the database empty at the current
// version rather than leaving the agent without one.
TEST_F(VerifierBringUpTest, AFailedUpgradeIsRecoveredByARebuild) {
  AddMasterRow();
  for (const char* version : {"abc", "0", "99"}) {
    SCOPED_TRACE(version);
    // Each round needs a healthy start, which the rebuild at the end of the round before provides;
    // it also removed u1, so the same user can be inserted again.
    ASSERT_TRUE(initializeVerifierDb(env));  // a database with one user in it
    ASSERT_TRUE(verifier.Insert({db::testing::SampleUser("u1", "anna")}));
    dz::testing::WriteText(dir.Sub("verifierdb_version"), version);
    // A capture of its own for each round, so messages logged in earlier rounds cannot satisfy the
    // checks below.
    crypto::LogCapture capture;

    auto st = initializeVerifierDb(env);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(capture.Text(), HasSubstr("level=error msg=\"Update verifier db failed"));
    EXPECT_THAT(capture.Text(), HasSubstr("remove db file directly and wait to rebuild"));
    EXPECT_THAT(capture.Text(), HasSubstr("recover verifier db success"));
    EXPECT_EQ(dz::testing::ReadText(dir.Sub("verifierdb_version")), "2");
    auto users = verifier.ListUsers();
    ASSERT_TRUE(users.status) << users.status.error().message();
    EXPECT_TRUE(users.rows.empty()) << "rebuilt empty";
  }
}

// A key that cannot be found says nothing about the state of the database file, so this failure
// must not lead to the delete and rebuild path. The unreadable content makes any replacement
// visible.
TEST_F(VerifierBringUpTest, MissingMasterRowFailsWithoutTouchingTheFile) {
  dz::testing::WriteText(VerifierPath(), std::string(4096, 'x'));
  auto st = initializeVerifierDb(env);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("failed to find key, sql '"));
  EXPECT_THAT(log.Text(), HasSubstr("Unable to get encRKey (failed to find key"));
  EXPECT_EQ(dz::testing::ReadText(VerifierPath()), std::string(4096, 'x'));
}

}  // namespace
}  // namespace dz::service
