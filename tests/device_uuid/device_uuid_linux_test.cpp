// The Linux hardware identifiers, read from a fixture tree (DZ_SYSTEM_ROOT),
// and the signature check built on them.

#include <iostream>

#include <gtest/gtest.h>

#include "lib/device_uuid/device_uuid.h"
#include "lib/utils/files.h"
#include "tests/support/fake_root.h"

namespace dz::device_uuid {
namespace {

using dz::testing::FakeRoot;
using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::ScratchDataFolder;

constexpr char kMachineGuid[] = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4";
constexpr char kVda[] = "sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda";

// A virtual machine without DMI: machine id, a virtio disk with a serial.
void VirtualMachine(const FakeRoot& m) {
  m.VirtualMachine("3d1219c7c4c5404aaa1f6d2a48adfda4", "1656634596011188");
}

TEST(GetBiosUuid, DmiProductUuidLowerCasedElseTheMachineId) {
  FakeRoot m;
  VirtualMachine(m);
  ScopedEnv root("DZ_SYSTEM_ROOT", m.root());
  EXPECT_EQ(GetBiosUuid(), kMachineGuid);

  m.File("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F564D32\n");
  EXPECT_EQ(GetBiosUuid(), "4c4c4544-0042-3510-8052-b4c04f564d32");
}

TEST(GetSystemVolumeDiskUuid, SerialOfTheDiskBeneathTheRootFileSystem) {
  {
    FakeRoot m;  // virtio: the serial beside the disk
    VirtualMachine(m);
    ScopedEnv root("DZ_SYSTEM_ROOT", m.root());
    EXPECT_EQ(GetSystemVolumeDiskUuid(), "1656634596011188");
  }
  {
    FakeRoot m;  // NVMe: on the controller; root on a partition
    std::string disk = "sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";
    m.BlockDevice(disk, "259:0");
    m.File(disk + "/device/serial", "S4EWNX0R123456      \n");
    m.Partition(disk, "nvme0n1p2", "259:2");
    m.MountRoot("259:2", "/dev/nvme0n1p2");
    ScopedEnv root("DZ_SYSTEM_ROOT", m.root());
    EXPECT_EQ(GetSystemVolumeDiskUuid(), "S4EWNX0R123456");
  }
  {
    FakeRoot m;  // SATA under LUKS: the inquiry page of the disk at the bottom
    std::string sda = "sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/block/sda";
    m.BlockDevice(sda, "8:0");
    m.File(sda + "/device/vpd_pg80", std::string("\x00\x80\x00\x15", 4) + "      WD-WCC4N1234567");
    std::string part = m.Partition(sda, "sda3", "8:3");
    m.BlockDevice("sys/devices/virtual/block/dm-0", "254:0");
    m.Link("sys/devices/virtual/block/dm-0/slaves/sda3", part);
    m.MountRoot("254:0", "/dev/mapper/root");
    ScopedEnv root("DZ_SYSTEM_ROOT", m.root());
    EXPECT_EQ(GetSystemVolumeDiskUuid(), "WD-WCC4N1234567");
  }
  {
    FakeRoot m;  // USB bridge: only udev knows the serial
    std::string sdb = "sys/devices/pci0000:00/usb1/1-1/host2/block/sdb";
    m.BlockDevice(sdb, "8:16");
    m.File("run/udev/data/b8:16",
           "S:disk/by-id/usb-x\nE:ID_SERIAL=Vendor_Stick_0123\n"
           "E:ID_SERIAL_SHORT=0123ABCD\n");
    m.MountRoot("8:16", "/dev/sdb");
    ScopedEnv root("DZ_SYSTEM_ROOT", m.root());
    EXPECT_EQ(GetSystemVolumeDiskUuid(), "0123ABCD");
  }
  {
    FakeRoot m;  // no serial anywhere
    m.BlockDevice(kVda, "254:0");
    m.MountRoot("254:0", "/dev/vda");
    ScopedEnv root("DZ_SYSTEM_ROOT", m.root());
    auto serial = GetSystemVolumeDiskUuid();
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.error().message(), "no serial number for disk /dev/vda");
  }
}

TEST(CollectDeviceSignature, CustomPrefixReplacesTheBiosUuid) {
  FakeRoot m;
  VirtualMachine(m);
  ScopedEnv root("DZ_SYSTEM_ROOT", m.root());
  auto plain = CollectDeviceSignature();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->BiosUuid, kMachineGuid);
  EXPECT_EQ(plain->DiskUuids, std::vector<std::string>{"1656634596011188"});
  EXPECT_EQ(plain->MacAddrs, GetMacAddrs().value());

  m.File("etc/Brevane/VuzuViruvoviZerizAvazud/CustomUUIDPrefix", "acme");
  auto custom = CollectDeviceSignature();
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->BiosUuid, DeriveBiosUuid("acme", kMachineGuid));
  EXPECT_NE(custom->BiosUuid, plain->BiosUuid);
}

TEST(CheckDeviceSignature, ComparesStoresAndRemembers) {
  FakeRoot m;
  VirtualMachine(m);
  ScopedEnv root("DZ_SYSTEM_ROOT", m.root());
  ScratchDataFolder data;
  std::string path = data.Path(kSignatureFile);

  // Without a stored signature the check fails and writes nothing.
  auto missing = CheckDeviceSignature();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  EXPECT_EQ(ReadText(path), "<missing>");
  EXPECT_EQ(DeviceIdentifier(), kMachineGuid);  // collected all the same

  // Stored from another machine: changed, and the fresh signature is stored.
  auto current = CollectDeviceSignature().value();
  ASSERT_TRUE(SaveToFile(path, {"other-machine", current.DiskUuids, current.MacAddrs}));
  EXPECT_EQ(CheckDeviceSignature(), true);
  EXPECT_EQ(ReadText(path), SignatureText(current));

  // The next start finds its own signature.
  EXPECT_EQ(CheckDeviceSignature(), false);

  // The firmware now reports its UUID in upper case: no change once lowered.
  m.File("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F564D32");
  ASSERT_TRUE(SaveToFile(path, {"4c4c4544-0042-3510-8052-b4c04f564d32", current.DiskUuids, {}}));
  EXPECT_EQ(CheckDeviceSignature(), false);

  // A custom prefix configured after the signature was stored is a change.
  m.File("etc/Brevane/VuzuViruvoviZerizAvazud/CustomUUIDPrefix", "%DIZOZUDADEZOROR%");
  EXPECT_EQ(CheckDeviceSignature(), true);
  EXPECT_EQ(DeviceIdentifier(),
            DeriveBiosUuid(kMachineGuid, "4c4c4544-0042-3510-8052-b4c04f564d32"));
}

TEST(GetMacAddrs, ThisMachineListsNoEmptyOrZeroAddress) {
  auto macs = GetMacAddrs();
  ASSERT_TRUE(macs) << macs.error().message();
  for (const std::string& mac : *macs) {
    EXPECT_NE(mac.find(':'), std::string::npos) << mac;
    EXPECT_NE(mac.find_first_not_of("0:"), std::string::npos) << mac;
  }
  std::cout << "MAC addresses of this machine:";
  for (const std::string& mac : *macs) std::cout << " " << mac;
  std::cout << "\n";
}

}  // namespace
}  // namespace dz::device_uuid
