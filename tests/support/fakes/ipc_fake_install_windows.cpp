// Linked into the test binaries that dial the pipe: under Wine the pipe owner
// is answered as Windows would (ipc_fake_windows.h) before main runs; on a
// real machine the real call stays, so the dial check is tested there as is.

#include <windows.h>

#include "tests/support/fakes/ipc_fake_windows.h"

namespace dz::testing {
namespace {

const bool kInstalled = [] {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    InstallPipeOwnerFake();
  }
  return true;
}();

}  // namespace
}  // namespace dz::testing
