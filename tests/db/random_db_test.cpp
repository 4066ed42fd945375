/*
 * Checks the random.db store from two sides: the store's own calls act on a fresh file, and raw
 * SQL through ExecRaw and QueryColumn, given the same path, plants rows or shows what reached the
 * disk. The rows of the random table are planted that way, then read back or deleted through the
 * store. The fixture opens one store per test, so its tests start with empty tables and share
 * nothing. The last two tests build their own store, because they are about a store that was never
 * opened and about the default path.
 */
#include "lib/db/random_db.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/db/db_test_util.h"
#include "tests/support/temp_dir.h"

namespace dz::db {
namespace {

using testing::ExecRaw;
using testing::QueryColumn;

// A test body relies on db_ being open and path_ naming its file.
class RandomDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.Sub("random.db");
    auto st = db_.InitWithPath(path_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a store
    // that did not open.
    ASSERT_TRUE(st) << st.error();
  }

  // Derives the full name from the user name, so User("u1", "anna") has the full name "anna Full".
  // Tests that look up or compare full names depend on that suffix. The other fields are fixed,
  // which lets whole records be compared with ==.
  static RandomDbUserCtx User(const std::string& id, const std::string& name,
                              int64_t last_login = 0) {
    return RandomDbUserCtx{id, name, name + " Full", true, "pbkdf2", "{\"i\":1}", last_login};
  }

  // Members are destroyed in reverse order, so db_ goes before the temporary folder its file lies
  // in. Keep the folder first.
  dz::testing::TempDir tmp_;
  std::string path_;
  randomDb db_;
};

// Owner-only from creation: the journal takes the file's mode, and nothing is
// ever readable by others, not even for a moment.
TEST_F(RandomDbTest, FileAndJournalAreOwnerOnly) {
  // A committed write leaves the journal behind as an empty file, so its mode can still be read
  // after the call.
  ASSERT_TRUE(db_.InsertUser({User("u1", "anna")}));
  EXPECT_EQ(testing::ModeOf(path_), testing::ReportedMode(0600));
  EXPECT_EQ(testing::ModeOf(path_ + "-journal"), testing::ReportedMode(0600));
}

// The agreed column tables of "user" and "random".
const std::vector<testing::AgreedColumn> kUserTable = {
    {"userid", "TEXT", "NOT NULL PRIMARY KEY"},
    {"username", "TEXT", "NOT NULL COLLATE NOCASE UNIQUE"},
    {"fullname", "TEXT", "COLLATE NOCASE"},
    {"pw_dirty", "INTEGER", "NOT NULL"},
    {"hash_type", "TEXT", "NOT NULL"},
    {"hash_meta", "TEXT", "NOT NULL"},
    {"last_login", "INTEGER", "DEFAULT 0 NOT NULL"},
};
const std::vector<testing::AgreedColumn> kRandomTable = {
    {"userid", "TEXT", "NOT NULL PRIMARY KEY"},
    {"value", "BLOB", "NOT NULL"},
    {"type", "INTEGER", "NOT NULL"},
    {"algo", "TEXT", "NOT NULL"},
};

// The schema as the engine understands it, compared with the agreed tables:
// columns in order with their types, NOT NULL, keys and default, the
// uniqueness with its collation, and the name index.
TEST_F(RandomDbTest, SchemaIsTheAgreedOne) {
  // The filter on sql leaves out the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE,
  // whose sql is NULL. What remains is what the schema creates by name.
  EXPECT_EQ(QueryColumn(path_,
                        "SELECT type || ' ' || name FROM sqlite_master WHERE sql NOT NULL "
                        "ORDER BY name"),
            (std::vector<std::string>{"table random", "table user", "index user_name_idx"}));
  EXPECT_EQ(testing::EngineColumns(path_, "user"), testing::AgreedColumns(kUserTable));
  EXPECT_EQ(testing::EngineUniqueness(path_, "user"), testing::AgreedUniqueness(kUserTable));
  EXPECT_EQ(testing::EngineIndex(path_, "user_name_idx"),
            testing::AgreedIndex(kUserTable, {"username", "fullname"}));
  EXPECT_EQ(testing::EngineColumns(path_, "random"), testing::AgreedColumns(kRandomTable));
  EXPECT_EQ(testing::EngineUniqueness(path_, "random"), testing::AgreedUniqueness(kRandomTable));
}

// The collations by what they do: a lookup in another letter case finds the
// row, by name and by full name.
TEST_F(RandomDbTest, NamesCompareIgnoringCase) {
  // Both of alice's names are stored in lower case, so the upper-case lookups below can match only
  // through the column's collation. The second user shows that the match is not simply every row.
  ASSERT_TRUE(db_.InsertUser(
      {RandomDbUserCtx{"u1", "alice", "alice smith", false, "t", "m", 0}, User("u2", "bob")}));
  EXPECT_EQ(QueryColumn(path_, "SELECT userid FROM user WHERE username = 'ALICE'"),
            std::vector<std::string>{"u1"});
  EXPECT_EQ(QueryColumn(path_, "SELECT userid FROM user WHERE fullname = 'ALICE SMITH'"),
            std::vector<std::string>{"u1"});
  // The same lookup through the store: an empty id means that the name decides.
  auto found = db_.GetUser("", "ALICE");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->UserID, "u1");
}

// Success from a repeated Init does not mean that the given path was opened. The first path stays
// in force and the second file is not even created, so a caller cannot use Init to switch files.
TEST_F(RandomDbTest, SecondInitOfAnOpenedStoreDoesNothing) {
  EXPECT_TRUE(db_.InitWithPath(tmp_.Sub("other.db")));
  EXPECT_EQ(db_.path(), path_);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("other.db")));
  EXPECT_EQ(testing::ModeOf(path_), testing::ReportedMode(0600));
}

TEST_F(RandomDbTest, StoreWhoseSchemaFailedKeepsItsHandle) {
  // 4096 bytes of 'x' carry no SQLite header. SQLite reads the header only when a statement needs
  // it, so opening succeeds and the first schema statement fails, by which time the store already
  // holds its handle.
  dz::testing::WriteText(tmp_.Sub("garbage.db"), std::string(4096, 'x'));
  randomDb db;
  auto st = db.InitWithPath(tmp_.Sub("garbage.db"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file is not a database");
  EXPECT_TRUE(db.InitWithPath(path_)) << "a second Init of a store with a handle succeeds at once";
  // The path still names the garbage file: the successful second call opened nothing. The verifier
  // store differs here, as it drops its handle when the schema step fails.
  EXPECT_EQ(db.path(), tmp_.Sub("garbage.db"));
}

TEST_F(RandomDbTest, CommitsTruncateTheJournalInsteadOfDeletingIt) {
  ASSERT_TRUE(db_.InsertUser({User("u1", "anna")}));
  // An existing journal of size zero is the mark of TRUNCATE mode; in DELETE mode the file would
  // be gone after the commit.
  ASSERT_TRUE(std::filesystem::exists(path_ + "-journal"));
  EXPECT_EQ(std::filesystem::file_size(path_ + "-journal"), 0u);
  EXPECT_EQ(QueryColumn(path_, "PRAGMA synchronous"), std::vector<std::string>{"2"})
      << "durability stays FULL";
}

TEST_F(RandomDbTest, InsertUserKeepsStoredLastLogin) {
  // The row is planted by raw SQL with values that differ from User("u1", "anna") in each field
  // except id and name, so the comparison below shows which fields the insert replaced.
  ExecRaw(path_, "INSERT INTO user VALUES ('u1', 'anna', 'Anna', 0, 'old', 'old', 1234);");
  // One batch covers both cases: u1 exists with 1234, so the 0 passed here is ignored, while u2 is
  // new and its 77 is stored.
  ASSERT_TRUE(db_.InsertUser({User("u1", "anna", 0), User("u2", "bob", 77)}));
  auto anna = db_.GetUser("u1", "");
  ASSERT_TRUE(anna) << anna.error();
  EXPECT_EQ(*anna, User("u1", "anna", 1234)) << "stored last_login wins, the rest is replaced";
  auto bob = db_.GetUser("u2", "");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->LastLogin, 77) << "a new user takes the record's LastLogin";
}

TEST_F(RandomDbTest, InsertUserReplacesAnotherUserWithTheSameNameInAnyCase) {
  ASSERT_TRUE(db_.InsertUser({User("u1", "anna")}));
  // The ids differ, but "ANNA" equals "anna" under the NOCASE unique constraint, so the new row
  // displaces u1 instead of failing.
  ASSERT_TRUE(db_.InsertUser({User("u2", "ANNA")}));
  auto rows = db_.ListUsers();
  ASSERT_TRUE(rows.status);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].UserID, "u2");
}

TEST_F(RandomDbTest, BatchWhoseLaterEntryFailsWritesNothing) {
  // A plain INSERT, unlike the replacing one behind InsertUser, so that a duplicate name is an
  // error. The third entry, "Anna", collides with the first, "anna".
  const std::string sql =
      "INSERT INTO user (userid, username, pw_dirty, hash_type, hash_meta) "
      "VALUES (?,?,0,'t','m')";
  // The callback binds and runs the statement for one entry; its failure ends the batch and is
  // wrapped with the SQL and the entry.
  auto st = db_.ExecSql<RandomDbUserCtx>(
      {User("u1", "anna"), User("u2", "bob"), User("u3", "Anna")}, sql,
      [](Statement& stmt, const RandomDbUserCtx& u) { return stmt.Exec(u.UserID, u.Username); });
  ASSERT_FALSE(st);
  // The entry is printed with its hash type and hash meta masked, so these values do not reach
  // error messages. A new field that holds a secret needs the same masking.
  EXPECT_EQ(st.error().message(),
            "fill statement failed, sql: '" + sql +
                "', entry: {u3 Anna Anna Full true ****** ****** 0} (UNIQUE constraint failed: "
                "user.username)");
  // u1 and u2 had already been inserted when u3 failed, so an empty list proves the rollback.
  EXPECT_TRUE(db_.ListUsers().rows.empty());
  EXPECT_TRUE(db_.InsertUser({User("u4", "dora")})) << "the connection is usable afterwards";
}

TEST_F(RandomDbTest, ApplyDeletesThenInsertsInOneTransaction) {
  ASSERT_TRUE(db_.InsertUser({User("u1", "anna", 7), User("u2", "bob")}));
  ExecRaw(path_, "INSERT INTO random VALUES ('u2', x'BB', 2, 'aes-gcm');");
  // The delete goes by id, so u2's blank name does not matter. u1 is passed with a last login of 0
  // and keeps its stored 7, the same rule as in InsertUser.
  ASSERT_TRUE(db_.Apply({User("u2", "")}, {User("u1", "anna"), User("u3", "BOB")}));
  auto all = db_.ListUsers();
  EXPECT_EQ(all.rows, (std::vector<RandomDbUserCtx>{User("u1", "anna", 7), User("u3", "BOB")}));
  // Inserting "BOB" would displace u2's user row even without the delete, so the missing key row
  // is the sign that the delete itself ran.
  EXPECT_TRUE(QueryColumn(path_, "SELECT userid FROM random").empty());

  // A failing insert takes the deletes back with it.
  ExecRaw(path_,
          "CREATE TRIGGER no_carl BEFORE INSERT ON user WHEN NEW.username='carl' "
          "BEGIN SELECT RAISE(ABORT, 'no carl'); END;");
  // The trigger aborts the insert of carl after u1's delete has run in the same transaction. The
  // two rows left are u1 and u3.
  EXPECT_FALSE(db_.Apply({User("u1", "")}, {User("u4", "carl")}));
  EXPECT_EQ(db_.ListUsers().rows.size(), 2u);
}

TEST_F(RandomDbTest, DeleteUserRemovesBothRows) {
  ASSERT_TRUE(db_.InsertUser({User("u1", "anna"), User("u2", "bob")}));
  ExecRaw(path_, "INSERT INTO random VALUES ('u1', x'0102', 2, 'aes'), ('u2', x'0304', 2, 'aes');");
  // Only the id is set, which is enough to remove the user row and the key row.
  ASSERT_TRUE(db_.DeleteUser(RandomDbUserCtx{.UserID = "u1"}));
  EXPECT_EQ(QueryColumn(path_, "SELECT userid FROM user"), std::vector<std::string>{"u2"});
  EXPECT_EQ(QueryColumn(path_, "SELECT userid FROM random"), std::vector<std::string>{"u2"});

  // Emptying the table first makes the key delete match no row, which must not count as a failure.
  ExecRaw(path_, "DELETE FROM random;");
  EXPECT_TRUE(db_.DeleteUser(RandomDbUserCtx{.UserID = "u2"})) << "no random row is fine";
  EXPECT_TRUE(QueryColumn(path_, "SELECT userid FROM user").empty());
}

TEST_F(RandomDbTest, GetUserByIdOrByNameIgnoringCase) {
  ASSERT_TRUE(db_.InsertUser({User("u1", "anna")}));
  auto by_name = db_.GetUser("", "ANNA");
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->UserID, "u1");
  // The name is not combined with the id: "nobody" matches no user, yet u1 is found.
  EXPECT_EQ(db_.GetUser("u1", "nobody")->Username, "anna") << "the id wins when given";

  // Callers tell an absent user from a database failure by the error's identity, so Is() is
  // checked as well as the text.
  auto missing = db_.GetUser("u9", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrUserNotFound()));
  EXPECT_EQ(missing.error().message(), "user not found");

  // Empty strings stand for "not given", so two of them are a caller's mistake with its own
  // message and not a user that was not found.
  auto neither = db_.GetUser("", "");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "need to specify userID or username");
}

TEST_F(RandomDbTest, NullFullNameReadsAsEmpty) {
  // Rows the other component writes may leave fullname NULL.
  ExecRaw(path_, "INSERT INTO user VALUES ('u1', 'anna', NULL, 0, 't', 'm', 0);");
  auto got = db_.GetUser("u1", "");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->FullName, "");
  // The list must accept the NULL as well; otherwise one such row would make the whole listing
  // fail.
  auto all = db_.ListUsers();
  ASSERT_TRUE(all.status) << all.status.error();
  ASSERT_EQ(all.rows.size(), 1u);
  EXPECT_EQ(all.rows[0].Username, "anna");
}

TEST_F(RandomDbTest, UnreadableRowsAreRowErrors) {
  // SQLite keeps text that is not a number as text even in an INTEGER column, so 'yesterday' is
  // stored and fails only when read. Column index 6, counted from 0, is last_login.
  ExecRaw(path_, "INSERT INTO user VALUES ('u1', 'anna', 'A', 0, 't', 'm', 'yesterday');");
  auto got = db_.GetUser("u1", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(
      "row error, sql: 'SELECT userid, username, fullname, pw_dirty, hash_type, hash_meta, "
      "last_login FROM user WHERE userid=?' (sql: Scan error on column index 6"))
      << got.error();
}

// In these rows type 1 marks the master key and type 2 a user's key.
TEST_F(RandomDbTest, RandomKeysByMasterAndByUserNameOrFullName) {
  ASSERT_TRUE(db_.InsertUser({User("u1", "anna")}));
  ExecRaw(path_,
          "INSERT INTO random VALUES ('master', x'AA01', 1, 'aes-gcm'), "
          "('u1', x'BB02', 2, 'aes-gcm');");
  EXPECT_EQ(*db_.RandomKeyByMaster(), (std::vector<uint8_t>{0xAA, 0x01}));
  // The stored names are "anna" and "anna Full", so just the first spelling matches exactly; the
  // other three need the case-insensitive comparison, two of them on the full name.
  for (const char* name : {"anna", "Anna", "anna full", "ANNA FULL"}) {
    auto key = db_.RandomKeyByUser(name);
    ASSERT_TRUE(key) << name << ": " << key.error();
    EXPECT_EQ(*key, (std::vector<uint8_t>{0xBB, 0x02})) << name;
  }
  // No user bob exists, and the caller sees the same ErrNoRows as for a user without a key.
  auto none = db_.RandomKeyByUser("bob");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows()));
}

TEST_F(RandomDbTest, RandomKeyByUserTakesOnlyUserKeys) {
  // A row of another type under a user's id is not that user's key.
  ASSERT_TRUE(db_.InsertUser({User("u1", "anna")}));
  // Type 1 under an existing user's id: the id matches, so the type alone must exclude the row.
  ExecRaw(path_, "INSERT INTO random VALUES ('u1', x'AA01', 1, 'aes-gcm');");
  auto key = db_.RandomKeyByUser("anna");
  ASSERT_FALSE(key);
  EXPECT_TRUE(Is(key.error(), ErrNoRows()));
}

TEST_F(RandomDbTest, MissingMasterRowIsFailedToFindKey) {
  // The table is not empty, so the failure shows that the master lookup selects by type and does
  // not take whatever row it finds.
  ExecRaw(path_, "INSERT INTO random VALUES ('u1', x'BB02', 2, 'aes-gcm');");
  auto key = db_.RandomKeyByMaster();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "failed to find key, sql 'SELECT value FROM random WHERE type=?' (sql: no rows in "
            "result set)");
  // The added text wraps the cause, and Is() still finds ErrNoRows beneath it.
  EXPECT_TRUE(Is(key.error(), ErrNoRows()));
}

// The quotes in the message are empty because the path is set by Init. The check comes before any
// look at the arguments, so an empty batch fails too.
TEST(RandomDbUninitialisedTest, EveryOperationFails) {
  randomDb db;
  const std::string want = "DB '' hasn't been initialized";
  EXPECT_EQ(db.InsertUser({}).error().message(), want);
  EXPECT_EQ(db.DeleteUser({}).error().message(), want);
  EXPECT_EQ(db.GetUser("u1", "").error().message(), want);
  EXPECT_EQ(db.ListUsers().status.error().message(), want);
  EXPECT_EQ(db.RandomKeyByMaster().error().message(), want);
  EXPECT_EQ(db.RandomKeyByUser("anna").error().message(), want);
}

TEST(RandomDbInitTest, InitOpensRandomDbInTheDataFolder) {
  // Must exist before Init, which asks for the data folder when it is called.
  dz::testing::ScratchDataFolder folder;
  randomDb db;
  ASSERT_TRUE(db.Init());
  EXPECT_EQ(db.path(), folder.Path("random.db"));
  EXPECT_TRUE(std::filesystem::exists(folder.Path("random.db")));
}

}  // namespace
}  // namespace dz::db
