/*
 * Extracts the system serial number and UUID from raw SMBIOS bytes. ParseRawSmbiosData splits a
 * Windows buffer into version and table, while ParseEntryPoint yields just the version from an
 * entry point. ReadHwIdInfo has WalkStructures index the table, picks the first system-information
 * structure and reads its two fields through StructureString and UuidText. A Header holds offsets
 * and not data, so it is meaningful only together with the table it was made from.
 */
#include "lib/system/smbios.h"

#include <algorithm>

namespace dz::system::smbios {
namespace {

constexpr size_t kRawHeaderSize = 8;
constexpr size_t kStructureHeaderSize = 4;
constexpr uint8_t kSystemInformationType = 1;
constexpr size_t kSerialNumberOffset = 7;
constexpr size_t kUuidOffset = 8;
constexpr size_t kUuidSize = 16;

// The cast matters where char is signed: 0xFF would otherwise widen to -1 and spoil lengths and
// shifts. There is no bounds check, so callers test the size first.
uint8_t Byte(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

bool AllBytesAre(const uint8_t (&bytes)[16], uint8_t value) {
  return std::all_of(std::begin(bytes), std::end(bytes), [&](uint8_t b) { return b == value; });
}

// SMBIOS 2.6 defined the UUID's first three fields as little-endian; tables
// of versions after it are read that way.
bool UuidFieldsLittleEndian(Version v) { return v.major > 2 || (v.major == 2 && v.minor > 6); }

}  // namespace

Result<RawData> ParseRawSmbiosData(std::string_view bytes) {
  if (bytes.size() < kRawHeaderSize) {
    return Fail(
        Errorf("GetSystemFirmwareTable: buffer too small({} > {})", kRawHeaderSize, bytes.size()));
  }
  uint32_t length =
      static_cast<uint32_t>(Byte(bytes, 4)) | static_cast<uint32_t>(Byte(bytes, 5)) << 8 |
      static_cast<uint32_t>(Byte(bytes, 6)) << 16 | static_cast<uint32_t>(Byte(bytes, 7)) << 24;
  // The sum is made in 64 bits because a length of 0xFFFFFFFF plus 8 would wrap to 7 in 32 bits
  // and pass the check below.
  uint64_t needed = kRawHeaderSize + static_cast<uint64_t>(length);
  if (needed > bytes.size()) {
    return Fail(Errorf("GetSystemFirmwareTable: buffer too small({} > {})", needed, bytes.size()));
  }
  RawData data;
  data.version = {Byte(bytes, 1), Byte(bytes, 2)};
  data.table = std::string(bytes.substr(kRawHeaderSize, length));
  return data;
}

Result<Version> ParseEntryPoint(std::string_view bytes) {
  // 64-bit entry point (SMBIOS 3): version at offsets 7 and 8.
  if (bytes.starts_with("_SM3_") && bytes.size() > 8) {
    return Version{Byte(bytes, 7), Byte(bytes, 8)};
  }
  // 32-bit entry point (SMBIOS 2.1+): version at offsets 6 and 7.
  if (bytes.starts_with("_SM_") && bytes.size() > 7) {
    return Version{Byte(bytes, 6), Byte(bytes, 7)};
  }
  // Legacy DMI entry point: a BCD revision at offset 14 (0x21 is 2.1).
  if (bytes.starts_with("_DMI_") && bytes.size() > 14) {
    uint8_t bcd = Byte(bytes, 14);
    return Version{static_cast<uint8_t>(bcd >> 4), static_cast<uint8_t>(bcd & 0x0F)};
  }
  return Fail(Errorf("unknown SMBIOS entry point ({} bytes)", bytes.size()));
}

std::vector<Header> WalkStructures(std::string_view table) {
  std::vector<Header> headers;
  size_t pos = 0;
  while (pos + kStructureHeaderSize <= table.size()) {
    Header h;
    h.offset = pos;
    h.type = Byte(table, pos);
    h.length = Byte(table, pos + 1);
    h.handle = static_cast<uint16_t>(Byte(table, pos + 2) | Byte(table, pos + 3) << 8);
    // A formatted area shorter than its own header or beyond the table is not
    // a structure; nothing after it can be trusted either.
    if (h.length < kStructureHeaderSize || pos + h.length > table.size()) break;
    headers.push_back(h);
    // The search starts behind the formatted area, whose fields may themselves contain two zero
    // bytes. For a structure at 0 with length 27 and the string "AB", the double zero is found at
    // 29 and the next structure starts at 31. Each round moves pos by at least 6 bytes, so the
    // loop ends.
    size_t strings_end = table.find(std::string_view("\0\0", 2), pos + h.length);
    if (strings_end == std::string_view::npos) break;
    pos = strings_end + 2;
  }
  return headers;
}

// Strings count from 1 and follow the formatted area, so number - 1 of them are skipped. In the
// set "Acme", "X1", number 2 gives "X1", and number 3 lands on the closing zero byte and gives an
// empty text.
std::string StructureString(std::string_view table, const Header& header, uint8_t number) {
  if (number == 0) return "";
  size_t pos = header.offset + header.length;
  for (uint8_t i = 1; i < number; ++i) {
    if (pos >= table.size() || table[pos] == '\0') return "";  // the set ended
    size_t end = table.find('\0', pos);
    if (end == std::string_view::npos) return "";
    pos = end + 1;
  }
  if (pos >= table.size()) return "";
  size_t end = table.find('\0', pos);
  if (end == std::string_view::npos) return "";
  return std::string(table.substr(pos, end - pos));
}

std::string UuidText(const uint8_t (&b)[16], Version version) {
  if (AllBytesAre(b, 0x00)) return "Not present";
  if (AllBytesAre(b, 0xFF)) return "Not settable";
  // Stored bytes 33 22 11 00 print as "00112233" here and as "33221100" below. The last eight
  // bytes keep their order in both forms.
  if (UuidFieldsLittleEndian(version)) {
    return fmt::format(
        "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
        "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
        b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
        b[14], b[15]);
  }
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

hwIdInfo ReadHwIdInfo(const RawData& data) {
  std::string_view table = data.table;
  for (const Header& h : WalkStructures(table)) {
    if (h.type != kSystemInformationType) continue;
    hwIdInfo info;
    if (h.length > kSerialNumberOffset) {
      info.SN = StructureString(table, h, Byte(table, h.offset + kSerialNumberOffset));
    }
    // The UUID takes bytes 8 to 23, so the structure needs a length of at least 24. WalkStructures
    // has already checked that the formatted area lies inside the table, which keeps the copy in
    // bounds.
    if (h.length >= kUuidOffset + kUuidSize) {
      uint8_t uuid[kUuidSize];
      std::copy_n(table.data() + h.offset + kUuidOffset, kUuidSize, reinterpret_cast<char*>(uuid));
      info.Uuid = UuidText(uuid, data.version);
    }
    return info;
  }
  return {};
}

}  // namespace dz::system::smbios
