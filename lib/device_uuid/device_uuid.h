// The device signature: a fingerprint of the machine's hardware, so that the
// agent notices when its data folder turns up on another computer or the
// computer's identity is swapped out.
//
// A signature is the firmware's system UUID, the serial number of the disk
// holding the system volume and the hardware addresses of the network
// interfaces. It is stored as JSON in the file "device_signature" of the data
// folder ({"bios_uuid", "disk_uuids", "mac_addrs"}), and its BIOS UUID is the
// device identifier the cloud connection presents.
//
// Linux sources (under utils::SystemRoot(), so tests use fixture trees):
//   BIOS UUID    <root>/sys/class/dmi/id/product_uuid, lower case. A machine
//                without DMI (many virtual machines, ARM boards) or whose
//                firmware UUID is unset uses the machine id instead
//                (<root>/etc/machine-id written as a UUID, utils::GetMachineGuid).
//   disk serial  the whole disk beneath the root file system (through
//                partitions, device-mapper and md stacks): its sysfs "serial",
//                "device/serial" or SCSI "device/vpd_pg80", else udev's
//                ID_SERIAL_SHORT under <root>/run/udev/data.
//   addresses    getifaddrs, every interface whatever its state, in interface
//                index order; empty and all-zero addresses (loopback) left out.
//
// Thread safety: every function may be called from any thread; the in-memory
// signature is guarded.

#ifndef DZ_DEVICE_UUID_DEVICE_UUID_H_
#define DZ_DEVICE_UUID_DEVICE_UUID_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace dz::device_uuid {

struct DeviceSignature {
  std::string BiosUuid;
  std::vector<std::string> DiskUuids;  // one element: the system disk's serial
  std::vector<std::string> MacAddrs;   // "aa:bb:cc:dd:ee:ff"
};

// The signature file's name in the data folder.
inline constexpr const char kSignatureFile[] = "device_signature";

// Collects the current signature. With a custom BIOS UUID prefix configured
// (utils::GetCustomBiosUUIDPrefix) the BIOS UUID is DeriveBiosUuid's.
Result<DeviceSignature> CollectDeviceSignature();

// True when the machine counts as changed: it is unchanged exactly when the
// BIOS UUIDs are equal and at least one MAC address or disk serial of `old_sig`
// is still in `new_sig`. Logs both signatures at info level.
bool CompareSignature(const DeviceSignature& old_sig, const DeviceSignature& new_sig);

// Writes the signature as JSON (created or truncated, 0600, flushed).
Status SaveToFile(const std::string& path, const DeviceSignature& sig);
// Reads a signature written by SaveToFile or the installation.
Result<DeviceSignature> LoadFromFile(const std::string& path);

// The start-up check: collects the current signature (which becomes the
// in-memory one), compares it with the stored one and stores it. Returns
// whether the machine changed. A missing or unreadable signature file fails
// the check and nothing is written; a failure to store the fresh signature
// after comparing is returned as the error.
Result<bool> CheckDeviceSignature();

// The BIOS UUID of the signature collected last in this process (the device
// identifier of the cloud connection); empty before any collection.
std::string DeviceIdentifier();

// Platform sources.
Result<std::string> GetBiosUuid();
Result<std::vector<std::string>> GetMacAddrs();
Result<std::string> GetSystemVolumeDiskUuid();

// The BIOS UUID substitute for a custom prefix: the 128-bit FNV-1 hash of
// prefix + "--" + bios_uuid, as a lower-case UUID text (no version bits set).
std::string DeriveBiosUuid(std::string_view prefix, std::string_view bios_uuid);

// 128-bit FNV-1 (multiply, then exclusive-or), big-endian digest.
std::array<uint8_t, 16> Fnv1Hash128(std::string_view data);

// The MAC texts of the given hardware addresses, in order: lower-case hex
// pairs joined by ':'; empty and all-zero addresses are left out.
std::vector<std::string> HardwareAddressTexts(const std::vector<std::vector<uint8_t>>& addrs);

// The signature as its JSON text, keys in file order.
std::string SignatureText(const DeviceSignature& sig);

}  // namespace dz::device_uuid

#endif  // DZ_DEVICE_UUID_DEVICE_UUID_H_
