// The Windows system facts with the real calls (under Wine and on Windows),
// each checked against the system's answer read another way: the SMBIOS
// table walked here by hand, the version from RtlGetVersion, the volume
// GUID of C:\ from its mount point, the cores from the older
// GetLogicalProcessorInformation.

#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "lib/base/utf16_windows.h"
#include "lib/system/system.h"

namespace dz::system {
namespace {

constexpr DWORD kRsmb = 0x52534D42;  // 'RSMB'

// The system serial number and UUID text of the raw RSMB table, read without
// the product's parser: find the type-1 structure, take its string number
// from byte 7 and its UUID from bytes 8 to 23.
hwIdInfo ReadType1ByHand(const std::vector<uint8_t>& raw) {
  hwIdInfo out;
  uint32_t length = raw[4] | raw[5] << 8 | raw[6] << 16 | static_cast<uint32_t>(raw[7]) << 24;
  const uint8_t* table = raw.data() + 8;
  const size_t end = std::min<size_t>(length, raw.size() - 8);
  bool little = raw[1] > 2 || (raw[1] == 2 && raw[2] > 6);
  for (size_t at = 0; at + 4 <= end;) {
    uint8_t type = table[at], formatted = table[at + 1];
    // The strings: from the end of the formatted area to a double zero.
    std::vector<std::string> strings;
    size_t s = at + formatted;
    std::string current;
    while (s + 1 < end && !(table[s] == 0 && table[s + 1] == 0)) {
      if (table[s] == 0) {
        strings.push_back(current);
        current.clear();
      } else {
        current += static_cast<char>(table[s]);
      }
      ++s;
    }
    if (!current.empty()) strings.push_back(current);
    if (type == 1 && formatted >= 24) {
      uint8_t sn = table[at + 7];
      if (sn >= 1 && sn <= strings.size()) out.SN = strings[sn - 1];
      const uint8_t* u = table + at + 8;
      static const int kLittle[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.Uuid += '-';
        out.Uuid += fmt::format("{:02X}", u[little ? kLittle[i] : i]);
      }
      return out;
    }
    at = s + 2;
  }
  return out;
}

TEST(SystemWindows, HwIdInfoIsTheFirmwaresTypeOneStructure) {
  UINT size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  ASSERT_GE(size, 8u) << "no SMBIOS table from GetSystemFirmwareTable";
  std::vector<uint8_t> raw(size);
  ASSERT_EQ(GetSystemFirmwareTable(kRsmb, 0, raw.data(), size), size);
  hwIdInfo want = ReadType1ByHand(raw);
  ASSERT_FALSE(want.Uuid.empty()) << "the table has no type-1 structure";

  auto got = Manager().HwIdInfo();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SN, want.SN);
  EXPECT_EQ(got->Uuid, want.Uuid);
}

TEST(SystemWindows, CpuInfoNamesTheProcessorAndCountsItsCores) {
  wchar_t name[256] = {};
  DWORD bytes = sizeof name;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Hardware\\Description\\System\\CentralProcessor\\0",
                         L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &bytes),
            ERROR_SUCCESS);
  // The older call lists one record per core with its mask of threads.
  DWORD size = 0;
  GetLogicalProcessorInformation(nullptr, &size);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(size / sizeof(records[0]));
  ASSERT_TRUE(GetLogicalProcessorInformation(records.data(), &size));
  uint32_t cores = 0, threads = 0;
  for (const auto& r : records) {
    if (r.Relationship != RelationProcessorCore) continue;
    ++cores;
    threads += static_cast<uint32_t>(__builtin_popcountll(r.ProcessorMask));
  }

  auto info = Manager().CpuInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Name, Narrow(name));
  EXPECT_EQ(info->PhysicalCores, cores);
  EXPECT_EQ(info->LogicalCores, threads);
  EXPECT_GE(info->PhysicalCores, 1u);
}

TEST(SystemWindows, OsInfoIsTheRunningWindowsVersion) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtl_get_version, nullptr);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_EQ(rtl_get_version(&v), 0);

  auto os = Manager().OsInfo();
  ASSERT_TRUE(os) << os.error().message();
  EXPECT_EQ(os->Version,
            fmt::format("{}.{}.{}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber));
  EXPECT_TRUE(os->Name.starts_with("Microsoft Windows")) << os->Name;
}

TEST(SystemWindows, MemoryAndUptime) {
  auto memory = Manager().Memory();
  ASSERT_TRUE(memory) << memory.error().message();
  ULONGLONG installed_kib = 0;
  // The memory the system can use is never more than what is installed.
  if (GetPhysicallyInstalledSystemMemory(&installed_kib)) {
    EXPECT_LE(*memory, installed_kib * 1024);
  }
  EXPECT_GT(*memory, 0u);

  using namespace std::chrono;
  auto seconds = [](system_clock::time_point t) {
    return static_cast<uint64_t>(duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  uint64_t before = seconds(system_clock::now()) - GetTickCount64() / 1000;
  auto boot = Manager().Uptime();
  uint64_t after = seconds(system_clock::now()) - GetTickCount64() / 1000;
  ASSERT_TRUE(boot) << boot.error().message();
  // Both bounds come from the same two clocks; a second either way is the
  // rounding of each.
  EXPECT_GE(*boot + 1, std::min(before, after));
  EXPECT_LE(*boot, std::max(before, after) + 1);
}

TEST(SystemWindows, StorageAndVolumeIdentifierAreTheSystemDrives) {
  wchar_t windows_dir[MAX_PATH] = {};
  ASSERT_GT(GetSystemWindowsDirectoryW(windows_dir, MAX_PATH), 2u);
  std::wstring root = std::wstring(windows_dir, 2) + L"\\";
  ULARGE_INTEGER total{}, free_total{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(root.c_str(), nullptr, &total, &free_total));
  wchar_t volume[64] = {};
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(root.c_str(), volume, 64));

  auto storage = Manager().StorageInfo();
  ASSERT_TRUE(storage) << storage.error().message();
  EXPECT_EQ(storage->Total, static_cast<int64_t>(total.QuadPart));
  EXPECT_GT(storage->Usage, 0);
  EXPECT_LE(storage->Usage, storage->Total);

  auto uuid = Manager().GetSystemVolumeUuid();
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(uuid->size(), 36u);
  // "\\?\Volume{<guid>}\"
  EXPECT_EQ(*uuid, Narrow(std::wstring(volume).substr(11, 36)));
}

TEST(SystemWindows, PrimaryIpIsAnIpv4AddressOfAnAdapterThatIsUp) {
  // The IPv4 addresses of every adapter that is up, listed by the older call.
  ULONG size = 0;
  GetAdaptersInfo(nullptr, &size);
  std::vector<uint8_t> buffer(size ? size : 1);
  std::set<std::string> addresses;
  if (size && GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size) == 0) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next) {
      for (IP_ADDR_STRING* ip = &a->IpAddressList; ip; ip = ip->Next) {
        std::string text = ip->IpAddress.String;
        if (text != "0.0.0.0" && !text.starts_with("127.")) addresses.insert(text);
      }
    }
  }
  auto ip = Manager().PrimaryIP();
  if (addresses.empty()) {
    ASSERT_FALSE(ip) << *ip;
    EXPECT_EQ(ip.error().message(), "No valid net address");
  } else {
    ASSERT_TRUE(ip) << ip.error().message();
    EXPECT_TRUE(addresses.contains(*ip)) << *ip;
  }
}

TEST(SystemWindows, HostnameAndPlatform) {
  char name[256] = {};
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameExA(ComputerNamePhysicalDnsHostname, name, &size));
  auto host = Manager().Hostname();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, name);
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(Manager().Platform(), "Windows");
}

}  // namespace
}  // namespace dz::system
