/*
 * Checks the parts of the device signature that can be fed with values made up in the test: the
 * 128-bit hash and the UUID derived with it, the comparison of two signatures, the text of
 * hardware addresses and the saved JSON file. The hash and the derivation are held to one file of
 * reference vectors. The comparison works on signatures built in memory. The file tests write to a
 * temporary directory and look at the raw text as well as the loaded fields, so a writer and a
 * reader that agree only with each other do not pass.
 */
#include "lib/device_uuid/device_uuid.h"

#include <gtest/gtest.h>

#include "lib/base/json.h"
#include "lib/utils/files.h"
#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"

namespace dz::device_uuid {
namespace {

using dz::testing::ReadText;
using dz::testing::TempDir;
using dz::testing::WriteText;

// Two digits per byte, zero-padded, so 16 bytes give 32 characters: 0x0a becomes "0a", not "a".
std::string Hex(const std::array<uint8_t, 16>& digest) {
  std::string out;
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// An unreadable file fails the test here and yields an empty object. The ASSERT_GE on the number
// of vectors then stops the caller, whose loop would otherwise pass without checking a single one.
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

// The scores in the case names add up from 50 for the BIOS UUID, 25 for the disk and 25 for the
// network cards. A total of 75 still counts as the same device, 50 as a changed one, and one
// shared card earns the full 25.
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
  // Only the 50 points of the BIOS UUID are left here, while the matching disk above brings them
  // to 75.
  EXPECT_TRUE(CompareSignature(bare, {"bios-1", {"DISK-2"}, {}}));
}

TEST(HardwareAddressTexts, LowerCaseColonPairsWithoutEmptyOrZero) {
  // Four addresses go in and two come out. The length is not fixed at six bytes: the eight-byte
  // address is kept whole.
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
  // Mode 0600 lets only the owner read and write the file.
  EXPECT_EQ(dz::testing::ModeOf(path), dz::testing::ReportedMode(0600));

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

  // Broken JSON, a wrong top-level type and a wrong field type must each be an error, not a
  // signature with blank fields.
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
  // A null list loads as an empty one, unlike the string "x" above, which is refused.
  EXPECT_TRUE(loaded->MacAddrs.empty());
}

}  // namespace
}  // namespace dz::device_uuid
