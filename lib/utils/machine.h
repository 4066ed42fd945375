// Machine identifiers that the device fingerprint uses.
//
// On Windows these are registry values. On Linux:
//   MachineGuid       <root>/etc/machine-id, written as a GUID (8-4-4-4-12)
//   CustomUUIDPrefix  the file <root>/etc/Brevane/VuzuViruvoviZerizAvazud/
//                     CustomUUIDPrefix without one trailing line end; "%NAME%"
//                     references expand from the environment (COMPUTERNAME
//                     falls back to the host name)
// where <root> is SystemRoot().
//
// Thread safety: safe anywhere.

#ifndef DZ_UTILS_MACHINE_H_
#define DZ_UTILS_MACHINE_H_

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace dz::utils {

// The machine GUID as stored (Windows writes it in lower case; the machine
// id on Linux is lower case too).
Result<std::string> GetMachineGuid();

// The administrator's override for the fingerprint's BIOS identifier, or empty
// when none is configured. Never fails outward: failures are logged.
std::string GetCustomBiosUUIDPrefix();

// The placeholder that stands for the machine GUID (compared upper-cased).
inline constexpr const char kMachineGuidPlaceholder[] = "%DIZOZUDADEZOROR%";

// Expands "%NAME%" references from the environment; unknown ones stay as they
// are, as Windows' ExpandEnvironmentStrings does.
std::string ExpandEnvironment(const std::string& value);

// Platform parts.
enum class RegistryLookup { kFound, kKeyMissing, kValueMissing, kValueUnreadable };
struct RegistryValue {
  RegistryLookup lookup;
  std::string value;  // the value, or the read error's text when unreadable
};
// Reads CustomUUIDPrefix from its key; an error when the key cannot be opened
// for a reason other than its absence.
Result<RegistryValue> ReadCustomUuidPrefixValue();
// This process's identifier.
int64_t CurrentProcessId();

// An environment variable, or empty/false when unset.
bool LookupEnvironment(const std::string& name, std::string& value);

}  // namespace dz::utils

#endif  // DZ_UTILS_MACHINE_H_
