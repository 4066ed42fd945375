// The Windows hardware identifiers: the firmware UUID and the adapters from
// the real calls (under Wine and on Windows); the system disk's serial through
// the fake of the two calls Wine answers wrongly, the contract the fake and
// the real calls keep, and the Wine gaps the fake stands in for.

#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "lib/base/utf16_windows.h"
#include "lib/device_uuid/device_calls_windows.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/system/system.h"
#include "tests/support/fakes/device_uuid_fake_windows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_gap_windows.h"

namespace dz::device_uuid {
namespace {

using testing::DeviceUuidFakeState;
using testing::ReadText;
using testing::ScopedDeviceUuidFake;
using testing::ScratchDataFolder;

// The parameter is unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char above 0x7F can become.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A machine with two disks, the system volume on the second.
DeviceUuidFakeState TwoDisks() {
  // The first member lists the disk numbers of the volume's extents, the second is the error of
  // the extents request (0 for success), the third holds the Win32_DiskDrive rows. Extent 1
  // therefore leads to PHYSICALDRIVE1, and code that just took the first row would return
  // DATA-0001.
  return {
      {1}, 0, {{"\\\\.\\PHYSICALDRIVE0", "DATA-0001"}, {"\\\\.\\PHYSICALDRIVE1", "  SYS-42  "}}};
}

TEST(GetBiosUuidWindows, IsTheFirmwaresSmbiosUuidLowerCased) {
  auto smbios = system::Manager().HwIdInfo();
  ASSERT_TRUE(smbios) << smbios.error().message();
  // 36 characters are 32 hex digits and four hyphens.
  ASSERT_EQ(smbios->Uuid.size(), 36u) << smbios->Uuid;
  auto uuid = GetBiosUuid();
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(*uuid, Lower(smbios->Uuid));
}

TEST(GetMacAddrsWindows, TheAdaptersHardwareAddressesInTheSystemsOrder) {
  // The older adapter listing, in the same order.
  ULONG size = 0;
  // Called without a buffer, GetAdaptersInfo only reports the size it needs. If that stays 0, the
  // list of wanted addresses stays empty and the search at the end has nothing to look for.
  GetAdaptersInfo(nullptr, &size);
  std::vector<uint8_t> buffer(size ? size : 1);
  std::vector<std::string> want;
  if (size && GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size) == 0) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next) {
      // Each adapter is converted on its own, so one without a usable address simply adds nothing
      // and the order of the others is kept.
      std::vector<uint8_t> address(a->Address, a->Address + a->AddressLength);
      for (auto& text : HardwareAddressTexts({address})) want.push_back(text);
    }
  }
  auto macs = GetMacAddrs();
  ASSERT_TRUE(macs) << macs.error().message();
  // GetAdaptersInfo leaves out adapters without IPv4; each of its addresses
  // must be among ours, in the same order.
  auto at = macs->begin();
  for (const std::string& mac : want) {
    // The search resumes at the last match instead of the beginning, which is what checks the
    // order: an address that stands before the previous match is not found. The match itself is
    // not skipped, so two adapters with the same address may share one entry.
    at = std::find(at, macs->end(), mac);
    ASSERT_NE(at, macs->end()) << mac << " missing or out of order";
  }
}

TEST(GetSystemVolumeDiskUuidWindows, TheSerialOfTheDiskUnderTheFirstExtent) {
  ScopedDeviceUuidFake fake(TwoDisks());
  auto serial = GetSystemVolumeDiskUuid();
  ASSERT_TRUE(serial) << serial.error().message();
  // The spaces must survive. Trimming them would alter the disk part of the signature and so its
  // score against a stored one.
  EXPECT_EQ(*serial, "  SYS-42  ");  // as the system reports it
}

// Each case breaks one step on the way from volume to serial: no extent, an extent whose disk has
// no row, a row whose id has doubled backslashes, and a failing request. The expected texts assume
// that Windows is installed on drive C:.
TEST(GetSystemVolumeDiskUuidWindows, Failures) {
  struct Case {
    const char* name;
    DeviceUuidFakeState state;
    const char* want;
  } cases[] = {
      {"no extent", {{}, 0, TwoDisks().disk_drives}, "no disk extent for volume '\\\\?\\C:'"},
      {"no row for the disk",
       {{3}, 0, TwoDisks().disk_drives},
       "Cannot find disk \\\\.\\PHYSICALDRIVE3"},
      {"the device id must match exactly",
       {{0}, 0, {{"\\\\\\\\.\\\\PHYSICALDRIVE0", "X"}}},
       "Cannot find disk \\\\.\\PHYSICALDRIVE0"},
      {"the extents request fails",
       {{0}, ERROR_INVALID_FUNCTION, {}},
       "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS \\\\?\\C:: "},
  };
  for (const Case& c : cases) {
    ScopedDeviceUuidFake fake(c.state);
    auto serial = GetSystemVolumeDiskUuid();
    ASSERT_FALSE(serial) << c.name << ": " << *serial;
    // Only the beginning is compared, because the message for the failed request goes on after the
    // last colon.
    EXPECT_TRUE(serial.error().message().starts_with(c.want))
        << c.name << ": " << serial.error().message();
  }
}

// No fake is installed here. The firmware UUID can be read under Wine, but a failure to find the
// disk fails the whole collection, so no partial signature comes back.
TEST(CollectDeviceSignatureWindows, RealCallsUnderWineStopAtTheEmptyExtents) {
  if (!testing::UnderWine()) GTEST_SKIP() << "Wine's answer; Windows has disk extents";
  auto sig = CollectDeviceSignature();
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(), "no disk extent for volume '\\\\?\\C:'");
}

TEST(CheckDeviceSignatureWindows, ComparesStoresAndRemembers) {
  ScopedDeviceUuidFake fake(TwoDisks());
  ScratchDataFolder data;
  std::string path = data.Path(kSignatureFile);
  auto firmware = GetBiosUuid();
  ASSERT_TRUE(firmware) << firmware.error().message();

  // Without a stored signature the check fails and writes nothing.
  auto missing = CheckDeviceSignature();
  ASSERT_FALSE(missing);
  EXPECT_EQ(ReadText(path), "<missing>");
  // The firmware UUID is remembered as the identifier even though the check itself failed.
  EXPECT_EQ(DeviceIdentifier(), *firmware);

  auto current = CollectDeviceSignature();
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->BiosUuid, *firmware);
  EXPECT_EQ(current->DiskUuids, std::vector<std::string>{"  SYS-42  "});

  // New network cards, same firmware and disk: unchanged, and the new
  // addresses are stored.
  ASSERT_TRUE(SaveToFile(path, {*firmware, current->DiskUuids, {"02:00:00:00:00:01"}}));
  // Firmware and disk still match, which gives 75 of 100 points. The file is rewritten all the
  // same, so it follows gradual changes of the hardware.
  EXPECT_EQ(CheckDeviceSignature(), false);
  EXPECT_EQ(ReadText(path), SignatureText(*current));

  // Another machine's firmware: changed.
  ASSERT_TRUE(SaveToFile(path, {"other-machine", current->DiskUuids, current->MacAddrs}));
  // Disk and cards match but bring only 50 points, too few without the firmware UUID.
  EXPECT_EQ(CheckDeviceSignature(), true);
  EXPECT_EQ(ReadText(path), SignatureText(*current));
}

// The contract of the seam: what the fake answers is what Windows answers.
enum class Table { kFake, kReal };

// Runs each test once with the fake installed and once with the real calls. The tests reach both
// through DeviceCallsInUse(), so their bodies do not depend on which table is active.
class DeviceCallsContract : public ::testing::TestWithParam<Table> {
 protected:
  void SetUp() override {
    if (GetParam() == Table::kFake) {
      // The extent's disk number 0 and the row PHYSICALDRIVE0 have to agree, as they would on a
      // real machine.
      fake_ = std::make_unique<ScopedDeviceUuidFake>(
          DeviceUuidFakeState{{0}, 0, {{"\\\\.\\PHYSICALDRIVE0", "WD-0001"}}});
    }
  }
  // Wine answers these calls wrongly: the real table's cases need Windows.
  bool SkipRealUnderWine() { return GetParam() == Table::kReal && !testing::OnRealWindows(); }
  // Stays null for the real table. GoogleTest builds a new fixture for every test, so a fake lives
  // no longer than the test that installed it.
  std::unique_ptr<ScopedDeviceUuidFake> fake_;
};

// The extents of the system volume with a buffer of `size` bytes.
struct Extents {
  BOOL ok;
  // 0 after success, otherwise the error of opening the volume or of the request.
  DWORD error;
  DWORD returned;
  std::vector<uint8_t> bytes;
};
// Builds the volume name from the first two characters of the Windows directory, so C:\Windows
// gives \\?\C: without a trailing backslash, which would name the root directory instead of the
// volume. Access 0 is enough for this query and needs no administrator rights.
Extents AskExtents(DWORD size) {
  wchar_t dir[MAX_PATH] = {};
  GetSystemWindowsDirectoryW(dir, MAX_PATH);
  std::wstring volume = L"\\\\?\\" + std::wstring(dir, 2);
  HANDLE h = CreateFileW(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // GetLastError stands before the vector in the braces and is evaluated first, so the allocation
  // cannot overwrite the error of CreateFileW.
  Extents e{FALSE, GetLastError(), 0, std::vector<uint8_t>(size)};
  if (h == INVALID_HANDLE_VALUE) return e;
  e.ok = DeviceCallsInUse().device_io_control(h, kIoctlVolumeGetVolumeDiskExtents, nullptr, 0,
                                              e.bytes.data(), size, &e.returned, nullptr);
  // Read before CloseHandle, which may set an error of its own.
  e.error = e.ok ? 0 : GetLastError();
  CloseHandle(h);
  return e;
}

TEST_P(DeviceCallsContract, TheSystemVolumeLiesOnAtLeastOneDisk) {
  if (SkipRealUnderWine()) GTEST_SKIP() << "needs a real Windows machine (DZ_REAL_WINDOWS=1)";
  Extents e = AskExtents(kDiskExtentsBufferSize);
  ASSERT_TRUE(e.ok) << "error " << e.error;
  ASSERT_GE(e.returned, kDiskExtentsHeader + kDiskExtentSize);
  // The count is the first four bytes, lowest byte first: 02 00 00 00 means two extents.
  uint32_t count = e.bytes[0] | e.bytes[1] << 8 | e.bytes[2] << 16 | e.bytes[3] << 24;
  EXPECT_GE(count, 1u);
  // The returned size must fit the count exactly: two extents take the header and two entries,
  // with no part of the unused buffer counted.
  EXPECT_EQ(e.returned, kDiskExtentsHeader + count * kDiskExtentSize);
}

// The request fails and still fills in the count, so a caller with too small a buffer can tell
// this from a real error and learn how much room it needs.
TEST_P(DeviceCallsContract, AHeaderOnlyBufferGetsTheCountAndMoreData) {
  if (SkipRealUnderWine()) GTEST_SKIP() << "needs a real Windows machine (DZ_REAL_WINDOWS=1)";
  Extents e = AskExtents(static_cast<DWORD>(kDiskExtentsHeader));
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_GE(e.bytes[0], 1u);
}

TEST_P(DeviceCallsContract, DiskDrivesAreNamedAsDevicePaths) {
  if (SkipRealUnderWine()) GTEST_SKIP() << "needs a real Windows machine (DZ_REAL_WINDOWS=1)";
  auto rows = system::RunWmiQuery(DeviceCallsInUse().wmi_query, system::kWmiDefaultNamespace,
                                  L"SELECT DeviceID, SerialNumber FROM Win32_DiskDrive",
                                  {L"DeviceID", L"SerialNumber"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_FALSE(rows->empty());
  for (auto& row : *rows) {
    EXPECT_TRUE(row["DeviceID"].starts_with("\\\\.\\PHYSICALDRIVE")) << row["DeviceID"];
  }
}

// Unlike the other cases this one has no skip, so the real query is checked under Wine too.
TEST_P(DeviceCallsContract, TheProductRowCarriesTheFirmwareUuid) {
  auto rows = system::RunWmiQuery(DeviceCallsInUse().wmi_query, system::kWmiDefaultNamespace,
                                  L"SELECT UUID FROM Win32_ComputerSystemProduct", {L"UUID"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["UUID"].size(), 36u) << (*rows)[0]["UUID"];
}

INSTANTIATE_TEST_SUITE_P(Tables, DeviceCallsContract, ::testing::Values(Table::kFake, Table::kReal),
                         [](const auto& info) {
                           // Names the runs Fake and Real in the test output, where GoogleTest
                           // would otherwise show the indexes 0 and 1.
                           return info.param == Table::kFake ? std::string("Fake")
                                                             : std::string("Real");
                         });

// Exit codes of the children's observations.
constexpr int kBroken = 1, kFixed = 2, kOther = 3;

// The test runs itself again in a child process, which makes the real call and reports what it saw
// as its exit code. The child's branch has to come first and end in ExitProcess, or the child
// would go on to start a child of its own.
TEST(WineGap, VolumeDiskExtentsComeBackEmpty) {
  if (testing::InWineGapChild()) {
    Extents e = AskExtents(kDiskExtentsBufferSize);
    // An answer too short to hold the count is treated as zero extents.
    uint32_t count = e.ok && e.returned >= 4 ? e.bytes[0] : 0;
    fprintf(stderr, "ok %d error %lu returned %lu count %u\n", e.ok,
            static_cast<unsigned long>(e.error), static_cast<unsigned long>(e.returned), count);
    // A failed request is kOther, not kBroken: the gap pinned here is a call that succeeds and
    // reports no extents.
    ExitProcess(!e.ok ? kOther : count == 0 ? kBroken : kFixed);
  }
  if (!testing::UnderWine()) GTEST_SKIP() << "pins a gap of Wine; this is not Wine";
  auto run = testing::RunCurrentTestInChild();
  EXPECT_EQ(run.exit_code, kBroken)
      << "When this fails, Wine reports the system volume's disk extents: remove the fake's "
         "extents and run the signature on the real calls.\n"
      << run.output;
}

TEST(WineGap, DiskDriveDeviceIdsAreNotDevicePaths) {
  if (testing::InWineGapChild()) {
    // Passes the real query function directly instead of taking it from DeviceCallsInUse(), so the
    // answer is always Wine's own.
    auto rows = system::RunWmiQuery(&system::WmiQueryOnThisThread, system::kWmiDefaultNamespace,
                                    L"SELECT DeviceID FROM Win32_DiskDrive", {L"DeviceID"});
    // Without rows there is no name to judge, so this is neither the known gap nor its end.
    if (!rows || rows->empty()) ExitProcess(kOther);
    bool windows_form = true;
    for (auto& row : *rows) {
      fprintf(stderr, "DeviceID %s\n", row["DeviceID"].c_str());
      std::string id = row["DeviceID"];
      // The prefix \\.\PHYSICALDRIVE is 17 characters long, so the search from index 17 accepts
      // only digits after it. One row in another form is enough to make the result false.
      windows_form = windows_form && id.starts_with("\\\\.\\PHYSICALDRIVE") &&
                     id.find_first_not_of("0123456789", 17) == std::string::npos;
    }
    ExitProcess(windows_form ? kFixed : kBroken);
  }
  if (!testing::UnderWine()) GTEST_SKIP() << "pins a gap of Wine; this is not Wine";
  auto run = testing::RunCurrentTestInChild();
  EXPECT_EQ(run.exit_code, kBroken)
      << "When this fails, Wine names its disk drives \\\\.\\PHYSICALDRIVE<n> as Windows does: "
         "remove the fake's Win32_DiskDrive rows.\n"
      << run.output;
}

}  // namespace
}  // namespace dz::device_uuid
