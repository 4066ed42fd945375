// The agent's key chain: the crypto package's KeyChain bound to this
// machine's system volume identifier.
//
// Thread safety: the KeyChain is stateless apart from the master key holder;
// see lib/crypto/keys.h.

#ifndef DZ_SERVICE_KEYS_H_
#define DZ_SERVICE_KEYS_H_

#include "lib/crypto/keys.h"
#include "lib/crypto/system_volume.h"

namespace dz::service {

// The system facts provider as the key chain's source of the volume GUID.
class SystemVolume : public crypto::ISystemVolumeUuid {
 public:
  Result<std::string> GetSystemVolumeUuid() override;
};

// The process-wide key chain (data-folder paths resolved on first use).
crypto::KeyChain& Keys();

}  // namespace dz::service

#endif  // DZ_SERVICE_KEYS_H_
