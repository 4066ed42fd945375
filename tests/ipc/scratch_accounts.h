// The machine's accounts as the handshake's system-account check sees them,
// for a test server: root, daemon (1), a service account at 999 and nobody
// are system accounts; alice and bob are normal.
//
// Linux: a scratch system root read by the real account platform. Windows:
// the same table in memory (the account backend has tests of its own).

#ifndef DZ_TESTS_IPC_SCRATCH_ACCOUNTS_H_
#define DZ_TESTS_IPC_SCRATCH_ACCOUNTS_H_

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace dz::ipc::testing {

class ScratchAccounts {
 public:
  ScratchAccounts();
  ~ScratchAccounts();

  Result<bool> IsSystemAccount(std::string_view name);
  // The scratch system root (Linux only; empty elsewhere).
  std::string root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz::ipc::testing

#endif  // DZ_TESTS_IPC_SCRATCH_ACCOUNTS_H_
