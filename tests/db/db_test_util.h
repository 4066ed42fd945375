// Helpers shared by the store tests: a shell runner for the sqlcipher
// command-line tool (tests/support), raw access to a database file, sample
// records.

#ifndef DZ_TESTS_DB_DB_TEST_UTIL_H_
#define DZ_TESTS_DB_DB_TEST_UTIL_H_

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/db/sql.h"
#include "lib/user/context/user_ctx.h"
#include "tests/support/file_mode.h"
#include "tests/support/subprocess.h"

namespace dz {
// Errors print as their message in assertion messages.
inline std::ostream& operator<<(std::ostream& os, const Error& err) { return os << err.message(); }
}  // namespace dz

namespace dz::db::testing {

using dz::testing::CommandResult;
using dz::testing::RunCommand;

// One column of every row of `sql`, as text, through an unkeyed connection.
inline std::vector<std::string> QueryColumn(const std::string& path, const std::string& sql) {
  std::vector<std::string> out;
  auto conn = Connection::Open(path);
  EXPECT_TRUE(conn) << conn.error();
  if (!conn) return out;
  auto lock = (*conn)->Lock();
  auto stmt = (*conn)->Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->Next();
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) break;
    auto text = stmt->Text(0);
    out.push_back(text ? *text : "<null>");
  }
  return out;
}

using dz::testing::ModeOf;
using dz::testing::ReportedMode;

inline void ExecRaw(const std::string& path, const std::string& sql) {
  auto conn = Connection::Open(path);
  ASSERT_TRUE(conn) << conn.error();
  auto lock = (*conn)->Lock();
  // The journal mode of the stores' own connections: one in the default mode
  // deletes the journal after its write, which Windows refuses while the
  // store's connection holds the file open.
  (*conn)->UseTruncateJournal();
  auto st = (*conn)->ExecScript(sql);
  ASSERT_TRUE(st) << st.error();
}

inline user_context::UserCtx SampleUser(const std::string& id, const std::string& name) {
  return user_context::UserCtx{
      .UserID = id,
      .Username = name,
      .DisplayName = name + " Display",
      .HashType = "pbkdf2-sha256",
      .HashMeta = "{\"iterations\":10000}",
      .SrpVerifier = "0a1b2c3d4e5f" + id,
      .SrpSalt = "f00d" + id,
      .UserStatus = "Active",
      .UID = 1000,
      .GID = -1,
      .TOTPKey = "JBSWY3DPEHPK3PXP",
      .Privilege = "general",
      .Version = 3,
  };
}

}  // namespace dz::db::testing

#endif  // DZ_TESTS_DB_DB_TEST_UTIL_H_
