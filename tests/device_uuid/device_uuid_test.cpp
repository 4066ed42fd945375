#include "lib/device_uuid/device_uuid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/base/json.h"
#include "lib/utils/files.h"
#include "tests/support/fake_root.h"

namespace dz::device_uuid {
namespace {

using dz::testing::FakeRoot;
using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::ScratchDataFolder;
using dz::testing::TempDir;
using dz::testing::WriteText;

std::string Hex(const std::array<uint8_t, 16>& digest) {
  std::string out;
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

Json Vectors() {
  auto json = utils::ReadFileToJson(DZ_DEVICE_UUID_TEST_DIR "/fnv128_vectors.json");
  EXPECT_TRUE(json) << json.error().message();
  return json ? *json : Json::object();
}

TEST(Fnv1Hash128, MatchesTheReferenceScript) {
  Json vectors = Vectors();
  ASSERT_GE(vectors["hashes"].size(), 5u);
  for (const Json& v : vectors["hashes"]) {
    std::string input = v["input"];
    EXPECT_EQ(Hex(Fnv1Hash128(input)), v["fnv1_128"].get<std::string>()) << input;
  }
}

TEST(DeriveBiosUuid, MatchesTheReferenceScript) {
  Json vectors = Vectors();
  ASSERT_GE(vectors["derivations"].size(), 3u);
  for (const Json& v : vectors["derivations"]) {
    EXPECT_EQ(DeriveBiosUuid(v["prefix"].get<std::string>(), v["bios_uuid"].get<std::string>()),
              v["uuid"].get<std::string>());
  }
}

TEST(CompareSignature, ScoreTable) {
  const DeviceSignature base{"bios-1", {"DISK-1"}, {"aa:aa:aa:aa:aa:01", "aa:aa:aa:aa:aa:02"}};
  struct Case {
    const char* name;
    DeviceSignature now;
    bool changed;
  } cases[] = {
      {"identical (100)", base, false},
      {"new network cards, same disk (75)", {"bios-1", {"DISK-1"}, {"bb:bb:bb:bb:bb:01"}}, false},
      {"one card of two kept, new disk (75)", {"bios-1", {"DISK-2"}, {"aa:aa:aa:aa:aa:02"}}, false},
      {"new cards and new disk (50)", {"bios-1", {"DISK-2"}, {"bb:bb:bb:bb:bb:01"}}, true},
      {"other BIOS UUID, all else equal (50)", {"bios-2", base.DiskUuids, base.MacAddrs}, true},
      {"BIOS UUID differs only in case", {"BIOS-1", base.DiskUuids, base.MacAddrs}, true},
      {"no interfaces now, same disk (75)", {"bios-1", {"DISK-1"}, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareSignature(base, c.now), c.changed) << c.name;

  // No interfaces on either side gives no MAC points: the disk alone decides.
  const DeviceSignature bare{"bios-1", {"DISK-1"}, {}};
  EXPECT_FALSE(CompareSignature(bare, bare));
  EXPECT_TRUE(CompareSignature(bare, {"bios-1", {"DISK-2"}, {}}));
}

TEST(HardwareAddressTexts, LowerCaseColonPairsWithoutEmptyOrZero) {
  auto texts = HardwareAddressTexts({{0x02, 0xFC, 0x00, 0x00, 0x00, 0x01},
                                     {},
                                     {0, 0, 0, 0, 0, 0},
                                     {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}});
  EXPECT_EQ(texts, (std::vector<std::string>{"02:fc:00:00:00:01", "ab:cd:ef:01:23:45:67:89"}));
}

TEST(SignatureFile, SavesInKeyOrderAndLoadsBack) {
  TempDir dir;
  std::string path = dir.Sub("device_signature");
  DeviceSignature sig{"4c4c4544-0042-3510-8052-b4c04f564d32", {"S3Z9NB0K"}, {"02:fc:00:00:00:01"}};
  ASSERT_TRUE(SaveToFile(path, sig));
  EXPECT_EQ(ReadText(path),
            R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564d32","disk_uuids":["S3Z9NB0K"],)"
            R"("mac_addrs":["02:fc:00:00:00:01"]})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = LoadFromFile(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->BiosUuid, sig.BiosUuid);
  EXPECT_EQ(loaded->DiskUuids, sig.DiskUuids);
  EXPECT_EQ(loaded->MacAddrs, sig.MacAddrs);

  // A shorter signature replaces a longer one completely.
  ASSERT_TRUE(SaveToFile(path, {"x", {"d"}, {}}));
  EXPECT_EQ(ReadText(path), R"({"bios_uuid":"x","disk_uuids":["d"],"mac_addrs":[]})");
}

TEST(SignatureFile, LoadFailures) {
  TempDir dir;
  auto missing = LoadFromFile(dir.Sub("device_signature"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));

  for (const char* text : {"", "{", "null", "[]", R"({"bios_uuid":7})", R"({"mac_addrs":"x"})"}) {
    WriteText(dir.Sub("bad"), text);
    EXPECT_FALSE(LoadFromFile(dir.Sub("bad"))) << text;
  }
  // Keys match case-insensitively, as the installation may write them.
  WriteText(dir.Sub("upper"), R"({"BIOS_UUID":"b","Disk_Uuids":["d"],"mac_addrs":null})");
  auto loaded = LoadFromFile(dir.Sub("upper"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->BiosUuid, "b");
  EXPECT_EQ(loaded->DiskUuids, std::vector<std::string>{"d"});
  EXPECT_TRUE(loaded->MacAddrs.empty());
}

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
