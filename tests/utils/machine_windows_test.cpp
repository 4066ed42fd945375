// The machine identifiers from Wine's registry: MachineGuid as stored,
// CustomUUIDPrefix missing, the machine-GUID placeholder in any letter case,
// and environment references expanded. They rewrite values under the
// local-machine hive, so they run under Wine only (its prefix is the test
// build's own), never on a machine someone uses.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/base/utf16_windows.h"
#include "lib/utils/machine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_gap_windows.h"

namespace dz::utils {
namespace {

using dz::testing::ScopedEnv;

constexpr wchar_t kCryptography[] = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr wchar_t kCustom[] = L"SOFTWARE\\Brevane\\VuzuViruvoviZerizAvazud";

// A string value set for the test and put back (or removed) after it.
class ScopedRegistryString {
 public:
  ScopedRegistryString(const wchar_t* key, const wchar_t* name, const std::wstring& value)
      : key_(key), name_(name) {
    HKEY k = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    wchar_t old[256] = {};
    DWORD size = sizeof old;
    if (RegGetValueW(k, nullptr, name, RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS) {
      old_ = old;
    }
    EXPECT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  ~ScopedRegistryString() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &k) !=
        ERROR_SUCCESS) {
      return;
    }
    if (old_) {
      RegSetValueExW(k, name_, 0, REG_SZ, reinterpret_cast<const BYTE*>(old_->c_str()),
                     static_cast<DWORD>((old_->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(k, name_);
    }
    RegCloseKey(k);
  }

 private:
  const wchar_t* key_;
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

void RemoveCustomKey() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kCustom, KEY_WOW64_64KEY, 0); }

class MachineWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::UnderWine()) GTEST_SKIP() << "rewrites the machine's registry: Wine only";
    RemoveCustomKey();
  }
  void TearDown() override {
    if (testing::UnderWine()) RemoveCustomKey();
  }
};

// The device identifier is computed from the value as Windows stores it; a
// GUID written in upper case stays upper case.
TEST_F(MachineWindowsTest, MachineGuidAsStored) {
  ScopedRegistryString guid(kCryptography, L"MachineGuid", L"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
  EXPECT_EQ(GetMachineGuid().value(), "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
}

TEST_F(MachineWindowsTest, CustomPrefixCases) {
  ScopedRegistryString guid(kCryptography, L"MachineGuid", L"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5d");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "") << "no key";
  {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCustom, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "") << "no value";
  {
    ScopedRegistryString prefix(kCustom, L"CustomUUIDPrefix", L"%dizozudadezoror%");
    EXPECT_EQ(GetCustomBiosUUIDPrefix(), "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5d");
  }
  ScopedEnv name("COMPUTERNAME", "PC-7");
  ScopedRegistryString prefix(kCustom, L"CustomUUIDPrefix",
                              L"fleet-%COMPUTERNAME%-%NOT_SET_ANYWHERE%-100%");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "fleet-PC-7-%NOT_SET_ANYWHERE%-100%");
}

}  // namespace
}  // namespace dz::utils
