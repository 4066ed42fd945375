// The system volume's identifier, which binds the file key to this PC.
//
// Implemented by the system facts provider (lib/system); the key chain takes
// an implementation at construction.
//
// Thread safety: implementations must be callable from any thread.

#ifndef DZ_CRYPTO_SYSTEM_VOLUME_H_
#define DZ_CRYPTO_SYSTEM_VOLUME_H_

#include <string>

#include "lib/base/error.h"

namespace dz::crypto {

class ISystemVolumeUuid {
 public:
  virtual ~ISystemVolumeUuid() = default;
  // The system volume's GUID as 36-character text.
  virtual Result<std::string> GetSystemVolumeUuid() = 0;
};

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_SYSTEM_VOLUME_H_
