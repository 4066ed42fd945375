// The test fake of the owner query of the sign-in client's pipe check
// (lib/ipc/pipe_security_calls_windows.h). Wine's tokens have the group
// S-1-5-21-0-0-0-513 as their default owner, so every pipe reads as owned by
// it; the fake answers as Windows does: the default owner of the token of
// the process serving the pipe, which is SYSTEM for the LocalSystem account,
// Administrators for an elevated administrator and the user otherwise.
//
// Test binaries only: never linked into a product executable.

#ifndef DZ_TESTS_SUPPORT_FAKES_IPC_FAKE_WINDOWS_H_
#define DZ_TESTS_SUPPORT_FAKES_IPC_FAKE_WINDOWS_H_

namespace dz::testing {

// Installs the fake for the rest of the process.
void InstallPipeOwnerFake();

class ScopedPipeOwnerFake {
 public:
  ScopedPipeOwnerFake();
  ~ScopedPipeOwnerFake();
  ScopedPipeOwnerFake(const ScopedPipeOwnerFake&) = delete;
  ScopedPipeOwnerFake& operator=(const ScopedPipeOwnerFake&) = delete;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_FAKES_IPC_FAKE_WINDOWS_H_
