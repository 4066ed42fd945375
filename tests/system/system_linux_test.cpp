// Manager on fixture trees, and once on this machine.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "lib/system/system.h"
#include "tests/support/fake_root.h"

namespace dz::system {
namespace {

using dz::testing::FakeRoot;

// No leading slash: fixture paths are given relative to the fake root.
constexpr char kCpu[] = "sys/devices/system/cpu";

TEST(CpuInfo, CountsCoresBySiblingsAndThreadsByOnlineList) {
  FakeRoot m;
  m.File("proc/cpuinfo",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Gold 6338\n\n"
         "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) Gold 6338\n");
  // The cpuinfo above lists only two processors, so the four logical cores must come from this
  // range.
  m.File(fmt::format("{}/online", kCpu), "0-3\n");
  // Two cores with two threads each; cpu4 is offline and not counted.
  for (auto [cpu, siblings] : {std::pair{0, "0,2"}, {1, "1,3"}, {2, "0,2"}, {3, "1,3"}}) {
    // CPUs of one core carry the same list. Four files hold two different lists, "0,2" and "1,3",
    // which makes two physical cores.
    m.File(fmt::format("{}/cpu{}/topology/core_cpus_list", kCpu, cpu), siblings);
  }
  // A third list, which would give three cores if offline CPUs were counted.
  m.File(fmt::format("{}/cpu4/topology/core_cpus_list", kCpu), "4");
  auto info = Manager(m.root()).CpuInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Name, "Intel(R) Xeon(R) Gold 6338");
  EXPECT_EQ(info->PhysicalCores, 2u);
  EXPECT_EQ(info->LogicalCores, 4u);
}

TEST(CpuInfo, WithoutOnlineListOrTopologyEachCpuIsACore) {
  FakeRoot m;  // no /proc/cpuinfo: the name stays empty, the counts still come
  m.File(fmt::format("{}/cpu0/uevent", kCpu), "");
  m.File(fmt::format("{}/cpu1/uevent", kCpu), "");
  // The name starts with "cpu" but no number follows, so this directory must not count as a third
  // CPU.
  m.File(fmt::format("{}/cpuidle/current_driver", kCpu), "none");
  // cpu1 has its siblings under the other file name, thread_siblings_list; cpu0 has no topology at
  // all and still counts as one core.
  m.File(fmt::format("{}/cpu1/topology/thread_siblings_list", kCpu), "1");
  auto info = Manager(m.root()).CpuInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Name, "");
  EXPECT_EQ(info->PhysicalCores, 2u);
  EXPECT_EQ(info->LogicalCores, 2u);

  // With no CPU directory either, the result is an error, not a count of zero.
  FakeRoot empty;
  auto none = Manager(empty.root()).CpuInfo();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no cpu info");
}

TEST(Memory, MemTotalInBytes) {
  FakeRoot m;
  m.File("proc/meminfo", "MemTotal:       24683548 kB\nMemFree:        1 kB\n");
  // The file counts in units of 1024 bytes. The product is 25275953152, more than 32 bits hold,
  // hence the ull.
  EXPECT_EQ(Manager(m.root()).Memory(), 24683548ull * 1024);
  FakeRoot empty;
  EXPECT_FALSE(Manager(empty.root()).Memory());
}

TEST(OsInfo, ReadsOsReleaseWithItsFallbackAndToleratesNone) {
  FakeRoot m;
  m.File("usr/lib/os-release", "NAME=Fallback\nVERSION_ID=1\n");
  // With both files present this one wins, and within it PRETTY_NAME wins over NAME.
  m.File("etc/os-release",
         "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
         "VERSION_ID=\"12\"\n");
  auto info = Manager(m.root()).OsInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->Version, "12");

  FakeRoot lib_only;
  // The file text is 'Arch \"Linux\"' with the backslashes in it. NAME serves as there is no
  // PRETTY_NAME, while BUILD_ID does not stand in for the missing VERSION_ID.
  lib_only.File("usr/lib/os-release", "NAME='Arch \\\"Linux\\\"'\nBUILD_ID=rolling\n");
  info = Manager(lib_only.root()).OsInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Arch \\\"Linux\\\"");  // single quotes keep backslashes
  EXPECT_EQ(info->Version, "");

  FakeRoot none;
  info = Manager(none.root()).OsInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "");
}

TEST(Uptime, BootTimeFromProcStat) {
  FakeRoot m;
  m.File("proc/stat", "cpu  1 2 3\nintr 5\nbtime 1797300699\nprocesses 9\n");
  // Despite its name, Uptime gives the moment of boot in seconds since 1970, not the time passed
  // since then.
  EXPECT_EQ(Manager(m.root()).Uptime(), 1797300699u);
  FakeRoot no_btime;
  no_btime.File("proc/stat", "cpu 1 2 3\n");
  EXPECT_FALSE(Manager(no_btime.root()).Uptime());
}

TEST(StorageInfo, SizeAndUseOfTheRootVolume) {
  FakeRoot m;
  // The numbers are those of the real volume that holds the fixture directory, so only their
  // relations can be checked, not exact values.
  auto info = Manager(m.root()).StorageInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_GT(info->Total, 0);
  EXPECT_GT(info->Usage, 0);
  EXPECT_LE(info->Usage, info->Total);
  EXPECT_FALSE(Manager(m.root() + "/missing").StorageInfo());
}

// A SATA disk: sda with partitions; dm-0 a LUKS mapping on sda3; dm-1 an LVM
// volume on dm-0.
void EncryptedLvmMachine(const FakeRoot& m) {
  std::string sda = "sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/block/sda";
  m.BlockDevice(sda, "8:0");
  m.Partition(sda, "sda1", "8:1");
  std::string sda3 = m.Partition(sda, "sda3", "8:3");
  std::string dm0 = "sys/devices/virtual/block/dm-0";
  std::string dm1 = "sys/devices/virtual/block/dm-1";
  m.BlockDevice(dm0, "254:0");
  m.BlockDevice(dm1, "254:1");
  m.File(dm0 + "/dm/uuid", "CRYPT-LUKS2-2b4c0f0e7c2a4e3b9d4e0b8a6f1c2d3e-luks\n");
  // Only this uuid marks encryption, by its CRYPT- prefix. The root file system is on dm-1, whose
  // own uuid says LVM, so the answer takes a step down through slaves: dm-1 to dm-0.
  m.File(dm1 + "/dm/uuid", "LVM-abc\n");
  m.Link(dm0 + "/slaves/sda3", sda3);
  m.Link(dm1 + "/slaves/dm-0", dm0);
  // The same relation seen from below: sda3 names dm-0 as its holder, as sysfs does on a real
  // machine.
  m.Link("sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/block/sda/sda3/holders/dm-0", dm0);
  m.MountRoot("254:1", "/dev/mapper/vg-root");
}

TEST(IsDiskEncrypted, DmCryptAnywhereBeneathTheRootFileSystem) {
  FakeRoot encrypted;
  EncryptedLvmMachine(encrypted);
  EXPECT_EQ(Manager(encrypted.root()).IsDiskEncrypted(), true);

  FakeRoot plain;
  std::string vda = "sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda";
  // 254:0 is also the number of dm-0 in the encrypted tree, so the device number alone cannot
  // decide the answer.
  plain.BlockDevice(vda, "254:0");
  plain.MountRoot("254:0", "/dev/vda");
  EXPECT_EQ(Manager(plain.root()).IsDiskEncrypted(), false);

  FakeRoot overlay;  // a container: no block device, so nothing is encrypted
  overlay.MountRoot("0:52", "overlay", "overlay");
  EXPECT_EQ(Manager(overlay.root()).IsDiskEncrypted(), false);

  FakeRoot unreadable;  // no mount table at all is an error
  // This asks whether there is a result at all. The comparisons with false above need a result
  // that holds false, and an error would fail them.
  EXPECT_FALSE(Manager(unreadable.root()).IsDiskEncrypted());
}

TEST(GetSystemVolumeUuid, TheRootFileSystemsUdevLink) {
  FakeRoot m;
  std::string nvme = "sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";
  m.BlockDevice(nvme, "259:0");
  m.Partition(nvme, "nvme0n1p1", "259:1");
  m.Partition(nvme, "nvme0n1p2", "259:2");
  // btrfs reports an anonymous device number: the source names the device.
  m.MountRoot("0:35", "/dev/nvme0n1p2", "btrfs");
  m.Link("dev/disk/by-uuid/00000000-0000-0000-0000-000000000000", "dev/nvme0n1p2");
  // Points to the right partition, but is not in the 36-character form, so it must not be chosen.
  m.Link("dev/disk/by-uuid/1A2B-3C4D", "dev/nvme0n1p2");
  // Has the right form but belongs to the other partition.
  m.Link("dev/disk/by-uuid/0B9D3F4A-1C2E-4F5A-8B7C-6D5E4F3A2B1C", "dev/nvme0n1p1");
  m.Link("dev/disk/by-uuid/7E3C2F1A-9B8D-4C6E-A5F4-3D2C1B0A9E8F", "dev/nvme0n1p2");
  auto uuid = Manager(m.root()).GetSystemVolumeUuid();
  ASSERT_TRUE(uuid) << uuid.error().message();
  // The link's name is in upper case; the result is expected in lower case.
  EXPECT_EQ(*uuid, "7e3c2f1a-9b8d-4c6e-a5f4-3d2c1b0a9e8f");
}

TEST(HwIdInfo, ReadsTheDmiTablesAndToleratesNone) {
  FakeRoot m;
  // Type 1, length 27, handle 0x0100 with its low byte first, then four string numbers. The last
  // one, 4, selects VM-SERIAL.
  std::string type1 = {1, 27, 0, 1, 1, 2, 3, 4};
  for (int i = 1; i <= 16; ++i) type1.push_back(static_cast<char>(i));
  type1 += std::string("\x06\x00\x00", 3);
  // The explicit lengths here and below are needed because the data contains zeros, at which a
  // plain literal would end.
  type1 += std::string("A\0B\0C\0VM-SERIAL\0\0", 17);
  m.File("sys/firmware/dmi/tables/DMI", type1 + std::string("\x7f\x04\xff\xfe\0\0", 6));
  // Version 3.0 in this file makes the UUID's first three fields little-endian: 01 02 03 04 is
  // printed as 04030201.
  m.File("sys/firmware/dmi/tables/smbios_entry_point",
         std::string("_SM3_\x00\x18\x03\x00\x00\x01", 11));
  auto info = Manager(m.root()).HwIdInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->SN, "VM-SERIAL");
  EXPECT_EQ(info->Uuid, "04030201-0605-0807-090A-0B0C0D0E0F10");

  // Missing tables count as success with empty texts, unlike the missing CPU data above, which is
  // an error.
  FakeRoot no_dmi;
  info = Manager(no_dmi.root()).HwIdInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->SN, "");
  EXPECT_EQ(info->Uuid, "");
}

// Every operation on the machine running the tests: a sensible value or a
// clear error. The output is the record of what this machine reports.
TEST(ThisMachine, EveryFact) {
  Manager manager("/");
  std::ostringstream out;
  // Writes one line for a value or an error. print is called only when there is a value, so each
  // caller's formatter can take the plain type.
  auto show = [&](const char* what, const auto& result, auto print) {
    if (result) {
      out << "  " << what << ": " << print(*result) << "\n";
    } else {
      out << "  " << what << ": ERROR " << result.error().message() << "\n";
    }
  };
  auto cpu = manager.CpuInfo();
  show("CpuInfo", cpu, [](const cpuInfo& c) {
    return fmt::format("'{}', {} physical, {} logical", c.Name, c.PhysicalCores, c.LogicalCores);
  });
  // ASSERT, not EXPECT, because the next lines dereference the result; leaving the test here keeps
  // them from reading a value that is not there.
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_GE(cpu->LogicalCores, cpu->PhysicalCores);
  EXPECT_GE(cpu->PhysicalCores, 1u);

  auto memory = manager.Memory();
  show("Memory", memory, [](uint64_t b) { return fmt::format("{} bytes", b); });
  ASSERT_TRUE(memory);
  EXPECT_GT(*memory, 0u);

  auto os = manager.OsInfo();
  show("OsInfo", os, [](const osInfo& o) { return fmt::format("'{}' '{}'", o.Name, o.Version); });
  ASSERT_TRUE(os);

  auto boot = manager.Uptime();
  show("Uptime", boot, [](uint64_t s) { return fmt::format("boot at {} s since 1970", s); });
  ASSERT_TRUE(boot);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Boot cannot lie in the future. An elapsed time would pass this check too; the fixture test
  // with btime pins the meaning.
  EXPECT_LE(*boot, static_cast<uint64_t>(now.count()));

  auto storage = manager.StorageInfo();
  show("StorageInfo", storage, [](const storageInfo& s) {
    return fmt::format("total {} bytes, used {} bytes", s.Total, s.Usage);
  });
  ASSERT_TRUE(storage);
  EXPECT_GT(storage->Total, 0);

  auto encrypted = manager.IsDiskEncrypted();
  show("IsDiskEncrypted", encrypted, [](bool b) { return fmt::format("{}", b); });
  // The value depends on the machine, so only the absence of an error is checked. The message
  // after << is evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(encrypted) << encrypted.error().message();

  auto ip = manager.PrimaryIP();
  show("PrimaryIP", ip, [](const std::string& s) { return s; });
  // A machine without a usable network address is allowed, but only with this error.
  if (!ip) {
    EXPECT_EQ(ip.error().message(), "No valid net address");
  }

  auto hw = manager.HwIdInfo();
  show("HwIdInfo", hw,
       [](const hwIdInfo& h) { return fmt::format("SN '{}', UUID '{}'", h.SN, h.Uuid); });
  EXPECT_TRUE(hw) << hw.error().message();

  auto volume = manager.GetSystemVolumeUuid();
  show("GetSystemVolumeUuid", volume, [](const std::string& s) { return s; });
  // Some machines have no identifier to find, for example in a container. Otherwise the text has
  // 32 hex digits and 4 dashes, 36 characters in all.
  if (volume) {
    EXPECT_EQ(volume->size(), 36u);
  } else {
    EXPECT_TRUE(volume.error().message().starts_with("Cannot find system volume '/'"));
  }

  auto host = manager.Hostname();
  show("Hostname", host, [](const std::string& s) { return s; });
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());

  // Platform returns plain text with no error case, so it does not go through show.
  out << "  Platform: " << manager.Platform() << "\n";
  EXPECT_EQ(manager.Platform(), "Linux");
  std::cout << "System facts of this machine:\n" << out.str();
}

}  // namespace
}  // namespace dz::system
