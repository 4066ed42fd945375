/*
 * Fingerprints the machine and decides by a point score whether it is still the one recorded in
 * the signature file. CheckDeviceSignature drives the sequence: collect the current values,
 * remember the BIOS UUID in memory, load the stored signature, compare, then overwrite the file.
 * DeviceIdentifier later reads the remembered UUID under the same mutex that guarded its writing.
 * The hash and text helpers feed values that are stored and compared, so a change in their output
 * makes known machines look different.
 */
#include "lib/device_uuid/device_uuid.h"
#include "lib/logger/components.h"

#include <algorithm>
#include <mutex>

#include "lib/base/json.h"
#include "lib/device_uuid/device_uuid_log.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/files.h"
#include "lib/utils/machine.h"

namespace dz::device_uuid {

DZ_PACKAGE_LOGGER(Log, "lib_device_uuid")

namespace {

using uint128 = unsigned __int128;

// The published 128-bit FNV parameters.
constexpr uint128 kFnv128Offset =
    (static_cast<uint128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
// Equals 2^88 + 315.
constexpr uint128 kFnv128Prime = (static_cast<uint128>(0x0000000001000000ULL) << 64) | 0x13BULL;

// The weights add up to 100. The BIOS UUID alone reaches 50 and so do MAC and disk together, and
// neither exceeds the threshold.
constexpr int kBiosUuidPoints = 50;
constexpr int kMacPoints = 25;
constexpr int kDiskPoints = 25;
constexpr int kUnchangedAbove = 50;

std::mutex g_current_mu;
std::string g_current_bios_uuid;  // guarded by g_current_mu

// Compares texts exactly. An empty list shares nothing, so two signatures without MAC addresses
// earn no MAC points.
bool ShareOne(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list) {
  return std::any_of(old_list.begin(), old_list.end(), [&](const std::string& item) {
    return std::find(new_list.begin(), new_list.end(), item) != new_list.end();
  });
}

void SetCurrent(const DeviceSignature& sig) {
  std::lock_guard lock(g_current_mu);
  g_current_bios_uuid = sig.BiosUuid;
}

}  // namespace

std::array<uint8_t, 16> Fnv1Hash128(std::string_view data) {
  uint128 hash = kFnv128Offset;
  // The unsigned product wraps modulo 2^128, as the hash requires. Reading bytes as unsigned char
  // avoids sign extension, which would flip the upper bits for bytes from 0x80. Empty input
  // returns the offset unchanged.
  for (unsigned char c : data) {
    hash *= kFnv128Prime;
    hash ^= c;
  }
  std::array<uint8_t, 16> digest{};
  // Takes the lowest byte first and fills from the back, so the result does not depend on the
  // host's byte order. For empty input the digest begins 6c 62 27 2e.
  for (int i = 15; i >= 0; --i) {
    digest[static_cast<size_t>(i)] = static_cast<uint8_t>(hash);
    hash >>= 8;
  }
  return digest;
}

std::string DeriveBiosUuid(std::string_view prefix, std::string_view bios_uuid) {
  std::string text = fmt::format("{}--{}", prefix, bios_uuid);
  auto b = Fnv1Hash128(text);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::vector<std::string> HardwareAddressTexts(const std::vector<std::vector<uint8_t>>& addrs) {
  std::vector<std::string> texts;
  for (const auto& addr : addrs) {
    // all_of is true for an empty range, so this one test also drops empty addresses.
    if (std::all_of(addr.begin(), addr.end(), [](uint8_t b) { return b == 0; })) continue;
    std::string text;
    for (uint8_t b : addr) {
      // The text is empty only before the first byte, so {0x00, 0x1b, 0x0c} becomes "00:1b:0c".
      if (!text.empty()) text += ':';
      text += fmt::format("{:02x}", b);
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string SignatureText(const DeviceSignature& sig) {
  // Keeps keys in insertion order. The names must match those LoadFromFile reads.
  OrderedJson j;
  j["bios_uuid"] = sig.BiosUuid;
  j["disk_uuids"] = sig.DiskUuids;
  j["mac_addrs"] = sig.MacAddrs;
  return ToJsonText(j);
}

// Stops at the first source that fails, so a partly filled signature is never returned.
Result<DeviceSignature> CollectDeviceSignature() {
  DeviceSignature sig;
  auto bios = GetBiosUuid();
  if (!bios) return Fail(bios.error());
  sig.BiosUuid = *bios;
  // Replaces the firmware value before anything stores or compares it. Setting, changing or
  // removing the prefix therefore alters the BIOS UUID and makes the machine count as changed.
  if (std::string prefix = utils::GetCustomBiosUUIDPrefix(); !prefix.empty()) {
    sig.BiosUuid = DeriveBiosUuid(prefix, sig.BiosUuid);
  }
  auto disk = GetSystemVolumeDiskUuid();
  if (!disk) return Fail(disk.error());
  sig.DiskUuids = {*disk};
  auto macs = GetMacAddrs();
  if (!macs) return Fail(macs.error());
  sig.MacAddrs = std::move(*macs);
  return sig;
}

bool CompareSignature(const DeviceSignature& old_sig, const DeviceSignature& new_sig) {
  LOG_INFO(Log(), "Compare Signature:");
  LOG_INFO(Log(), "old: {}", SignatureText(old_sig));
  LOG_INFO(Log(), "new: {}", SignatureText(new_sig));
  int score = 0;
  if (old_sig.BiosUuid == new_sig.BiosUuid) score += kBiosUuidPoints;
  if (ShareOne(old_sig.MacAddrs, new_sig.MacAddrs)) score += kMacPoints;
  if (ShareOne(old_sig.DiskUuids, new_sig.DiskUuids)) score += kDiskPoints;
  // Same BIOS UUID and disk but a new network card: 50 + 25 = 75, unchanged. Same network card and
  // disk but another BIOS UUID: 25 + 25 = 50, changed.
  return score <= kUnchangedAbove;
}

Status SaveToFile(const std::string& path, const DeviceSignature& sig) {
  return utils::ReplaceFile(path, SignatureText(sig), 0600);
}

Result<DeviceSignature> LoadFromFile(const std::string& path) {
  auto json = utils::ReadFileToJson(path);
  if (!json) return Fail(json.error());
  // Anything but an object would read as an empty signature and make every
  // machine look changed.
  if (!json->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into DeviceSignature", json->type_name()));
  }
  DeviceSignature sig;
  JsonReader reader(*json);
  reader.Field("bios_uuid", sig.BiosUuid)
      .Field("disk_uuids", sig.DiskUuids)
      .Field("mac_addrs", sig.MacAddrs);
  if (!reader.status()) return Fail(reader.status().error());
  return sig;
}

Result<bool> CheckDeviceSignature() {
  auto path = utils::GetDataFolder(kSignatureFile);
  if (!path) return Fail(path.error());
  auto current = CollectDeviceSignature();
  if (!current) return Fail(current.error());
  // Done before the file is loaded, so DeviceIdentifier has a value even when the signature file
  // is missing and the check fails.
  SetCurrent(*current);
  auto stored = LoadFromFile(*path);
  if (!stored) return Fail(stored.error());
  // Must be computed before the save below replaces the stored signature. After that save the next
  // check compares against the new hardware, so one change is reported once.
  bool changed = CompareSignature(*stored, *current);
  // Stored whether or not it changed, so the signature follows gradual
  // hardware changes (a new network card with the same disk and firmware).
  if (auto saved = SaveToFile(*path, *current); !saved) return Fail(saved.error());
  return changed;
}

std::string DeviceIdentifier() {
  std::lock_guard lock(g_current_mu);
  return g_current_bios_uuid;
}

}  // namespace dz::device_uuid
