// Helpers shared by the store tests: a shell runner for the sqlcipher
// command-line tool (tests/support), raw access to a database file, sample
// records.

#ifndef DZ_TESTS_DB_DB_TEST_UTIL_H_
#define DZ_TESTS_DB_DB_TEST_UTIL_H_

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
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

// One row of a store's column table as the design writes it: the column's
// name, its declared type and its constraints ("NOT NULL PRIMARY KEY", ...).
struct AgreedColumn {
  std::string name;
  std::string type;
  std::string constraints;

  bool Has(std::string_view constraint) const {
    return constraints.find(constraint) != std::string::npos;
  }
  // The collation the engine gives the column's values.
  std::string Collation() const { return Has("COLLATE NOCASE") ? "NOCASE" : "BINARY"; }
};

// Each column as "<name> <type> notnull=<0|1> pk=<0|1> default=<value or ->",
// in table order: from the engine (pragma_table_info) for the table in
// `path`, and as the agreed table says.
inline std::vector<std::string> EngineColumns(const std::string& path, const std::string& table) {
  return QueryColumn(path,
                     "SELECT name || ' ' || type || ' notnull=' || \"notnull\" || "
                     "' pk=' || pk || ' default=' || coalesce(dflt_value, '-') "
                     "FROM pragma_table_info('" +
                         table + "') ORDER BY cid");
}
inline std::vector<std::string> AgreedColumns(const std::vector<AgreedColumn>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    std::string default_value = "-";
    if (size_t at = c.constraints.find("DEFAULT "); at != std::string::npos) {
      default_value = c.constraints.substr(at + 8, c.constraints.find(' ', at + 8) - at - 8);
    }
    out.push_back(c.name + " " + c.type + " notnull=" + (c.Has("NOT NULL") ? "1" : "0") +
                  " pk=" + (c.Has("PRIMARY KEY") ? "1" : "0") + " default=" + default_value);
  }
  return out;
}

// The uniqueness the table enforces, one "<kind> <column> <collation>" per
// one-column unique index, sorted: "primary key" for a key the engine keeps
// in an index of its own (a key that is not the INTEGER row id), "unique"
// for a UNIQUE column. Again from the engine and as the agreed table says.
inline std::vector<std::string> EngineUniqueness(const std::string& path,
                                                 const std::string& table) {
  std::vector<std::string> out =
      QueryColumn(path,
                  "SELECT CASE i.origin WHEN 'pk' THEN 'primary key' ELSE 'unique' END || ' ' || "
                  "group_concat(x.name) || ' ' || group_concat(x.coll) "
                  "FROM pragma_index_list('" +
                      table +
                      "') AS i, pragma_index_xinfo(i.name) AS x "
                      "WHERE i.\"unique\" AND i.origin IN ('pk', 'u') AND x.key GROUP BY i.name");
  std::sort(out.begin(), out.end());
  return out;
}
inline std::vector<std::string> AgreedUniqueness(const std::vector<AgreedColumn>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (c.Has("PRIMARY KEY") && c.type != "INTEGER") {
      out.push_back("primary key " + c.name + " " + c.Collation());
    }
    if (c.Has("UNIQUE")) out.push_back("unique " + c.name + " " + c.Collation());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The key columns of the index `index` with their collations ("<column>
// <collation>"), in index order: from the engine, and for `names` of the
// agreed table (an index compares as its columns do).
inline std::vector<std::string> EngineIndex(const std::string& path, const std::string& index) {
  return QueryColumn(path, "SELECT name || ' ' || coll FROM pragma_index_xinfo('" + index +
                               "') WHERE key ORDER BY seqno");
}
inline std::vector<std::string> AgreedIndex(const std::vector<AgreedColumn>& columns,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const AgreedColumn& c) { return c.name == name; });
    EXPECT_NE(it, columns.end()) << name;
    if (it != columns.end()) out.push_back(name + " " + it->Collation());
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
