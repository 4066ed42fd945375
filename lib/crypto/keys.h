// Keys: AES-GCM for small values, the device-bound file key, the request-
// signing key in "private.key", and the device master key.
//
// Key chain:
//   file key   (GetKey2)  MD5(prefix | system volume GUID | suffix), or the
//                         whole content of the data-folder file "k2"; never
//                         stored. Protects "private.key" and the master key
//                         in transit.
//   master key            the directory's "deviceMetaKey", decrypted with the
//                         file key and held in masterKeyProtector() for the
//                         life of the process. Protects the random-key rows.
//
// Encrypted values are laid out as nonce (12 bytes) | ciphertext | tag (16
// bytes), no additional data; a 16, 24 or 32-byte key selects AES-128/192/256.
//
// Thread safety: Encrypt, Decrypt and the KeyChain operations keep no state
// and may run anywhere. masterKeyProtector() is written when the master key
// arrives (DecryptMasterKey), which may happen again at any time, and read by
// MasterDecrypt on other threads: a replacement waits for the decryptions in
// progress, and a decryption sees either the old key or the new one whole.

#ifndef DZ_CRYPTO_KEYS_H_
#define DZ_CRYPTO_KEYS_H_

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/protector.h"
#include "lib/crypto/system_volume.h"
#include "lib/utils/config.h"

namespace dz::crypto {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// nonce | ciphertext | tag. Errors: "Failed to new cipher (<cause>)" for a key
// that is not 16, 24 or 32 bytes, "Failed to new GCM (<cause>)", or the
// random source's error as it is.
Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);
// Opens a value made by Encrypt. Errors: as Encrypt, and "Failed to decrypt
// (<cause>)" for a wrong key, an altered value or one shorter than nonce and
// tag together.
Result<std::string> Decrypt(std::string_view value, std::string_view key);

// Data-folder files.
inline constexpr char kPrivateKeyFile[] = "private.key";
inline constexpr char kK2File[] = "k2";

// The built-in text around the volume GUID in the file-key derivation. The
// installation and the directory encrypt with the same key, so these are
// settings with built-in defaults rather than fixed constants: a deployment
// may override them through the configuration keys below.
inline constexpr char kDefaultFileKeyPrefix[] = "Brevane-VoriVuruduvu-DZ-";  // 24 characters
inline constexpr char kDefaultFileKeySuffix[] = "-20190614";                 // 9 characters
inline constexpr char kConfigFileKeyPrefix[] = "file_key_prefix";
inline constexpr char kConfigFileKeySuffix[] = "file_key_suffix";

// MD5(prefix | volume_uuid | suffix): the 16-byte derived file key.
std::string DeriveFileKey(std::string_view prefix, std::string_view volume_uuid,
                          std::string_view suffix);

struct KeyChainOptions {
  // Empty: "private.key" can be neither read nor written.
  std::string private_key_path;
  // Empty: "k2" counts as absent.
  std::string k2_path;
  std::string file_key_prefix = kDefaultFileKeyPrefix;
  std::string file_key_suffix = kDefaultFileKeySuffix;
};

// The forms of the derivation's text: a prefix of 24 characters ending in
// "-", a suffix of "-" and 8 decimal digits.
bool IsFileKeyPrefix(std::string_view text);
bool IsFileKeySuffix(std::string_view text);

// Paths resolved in the data folder (both empty when it cannot be resolved);
// prefix and suffix from the configuration keys above when they are set and
// have their form, otherwise the built-in defaults (a value without its form,
// such as one ending in a line end, is logged at error level and ignored).
KeyChainOptions DefaultKeyChainOptions(utils::ConfigStore& config = utils::Config());

// The process-wide holder of the device master key; empty until
// DecryptMasterKey has stored it.
Protector& masterKeyProtector();

class KeyChain {
 public:
  // `volume` and `master` must outlive the KeyChain.
  explicit KeyChain(ISystemVolumeUuid& volume, KeyChainOptions options = DefaultKeyChainOptions(),
                    Protector& master = masterKeyProtector());

  // The file key: the content of "k2" when that file exists (whatever its
  // length), otherwise derived from the system volume GUID (a failure there
  // is logged "GetSystemVolumeUuid failed, <err>" and returned).
  Result<std::string> GetKey2() const;

  // Encrypts `key_text` with the file key and writes "private.key" (0600).
  Status SetPrivateKey(std::string_view key_text) const;
  // Reads and decrypts "private.key".
  Result<std::string> GetPrivateKey() const;

  // Base64-decodes the directory's value, decrypts it with the file key and
  // stores the plaintext in the master Protector (replacing a key stored
  // before). The plaintext is wiped.
  Status DecryptMasterKey(std::string_view base64_text) const;

  const KeyChainOptions& options() const { return options_; }

 private:
  ISystemVolumeUuid& volume_;
  KeyChainOptions options_;
  Protector& master_;
};

// Decrypts `value` with the master key in place into a new Protector. Before
// the master key has arrived this fails with "Failed to new cipher (...)".
// A master page that cannot be made read-only again is logged "Failed to
// protect master" and does not change the result.
Result<std::unique_ptr<Protector>> MasterDecrypt(std::string_view value,
                                                 Protector& master = masterKeyProtector());

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_KEYS_H_
