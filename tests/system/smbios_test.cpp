/*
 * Builds SMBIOS tables byte by byte in memory and checks what the parser makes of them, so no test
 * depends on the machine's firmware. Structure lays out one structure, the helpers after it fill
 * in particular types, and the tests join the results into a table. The table goes to
 * WalkStructures for the headers, or together with a version to ReadHwIdInfo for the serial number
 * and UUID texts. Broken input is made by cutting or extending a finished table.
 */
#include "lib/system/smbios.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace dz::system::smbios {
namespace {

using Uuid = std::array<uint8_t, 16>;

// Sixteen different bytes, so that a swapped or shifted byte shows in the text.
constexpr Uuid kSampleUuid = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                              0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// One structure: header, the rest of the formatted area, then its strings.
std::string Structure(uint8_t type, uint16_t handle, const std::string& formatted,
                      const std::vector<std::string>& strings) {
  std::string s;
  s.push_back(static_cast<char>(type));
  // The length counts the four header bytes but not the strings: Type1 passes 23 bytes and gets
  // 27. It has to fit one byte, so formatted can be at most 251 bytes long.
  s.push_back(static_cast<char>(4 + formatted.size()));
  s.push_back(static_cast<char>(handle & 0xFF));
  s.push_back(static_cast<char>(handle >> 8));
  s += formatted;
  for (const auto& str : strings) s += str + '\0';
  // The strings end with a double zero. The last string's terminator is normally its first half;
  // without strings it is added here, so EndOfTable gives 7F 04 FF FE 00 00.
  if (strings.empty()) s.push_back('\0');
  s.push_back('\0');
  return s;
}

// A system-information structure as SMBIOS 2.4+ lays it out: manufacturer,
// product, version and serial-number string numbers, the UUID, wake-up type,
// SKU and family.
std::string Type1(uint8_t serial_number, const Uuid& uuid,
                  const std::vector<std::string>& strings) {
  // Behind the header these become bytes 4 to 7, with the serial number's string number at byte 7;
  // the UUID then fills bytes 8 to 23.
  std::string f = {1, 2, 3, static_cast<char>(serial_number)};
  f.append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  f += {6, 0, 0};
  return Structure(1, 0x0100, f, strings);
}

std::string BiosInformation() {
  // The explicit length keeps the zero inside the literal, which would otherwise end the string
  // after two bytes.
  return Structure(0, 0x0000, std::string("\x01\x02\x00\xF0\x03\x7F", 6), {"Vendor", "1.2"});
}

std::string EndOfTable() { return Structure(127, 0xFEFF, "", {}); }

const std::vector<std::string> kStrings = {"Maker", "Model X", "1.0", "SN-4711"};

TEST(Smbios, Type1GivesSerialAndUuid) {
  std::string table = BiosInformation() + Type1(4, kSampleUuid, kStrings) + EndOfTable();
  auto headers = WalkStructures(table);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[1].type, 1);
  EXPECT_EQ(headers[1].length, 27);
  EXPECT_EQ(headers[1].handle, 0x0100);
  EXPECT_EQ(headers[2].type, 127);

  hwIdInfo info = ReadHwIdInfo({{3, 0}, table});
  EXPECT_EQ(info.SN, "SN-4711");
  EXPECT_EQ(info.Uuid, "04030201-0605-0807-090A-0B0C0D0E0F10");
}

TEST(Smbios, SerialNumberByteOfZeroOrBeyondTheStringsIsEmpty) {
  // String numbers count from 1 and kStrings has four entries: 0 means no string, 5 is the first
  // one past the end, 255 the largest a byte can hold.
  for (uint8_t number : {uint8_t{0}, uint8_t{5}, uint8_t{255}}) {
    std::string table = Type1(number, kSampleUuid, kStrings) + EndOfTable();
    hwIdInfo info = ReadHwIdInfo({{3, 0}, table});
    EXPECT_EQ(info.SN, "") << int{number};
    EXPECT_EQ(info.Uuid, "04030201-0605-0807-090A-0B0C0D0E0F10") << int{number};
  }
}

TEST(Smbios, StringLookupStopsAtTheEndOfTheTable) {
  // The last string has no terminating zero: the table ends first.
  std::string table = Type1(4, kSampleUuid, {"Maker", "Model", "1.0"});
  table.pop_back();  // the set's closing zero
  table += "SN";     // a fourth string, cut off by the end of the table
  auto headers = WalkStructures(table);
  // The formatted area is whole, so the structure still counts; only its unfinished string is
  // lost.
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(StructureString(table, headers[0], 3), "1.0");
  EXPECT_EQ(StructureString(table, headers[0], 4), "");
}

TEST(Smbios, UuidTexts) {
  Uuid first_zero = kSampleUuid;
  // A single zero byte must not pass for an absent UUID: that takes all sixteen.
  first_zero[0] = 0x00;
  Uuid zeros{};
  Uuid ones;
  ones.fill(0xFF);
  struct Case {
    Uuid bytes;
    Version version;
    const char* want;
  } cases[] = {
      // Stored order up to and including 2.6; later versions store the first
      // three fields little-endian.
      {kSampleUuid, {2, 6}, "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {kSampleUuid, {2, 5}, "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {kSampleUuid, {2, 7}, "04030201-0605-0807-090A-0B0C0D0E0F10"},
      {kSampleUuid, {3, 0}, "04030201-0605-0807-090A-0B0C0D0E0F10"},
      {first_zero, {3, 0}, "04030200-0605-0807-090A-0B0C0D0E0F10"},
      {first_zero, {2, 6}, "00020304-0506-0708-090A-0B0C0D0E0F10"},
      {zeros, {3, 0}, "Not present"},
      {zeros, {2, 6}, "Not present"},
      {ones, {3, 0}, "Not settable"},
      {ones, {2, 6}, "Not settable"},
  };
  for (const Case& c : cases) {
    uint8_t raw[16];
    std::memcpy(raw, c.bytes.data(), 16);
    EXPECT_EQ(UuidText(raw, c.version), c.want)
        << int{c.version.major} << "." << int{c.version.minor};
  }
}

TEST(Smbios, NoTypeOneOrATruncatedOneGivesEmptyTexts) {
  EXPECT_EQ(ReadHwIdInfo({{3, 0}, BiosInformation() + EndOfTable()}).SN, "");
  EXPECT_EQ(ReadHwIdInfo({{3, 0}, ""}).Uuid, "");

  // The formatted area claims more bytes than the table holds.
  std::string cut = BiosInformation() + Type1(4, kSampleUuid, kStrings);
  // Leaves 20 of the 27 bytes the header claims. The serial number's byte and twelve UUID bytes
  // are still there, but the structure is dropped as a whole.
  cut.resize(BiosInformation().size() + 20);
  EXPECT_EQ(WalkStructures(cut).size(), 1u);
  hwIdInfo info = ReadHwIdInfo({{3, 0}, cut});
  EXPECT_EQ(info.SN, "");
  EXPECT_EQ(info.Uuid, "");

  // SMBIOS 2.0's type 1 ends after the serial number: no UUID to read.
  std::string old = Structure(1, 1, std::string("\x01\x02\x03\x04", 4), kStrings);
  info = ReadHwIdInfo({{2, 0}, old});
  EXPECT_EQ(info.SN, "SN-4711");
  EXPECT_EQ(info.Uuid, "");
}

TEST(Smbios, StructureWithoutStringSetEndIsTheLast) {
  std::string table = BiosInformation() + Type1(4, kSampleUuid, {"Maker", "Model", "1.0", "SN-1"});
  table.pop_back();  // the set's closing zero: no double zero follows
  EXPECT_EQ(WalkStructures(table).size(), 2u);
  EXPECT_EQ(ReadHwIdInfo({{3, 0}, table}).SN, "SN-1");
  // A header length below 4 is not a structure.
  EXPECT_TRUE(WalkStructures(std::string("\x01\x02\x00\x00\x00\x00", 6)).empty());
}

TEST(Smbios, EntryPoints) {
  std::string sm3 = "_SM3_";
  // The version follows the five-byte anchor, a checksum and a length, at offsets 7 and 8.
  sm3 += std::string("\x00\x18\x03\x02\x00\x01", 6);
  auto v = ParseEntryPoint(sm3);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 3);
  EXPECT_EQ(v->minor, 2);

  std::string sm = "_SM_";
  // The anchor is one byte shorter here, so the version sits at offsets 6 and 7.
  sm += std::string("\x00\x1F\x02\x08", 4);
  v = ParseEntryPoint(sm);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2);
  EXPECT_EQ(v->minor, 8);

  // Byte 14 packs the version into one byte, a digit in each half: 0x21 is 2.1.
  std::string dmi = "_DMI_" + std::string(9, '\0') + "\x21";
  v = ParseEntryPoint(dmi);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2);
  EXPECT_EQ(v->minor, 1);

  // The anchor alone ends before the version bytes.
  EXPECT_FALSE(ParseEntryPoint("_SM3_"));
  EXPECT_FALSE(ParseEntryPoint("garbage-garbage-garbage"));
}

TEST(Smbios, WindowsFirmwareTableLayout) {
  std::string table = Type1(4, kSampleUuid, kStrings);
  // Eight bytes precede the table: major and minor are the second and third, and the last four
  // hold the table's length.
  std::string raw = {0, 3, 0, 0};
  uint32_t length = static_cast<uint32_t>(table.size());
  // Lowest byte first: the 54 bytes of this table become 36 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>(length >> (8 * i)));
  raw += table;
  auto data = ParseRawSmbiosData(raw);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->version.major, 3);
  EXPECT_EQ(ReadHwIdInfo(*data).SN, "SN-4711");

  // The length field still says 54, but 53 bytes follow. The message counts the eight header bytes
  // too, so it reads 62 > 61.
  raw.pop_back();
  auto short_data = ParseRawSmbiosData(raw);
  ASSERT_FALSE(short_data);
  EXPECT_EQ(
      short_data.error().message(),
      fmt::format("GetSystemFirmwareTable: buffer too small({} > {})", raw.size() + 1, raw.size()));
  EXPECT_FALSE(ParseRawSmbiosData("1234"));
}

}  // namespace
}  // namespace dz::system::smbios
