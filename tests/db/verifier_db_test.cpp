/*
 * Checks the verifier store's opening rules and then its row operations. Opening depends on the
 * file_protection setting, the key and whether the file exists, and the recorded protection calls
 * show which access steps were taken and in what order. Tests of row operations mostly use an
 * in-memory database, which needs neither key nor file; tests that read the file with a plain
 * connection choose "system" mode first, as a keyed file would be unreadable to it. The error
 * texts are compared in full, so a change of wording in the store shows up here.
 */
#include "lib/db/verifier_db.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/crypto/log_capture.h"
#include "tests/db/db_test_util.h"
#include "tests/db/verifier_db_fixture.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::db {
namespace {

using testing::QueryColumn;
using testing::SampleUser;

TEST_F(VerifierDbTest, ExistingFileReopensWithTheSameKeyWithoutTouchingItsAccess) {
  // The temporary store is destroyed at the end of this statement, which leaves a closed file with
  // the schema and no rows.
  ASSERT_TRUE(NewStore()->InitWithPath(key_, path_));
  {
    auto db = NewStore();
    ASSERT_TRUE(db->InitWithPath(key_, path_));
    ASSERT_TRUE(db->Insert({SampleUser("u1", "anna")}));
  }
  // Drops what creating the file recorded, so that the list shows the last opening alone.
  protection_.calls.clear();
  auto db = NewStore();
  ASSERT_TRUE(db->InitWithPath(key_, path_));
  EXPECT_TRUE(protection_.calls.empty());
  // Reading back the row that another store object wrote proves that the same key opened the same
  // data.
  auto got = db->GetByUserID("u1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, SampleUser("u1", "anna"));
}

TEST_F(VerifierDbTest, ExistingFileWithAnotherKeyFailsAtTheSchemaStepQuietly) {
  auto db = NewStore();
  ASSERT_TRUE(db->InitWithPath(key_, path_));
  std::string other_hex(kRKeyHex);
  // Changes the first byte from 0x00 to 0xf0, so the key stays well formed at 32 bytes and differs
  // in content only.
  other_hex[0] = 'f';
  crypto::Protector other;
  SetKey(other, other_hex);

  // Opening again (as the bring-up may) with the wrong key leaves nothing usable.
  dz::testing::StderrCapture capture(tmp_.Sub("stderr.txt"));
  // The store already has a working connection here. SQLCipher accepts any passphrase when it is
  // set and fails only at the first page it reads, hence the error at the schema step.
  auto st = db->InitWithPath(other, path_);
  // Ends the capture before the checks, so their own output is not taken for the engine's.
  std::string noise = capture.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file is not a database");
  EXPECT_EQ(noise, "") << "SQLCipher's own log stays off";

  // The handle is dropped, the earlier good connection included, so later calls report an
  // uninitialised store instead of working with the old key.
  EXPECT_FALSE(db->HasHandle());
  const std::string want = "DB '" + path_ + "' hasn't been initialized";
  auto insert = db->Insert({SampleUser("u1", "anna")});
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().message(), want);
  auto list = db->ListUsers();
  ASSERT_FALSE(list.status);
  EXPECT_EQ(list.status.error().message(), want);
  // The key's hexadecimal view is released on the failure path as well.
  EXPECT_EQ(other.ref(), 0u);

  // The bring-up then deletes the file and initialises again.
  ASSERT_TRUE(std::filesystem::remove(path_));
  // The same object can be initialised again. With the old file gone, a new one is created under
  // the other key, which from now on is the only one that opens it.
  ASSERT_TRUE(db->InitWithPath(other, path_));
  EXPECT_TRUE(db->Insert({SampleUser("u1", "anna")}));
}

TEST_F(VerifierDbTest, SystemModeOpensUnkeyedAndAddsTheCertificateFirst) {
  SetMode("system");
  auto db = NewStore();
  ASSERT_TRUE(db->InitWithPath(key_, path_));
  ASSERT_TRUE(db->Insert({SampleUser("u1", "anna")}));
  // The key is passed in but not used: in this mode the file on disk is ordinary SQLite.
  EXPECT_TRUE(IsPlainSqlite(path_));
  // The order matters as well as the count: the certificate step comes before the access entry.
  ASSERT_EQ(protection_.calls.size(), 2u);
  EXPECT_EQ(protection_.calls[0], "AddCert " + path_ + " duzezaverorur");
  EXPECT_TRUE(protection_.calls[1].starts_with("ApplyACL " + path_));
}

TEST_F(VerifierDbTest, CertificateFailureFailsANewSystemFile) {
  SetMode("system");
  protection_.add_cert_result = Fail(Error("Unable to find cert for 'duzezaverorur' (x)"));
  auto db = NewStore();
  auto st = db->InitWithPath(key_, path_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Unable to find cert for 'duzezaverorur' (x)");
  // The one recorded call is the failed AddCert itself.
  EXPECT_EQ(protection_.calls.size(), 1u) << "no access entry after a failed certificate";
  // An empty batch succeeds on an open store, so its failure here shows that no handle was kept.
  EXPECT_FALSE(db->Insert({}));
}

// The database and its journal are owner-only from creation, whatever the
// process's umask; the service account's access comes from its access entry.
TEST_F(VerifierDbTest, FileAndJournalAreOwnerOnly) {
  for (const char* mode : {"agent", "system"}) {
    SCOPED_TRACE(mode);
    // Each mode gets its own folder, settings and call record, so the second round also creates a
    // new file and does not reopen the first one.
    dz::testing::TempDir tmp;
    utils::ConfigStore config(
        [&](std::string_view name) -> Result<std::string> { return tmp.Sub(name); });
    ASSERT_TRUE(config.SetConfig("file_protection", mode));
    const std::string path = tmp.Sub("verifier.db");
    ProtectionCalls calls;
    verifierDb db(config, calls.Ops());
    ASSERT_TRUE(db.InitWithPath(key_, path));
    // The write leaves the truncated journal in place for the mode check below.
    ASSERT_TRUE(db.Insert({SampleUser("u1", "anna")}));
    EXPECT_EQ(testing::ModeOf(path), testing::ReportedMode(0600));
    EXPECT_EQ(testing::ModeOf(path + "-journal"), testing::ReportedMode(0600));
  }
}

TEST_F(VerifierDbTest, AgentModeNeedsAKey) {
  crypto::Protector empty;
  auto st = NewStore()->InitWithPath(empty, path_);
  ASSERT_FALSE(st);
  // The key is checked before the file is created. A file left behind would be taken for an
  // existing one at the next opening.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(VerifierDbTest, InMemoryDatabaseIsUnkeyedAndUntouched) {
  crypto::Protector empty;  // not read for an in-memory database
  auto db = NewStore();
  // The empty key would be refused for a file in the default mode, as the test above shows; the
  // name ":memory:" bypasses that check.
  ASSERT_TRUE(db->InitWithPath(empty, ":memory:"));
  ASSERT_TRUE(db->Insert({SampleUser("u1", "anna")}));
  EXPECT_EQ(db->ListUsers().rows.size(), 1u);
  EXPECT_TRUE(protection_.calls.empty());
  // The folder is empty, so no database file was created on the side.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));

  // A second InitWithPath replaces the connection, unlike in the random store, where it does
  // nothing. An in-memory database ends with its connection, so the row is gone.
  ASSERT_TRUE(db->InitWithPath(empty, ":memory:"));
  EXPECT_TRUE(db->ListUsers().rows.empty()) << "its data lived only as long as its connection";
}

// Gives each test an open, empty store in memory, with no file and no key involved.
class MemoryVerifierDbTest : public VerifierDbTest {
 protected:
  void SetUp() override {
    crypto::Protector empty;
    ASSERT_TRUE(db_->InitWithPath(empty, ":memory:"));
  }
  // Base members are built first, so NewStore() can already use the settings and the call record,
  // and the store is destroyed before them.
  std::unique_ptr<verifierDb> db_ = NewStore();
};

// The agreed column table of "user_table".
const std::vector<testing::AgreedColumn> kUserTable = {
    {"userid", "TEXT", "NOT NULL PRIMARY KEY"},
    {"username", "TEXT", "COLLATE NOCASE NOT NULL UNIQUE"},
    {"display_name", "TEXT", "COLLATE NOCASE NOT NULL"},
    {"hash_type", "TEXT", ""},
    {"hash_meta", "TEXT", ""},
    {"srp_verifier", "TEXT", "NOT NULL"},
    {"srp_salt", "TEXT", "NOT NULL"},
    {"user_status", "TEXT", "NOT NULL"},
    {"uid", "INTEGER", ""},
    {"gid", "INTEGER", ""},
    {"totp_key", "TEXT", ""},
    {"privilege", "TEXT", ""},
    {"version", "INTEGER", ""},
};

// The schema as the engine understands it, compared with the agreed table:
// columns in order with their types, NOT NULL and key, the uniqueness with
// its collation, and the one index.
TEST_F(VerifierDbTest, SchemaIsTheAgreedOne) {
  SetMode("system");  // unkeyed, so that a plain connection can read it
  // The store closes again at once; the schema is then read from the file alone.
  ASSERT_TRUE(NewStore()->InitWithPath(key_, path_));
  EXPECT_EQ(QueryColumn(path_,
                        "SELECT type || ' ' || name FROM sqlite_master WHERE sql NOT NULL "
                        "ORDER BY name"),
            (std::vector<std::string>{"table user_table", "index user_table_userid_idx"}));
  EXPECT_EQ(testing::EngineColumns(path_, "user_table"), testing::AgreedColumns(kUserTable));
  EXPECT_EQ(testing::EngineUniqueness(path_, "user_table"), testing::AgreedUniqueness(kUserTable));
  EXPECT_EQ(testing::EngineIndex(path_, "user_table_userid_idx"),
            testing::AgreedIndex(kUserTable, {"userid"}));
}

// What no index shows: the display name compares ignoring letter case too.
TEST_F(VerifierDbTest, DisplayNameComparesIgnoringCase) {
  SetMode("system");
  auto db = NewStore();
  ASSERT_TRUE(db->InitWithPath(key_, path_));
  auto alice = SampleUser("u1", "alice");
  // SampleUser appends " Display" to the name, so the display name is set by hand to differ from
  // 'ALICE' in letter case only.
  alice.DisplayName = "alice";
  ASSERT_TRUE(db->Insert({alice, SampleUser("u2", "bob")}));
  EXPECT_EQ(QueryColumn(path_, "SELECT userid FROM user_table WHERE display_name = 'ALICE'"),
            std::vector<std::string>{"u1"});
  EXPECT_EQ(QueryColumn(path_, "SELECT userid FROM user_table WHERE username = 'ALICE'"),
            std::vector<std::string>{"u1"});
}

TEST_F(MemoryVerifierDbTest, InsertReplacesSameIdAndSameNameInAnyCase) {
  ASSERT_TRUE(db_->Insert({SampleUser("u1", "anna"), SampleUser("u2", "bob")}));
  auto renamed = SampleUser("u1", "anna");
  renamed.Version = 4;
  // The first entry meets its own id and name, the second meets bob's name under a new id. Each
  // replaces one row, so two rows are left: u1 with version 4, and u3 in place of u2.
  ASSERT_TRUE(db_->Insert({renamed, SampleUser("u3", "BOB")}));
  auto rows = db_->ListUsers();
  ASSERT_TRUE(rows.status);
  EXPECT_EQ(rows.rows, (std::vector<UserCtx>{renamed, SampleUser("u3", "BOB")}));
}

TEST_F(MemoryVerifierDbTest, BatchWhoseLaterEntryFailsWritesNothing) {
  // A plain INSERT, so that the third entry, which reuses the id u1 under a new name, fails
  // instead of replacing the first.
  const std::string sql =
      "INSERT INTO user_table (userid, username, display_name, srp_verifier, srp_salt, "
      "user_status) VALUES (?,?,?,?,?,?)";
  auto st = db_->ExecContextSql<UserCtx>(
      {SampleUser("u1", "anna"), SampleUser("u2", "bob"), SampleUser("u1", "carl")}, sql,
      [](Statement& stmt, const UserCtx& u) {
        return stmt.Exec(u.UserID, u.Username, u.DisplayName, u.SrpVerifier, u.SrpSalt,
                         u.UserStatus);
      });
  ASSERT_FALSE(st);
  // The masked fields are the hash type, hash meta, SRP verifier, SRP salt and, after the group id
  // of -1, the TOTP key. Verifier material thus stays out of messages that may be logged.
  EXPECT_EQ(st.error().message(),
            "fill statement failed, sql: '" + sql +
                "', entry: {u1 carl carl Display ****** ****** ****** ****** Active 1000 -1 "
                "****** general 3} (UNIQUE constraint failed: user_table.userid)");
  EXPECT_TRUE(db_->ListUsers().rows.empty());
}

TEST_F(MemoryVerifierDbTest, PrepareFailureIsReported) {
  // The callback would succeed, so the error can come only from preparing the statement.
  auto st =
      db_->ExecContextSql<int>({1}, "SELEC nothing", [](Statement&, const int&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to prepare statement: 'SELEC nothing' (near \"SELEC\": syntax error)");
}

TEST_F(MemoryVerifierDbTest, ApplyDeletesThenInsertsInOneTransaction) {
  ASSERT_TRUE(db_->Insert({SampleUser("u1", "anna"), SampleUser("u2", "bob")}));
  // The delete entry has a blank name: the id alone selects the row.
  ASSERT_TRUE(db_->Apply({SampleUser("u1", "")}, {SampleUser("u3", "carl")}));
  auto rows = db_->ListUsers();
  EXPECT_EQ(rows.rows, (std::vector<UserCtx>{SampleUser("u2", "bob"), SampleUser("u3", "carl")}));
}

TEST_F(MemoryVerifierDbTest, DeleteGetAndEmptyBatches) {
  ASSERT_TRUE(db_->Insert({SampleUser("u1", "anna"), SampleUser("u2", "bob")}));
  // An empty batch is a success that changes nothing. In particular, an empty Delete does not mean
  // "delete everything"; DeleteAll is the separate call for that.
  EXPECT_TRUE(db_->Insert({}));
  EXPECT_TRUE(db_->Delete({}));
  EXPECT_EQ(db_->ListUsers().rows.size(), 2u);

  // Leaves the other fields at their defaults, which shows that Delete reads only the id.
  UserCtx only_id;
  only_id.UserID = "u1";
  ASSERT_TRUE(db_->Delete({only_id}));
  auto gone = db_->GetByUserID("u1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrUserNotFound()));
  // Get answers with a list and a status, while GetByUserID answers with one record or
  // ErrUserNotFound.
  EXPECT_EQ(db_->Get("u2").rows, std::vector<UserCtx>{SampleUser("u2", "bob")});

  ASSERT_TRUE(db_->DeleteAll());
  auto none = db_->ListUsers();
  // A table without rows is a successful, empty listing and not an error.
  EXPECT_TRUE(none.status);
  EXPECT_TRUE(none.rows.empty());
}

TEST_F(MemoryVerifierDbTest, UnconvertibleRowEndsTheRead) {
  ASSERT_TRUE(db_->Insert({SampleUser("u1", "anna")}));
  // The statement runs once per entry, so the single dummy value 0 makes it run once; its value is
  // ignored. The row leaves hash_type NULL, which the schema allows but the store's reader does
  // not.
  ASSERT_TRUE(db_->ExecContextSql<int>(
      {0},
      "INSERT INTO user_table (userid, username, display_name, srp_verifier, srp_salt, "
      "user_status) VALUES ('u2', 'bob', 'Bob', 'v', 's', 'Active')",
      [](Statement& stmt, const int&) { return stmt.Exec(); }));
  // A good row behind the bad one, to show whether the reading goes on.
  ASSERT_TRUE(db_->Insert({SampleUser("u3", "carl")}));
  auto rows = db_->ListUsers();
  ASSERT_FALSE(rows.status);
  EXPECT_EQ(rows.status.error().message(),
            "sql: Scan error on column index 3, name \"hash_type\": converting NULL to string is "
            "unsupported");
  // The rows come as u1, u2, u3: u1 is kept, u2 fails to convert, and u3 is not reached. A caller
  // must therefore check status before taking rows as the complete list.
  EXPECT_EQ(rows.rows, std::vector<UserCtx>{SampleUser("u1", "anna")});
  EXPECT_FALSE(db_->GetByUserID("u2"));
}

TEST_F(MemoryVerifierDbTest, CallersOnManyThreadsShareTheOneConnection) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        // The id serves as the user name too, so no insert displaces another thread's row through
        // either unique column.
        const std::string id = fmt::format("t{}-{}", t, i);
        EXPECT_TRUE(db_->Insert({SampleUser(id, id)}));
        EXPECT_TRUE(db_->GetByUserID(id));
        EXPECT_TRUE(db_->ListUsers().status);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 50 inserts each give 200 distinct users; fewer would mean a lost or replaced
  // write.
  EXPECT_EQ(db_->ListUsers().rows.size(), 200u);
}

TEST(VerifierDbUninitialisedTest, EveryOperationFails) {
  // Built without settings or protection steps. Each call must fail at the handle check, even with
  // an empty batch that has nothing to do.
  verifierDb db;
  const std::string want = "DB '' hasn't been initialized";
  EXPECT_EQ(db.Insert({}).error().message(), want);
  EXPECT_EQ(db.Delete({}).error().message(), want);
  EXPECT_EQ(db.DeleteAll().error().message(), want);
  EXPECT_EQ(db.Get("u1").status.error().message(), want);
  EXPECT_EQ(db.GetByUserID("u1").error().message(), want);
  EXPECT_EQ(db.ListUsers().status.error().message(), want);
}

TEST(VerifierDbInitTest, InitUsesDataVerifierDbInTheDataFolder) {
  // Has to be in place before the path is asked for, since the lookup goes through the data
  // folder.
  dz::testing::ScratchDataFolder folder;
  // Compared as paths: Windows writes either separator.
  EXPECT_EQ(std::filesystem::path(*GetVerifierDbPath()),
            std::filesystem::path(folder.Path("data/verifier.db")));
}

TEST(CreateProtectedDbPathTest, BuildsPathKeyMarkerAndLowerCaseHex) {
  crypto::Protector key;
  // The explicit length makes this exactly three bytes. They cover a value above 0x7F, which must
  // not be sign-extended, and 0x01, which must keep its leading zero: "ab", "01", "ff".
  std::string bytes("\xAB\x01\xFF", 3);
  ASSERT_TRUE(key.Set(bytes));
  auto text = createProtectedDbPath(key, "/x/verifier.db");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*(*text)->NewString(), "/x/verifier.db?_key=ab01ff");
  // Building the text needs the key's hexadecimal view for a moment only; a count of 0 shows that
  // it was given back.
  EXPECT_EQ(key.ref(), 0u);
}

}  // namespace
}  // namespace dz::db
