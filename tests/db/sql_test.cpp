#include "lib/db/sql.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/db/db_test_util.h"
#include "tests/support/temp_dir.h"

namespace dz::db {
namespace {

// An empty view may carry a null data pointer; it is still an empty text,
// never SQL NULL (which a NOT NULL column refuses).
TEST(StatementTest, EmptyTextIsBoundAsEmptyTextWhateverItsPointer) {
  auto conn = Connection::Open(":memory:");
  ASSERT_TRUE(conn) << conn.error();
  auto lock = (*conn)->Lock();
  ASSERT_TRUE((*conn)->ExecScript("CREATE TABLE t (v TEXT NOT NULL)"));
  auto insert = (*conn)->Prepare("INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(insert) << insert.error();
  for (std::string_view empty : {std::string_view(), std::string_view("", 0)}) {
    auto st = insert->Exec(empty);
    EXPECT_TRUE(st) << st.error();
  }
  auto select = (*conn)->Prepare("SELECT typeof(v) || ':' || length(v) FROM t");
  ASSERT_TRUE(select);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(*select->Next());
    EXPECT_EQ(*select->Text(0), "text:0");
  }
}

// A new database file is owner-only before the engine writes its first byte,
// and the engine gives its journal the same mode.
TEST(ConnectionTest, NewFileIsOwnerOnlyAndAnExistingOneKeepsItsMode) {
  dz::testing::TempDir tmp;
  const std::string path = tmp.Sub("new.db");
  {
    auto conn = Connection::Open(path);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(testing::ModeOf(path), testing::ReportedMode(0600));
    auto lock = (*conn)->Lock();
    ASSERT_TRUE((*conn)->ExecScript("PRAGMA journal_mode = TRUNCATE; CREATE TABLE t (v)"));
    EXPECT_EQ(testing::ModeOf(path + "-journal"), testing::ReportedMode(0600));
  }
  const std::string shared = tmp.Sub("shared.db");
  dz::testing::WriteText(shared, "");
  std::filesystem::permissions(shared, static_cast<std::filesystem::perms>(0640));
  ASSERT_TRUE(Connection::Open(shared));
  EXPECT_EQ(testing::ModeOf(shared), testing::ReportedMode(0640));
}

}  // namespace
}  // namespace dz::db
