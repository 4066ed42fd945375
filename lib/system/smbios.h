// SMBIOS structure table: the walk, string lookup and UUID text that give the
// firmware's system serial number and UUID.
//
// Portable: each platform only fetches the bytes. Windows returns the table
// with an 8-byte header (GetSystemFirmwareTable 'RSMB'); Linux exposes it as
// /sys/firmware/dmi/tables/DMI, with the version in the entry point beside it.
//
// Thread safety: plain functions on caller-owned bytes.

#ifndef DZ_SYSTEM_SMBIOS_H_
#define DZ_SYSTEM_SMBIOS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace dz::system {

// The firmware identifiers of the system-information structure (type 1).
struct hwIdInfo {
  std::string SN;
  std::string Uuid;
};

namespace smbios {

struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
};

// A structure table and the SMBIOS version it was written for.
struct RawData {
  Version version;
  std::string table;  // the structures, back to back
};

// One structure: its place in the table and its header fields.
struct Header {
  size_t offset = 0;  // of the structure's first byte
  uint8_t type = 0;
  uint8_t length = 0;  // of the formatted area
  uint16_t handle = 0;
};

// The Windows firmware-table layout: Used20CallingMethod, major, minor,
// DmiRevision, a 32-bit little-endian Length, then Length bytes of table.
// Fails "GetSystemFirmwareTable: buffer too small(<needed> > <size>)".
Result<RawData> ParseRawSmbiosData(std::string_view bytes);

// The version from an SMBIOS entry point structure ("_SM3_", "_SM_" or the
// legacy "_DMI_").
Result<Version> ParseEntryPoint(std::string_view bytes);

// The structures in table order. The walk stops at the first structure that
// is shorter than its 4-byte header or runs past the table, and after a
// structure whose string set has no end (no double zero byte).
std::vector<Header> WalkStructures(std::string_view table);

// String number `number` of the structure at `header`: empty for 0, for a
// number beyond the structure's strings, or when the table ends first.
std::string StructureString(std::string_view table, const Header& header, uint8_t number);

// The UUID as SMBIOS tools print it: "Not present" (all 00h), "Not settable"
// (all FFh), else upper-case 8-4-4-4-12; above version 2.6 the first three
// groups are stored little-endian and printed reversed.
std::string UuidText(const uint8_t (&bytes)[16], Version version);

// SN and Uuid of the first type-1 structure; two empty texts without one. A
// structure too short to hold a field (SMBIOS 2.0 has no UUID) leaves it empty.
hwIdInfo ReadHwIdInfo(const RawData& data);

}  // namespace smbios
}  // namespace dz::system

#endif  // DZ_SYSTEM_SMBIOS_H_
