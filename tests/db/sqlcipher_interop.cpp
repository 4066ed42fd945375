// sqlcipher_interop: writes or reads a keyed database through the agent's
// own store layer, for the cross-system check that a database written on one
// system opens on the other (tests/db/sqlcipher_interop.sh).
//
//   sqlcipher_interop write <file> <passphrase> <text>   table t(v) with one row
//   sqlcipher_interop read <file> <passphrase>           prints every v, one a line
//
// Exits 0 on success, else prints the error and exits 1.

#include <cstdio>
#include <string>
#include <string_view>

#include "lib/db/sql.h"

namespace {

int Failed(const dz::Error& err) {
  std::printf("error: %s\n", err.message().c_str());
  return 1;
}

int Write(const std::string& path, std::string_view passphrase, const std::string& text) {
  auto conn = dz::db::Connection::Open(path, passphrase);
  if (!conn) return Failed(conn.error());
  auto lock = (*conn)->Lock();
  if (auto st = (*conn)->ExecScript("CREATE TABLE t(v TEXT)"); !st) return Failed(st.error());
  auto insert = (*conn)->Prepare("INSERT INTO t(v) VALUES (?)");
  if (!insert) return Failed(insert.error());
  if (auto st = insert->Exec(text); !st) return Failed(st.error());
  return 0;
}

int Read(const std::string& path, std::string_view passphrase) {
  auto conn = dz::db::Connection::Open(path, passphrase);
  if (!conn) return Failed(conn.error());
  auto lock = (*conn)->Lock();
  auto select = (*conn)->Prepare("SELECT v FROM t");
  if (!select) return Failed(select.error());
  for (;;) {
    auto row = select->Next();
    if (!row) return Failed(row.error());
    if (!*row) return 0;
    auto text = select->Text(0);
    if (!text) return Failed(text.error());
    std::printf("%s\n", text->c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "write" && argc == 5) return Write(argv[2], argv[3], argv[4]);
  if (command == "read" && argc == 4) return Read(argv[2], argv[3]);
  std::fputs("usage: sqlcipher_interop write FILE PASSPHRASE TEXT | read FILE PASSPHRASE\n",
             stderr);
  return 2;
}
