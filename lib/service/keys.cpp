/*
 * Joins the key chain to the system volume identifier; Keys() builds both once, and they are never
 * deleted.
 */
#include "lib/service/keys.h"

#include "lib/system/system.h"

namespace dz::service {

Result<std::string> SystemVolume::GetSystemVolumeUuid() {
  return system::Manager().GetSystemVolumeUuid();
}

crypto::KeyChain& Keys() {
  static auto* volume = new SystemVolume();
  static auto* keys = new crypto::KeyChain(*volume);
  return *keys;
}

}  // namespace dz::service
