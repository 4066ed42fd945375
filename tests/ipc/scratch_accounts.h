// The machine's accounts as the handshake's name check sees them, for a
// test server: the real account platform's CheckDirectoryUserName on a
// machine where root, daemon (1), backup (34), a service account at 999
// and nobody are
// system accounts and alice and bob are normal ones.
//
// Linux: a scratch system root read by the real account platform. Windows:
// the real account platform over the in-memory account database, which
// also holds the machine's built-in accounts (Administrator, Guest, ...);
// root, daemon, backup, svc999 and nobody are accounts there that are not
// normal user accounts.

#ifndef DZ_TESTS_IPC_SCRATCH_ACCOUNTS_H_
#define DZ_TESTS_IPC_SCRATCH_ACCOUNTS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace dz::ipc::testing {

class ScratchAccounts {
 public:
  ScratchAccounts();
  ~ScratchAccounts();

  Status CheckSignInName(std::string_view name);
  // The system's own names beyond the five above, which a sign-in must
  // refuse under any spelling (Windows' built-in accounts; none on Linux).
  static std::vector<std::string> BuiltinNames();
  // The scratch system root (Linux only; empty elsewhere).
  std::string root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz::ipc::testing

#endif  // DZ_TESTS_IPC_SCRATCH_ACCOUNTS_H_
