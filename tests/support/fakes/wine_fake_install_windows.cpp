// The fakes of the test build of the agent (dedeza-zivodez-wine-test.exe and
// its ctl): before main runs, every package whose state file
// <exe folder>\wine-fakes\<package>.json exists gets its fake call table with
// that state; a package without one keeps its real calls (the local accounts
// excepted: they are always the in-memory database). The file forms are
// in each fake's header. Never part of a product executable.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/utf16_windows.h"
#include "tests/support/fakes/crypto_fake_windows.h"
#include "tests/support/fakes/device_uuid_fake_windows.h"
#include "tests/support/fakes/folder_fake_windows.h"
#include "tests/support/fakes/ipc_fake_windows.h"
#include "tests/support/fakes/system_fake_windows.h"
#include "tests/support/fakes/user_fake_windows.h"

namespace dz::testing {
namespace {

// Marks every binary that carries a fake (the product check looks for it).
constexpr char kFakeMarker[] = "dz-test-fake";

std::filesystem::path FakesFolder() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return std::filesystem::path(path).parent_path() / "wine-fakes";
}

// Installs one package's fake from its state file, if there is one. A state
// file that cannot be used ends the process: a test must not run on the real
// calls believing it runs on the fake.
void InstallFromFile(const char* package, Status (*install)(const std::string&)) {
  std::filesystem::path file = FakesFolder() / (std::string(package) + ".json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (auto st = install(text.str()); !st) {
    std::fprintf(stderr, "%s: %s: %s\n", kFakeMarker, file.string().c_str(),
                 st.error().message().c_str());
    std::fflush(stderr);
    ExitProcess(70);
  }
  std::fprintf(stderr, "%s: %s fake installed from %s\n", kFakeMarker, package,
               file.string().c_str());
}

}  // namespace

void InstallSystemFakes() { InstallFromFile("system", &InstallSystemFakeFromJson); }
void InstallDeviceUuidFakes() { InstallFromFile("device_uuid", &InstallDeviceUuidFakeFromJson); }
void InstallCryptoFakes() { InstallFromFile("crypto", &InstallCryptoFakeFromJson); }
void InstallFolderFakes() { InstallFromFile("folder", &InstallFolderFakeFromJson); }

namespace {

const bool kInstalled = [] {
  InstallSystemFakes();
  InstallDeviceUuidFakes();
  InstallCryptoFakes();
  InstallFolderFakes();
  // Always: Wine's own account calls abort or fake success, so the test
  // agent never reaches them (an empty database without wine-fakes\user.json).
  InstallAccountFakes();
  // Always: under Wine every pipe reads as owned by a group no Windows
  // process gives its objects, which the sign-in client refuses.
  InstallPipeOwnerFake();
  return true;
}();

}  // namespace
}  // namespace dz::testing
