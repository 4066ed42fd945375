/*
 * Seals and opens small values with AES-GCM and supplies the keys for it. Encrypt and Decrypt both
 * choose a cipher by key length, set up a context, then load key and nonce. The KeyChain
 * operations on "private.key" and the master key each fetch the file key through GetKey2, use it
 * for one value and wipe their copy. DecryptMasterKey fills the master Protector, and
 * MasterDecrypt reads it there, so the first must have succeeded before the second can. Failures
 * come back as Results, with the cause wrapped in the message.
 */
#include "lib/crypto/keys.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/crypto/crypto_log.h"
#include "lib/crypto/encoding.h"
#include "lib/crypto/openssl_error.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/files.h"

namespace dz::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// The AES-GCM cipher for the key's length, or "Failed to new cipher (...)".
Result<const EVP_CIPHER*> NewCipher(std::string_view key) {
  // The key length alone selects the cipher. An empty key lands in the error below, which is how
  // MasterDecrypt fails before a master key has been stored.
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
  }
  Error cause = Errorf("invalid key size {}", key.size());
  return Fail(Wrapf(cause, "Failed to new cipher ({})", cause));
}

// A GCM context with a 12-byte nonce, or "Failed to new GCM (...)".
Result<CipherCtx> NewGcm(const EVP_CIPHER* cipher, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the nonce length, and SetKeyAndNonce
  // supplies the nonce itself last, when its length is already fixed. A failed allocation stops
  // the chain at `ctx`.
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1;
  if (!ok) {
    Error cause = OpenSslError("cipher set-up failed");
    return Fail(Wrapf(cause, "Failed to new GCM ({})", cause));
  }
  return ctx;
}

bool SetKeyAndNonce(EVP_CIPHER_CTX* ctx, std::string_view key, const uint8_t* nonce) {
  // The null cipher and the -1 keep the algorithm and the direction that NewGcm chose; just the
  // key and nonce are new.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nonce, -1) == 1;
}

Error DecryptFailure(std::string_view why) {
  Error cause = Errorf("{}", why);
  return Wrapf(cause, "Failed to decrypt ({})", cause);
}

}  // namespace

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  auto cipher = NewCipher(key);
  if (!cipher) return Fail(cipher.error());
  auto ctx = NewGcm(*cipher, true);
  if (!ctx) return Fail(ctx.error());

  // Sized once for the whole layout and filled in place. For 5 bytes of plaintext it is 12 + 5 +
  // 16 = 33 bytes: nonce at 0, ciphertext at 12, tag at 17.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A fresh random nonce for each call. Two values sealed with the same key and nonce would reveal
  // how their plaintexts relate and let tags be forged.
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail(OpenSslError("random source failed"));

  auto* body = nonce + kNonceSize;
  int len = 0, tail = 0;
  // The tag exists once Final has run, so it is read last. GCM does not pad: the ciphertext is as
  // long as the plaintext and Final adds no bytes, which is why the tag goes right after
  // `plaintext.size()` bytes.
  bool ok =
      SetKeyAndNonce(ctx->get(), key, nonce) &&
      EVP_EncryptUpdate(ctx->get(), body, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx->get(), body + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) == 1;
  if (!ok) {
    Error cause = OpenSslError("seal failed");
    return Fail(Wrapf(cause, "Failed to new GCM ({})", cause));
  }
  return out;
}

Result<std::string> Decrypt(std::string_view value, std::string_view key) {
  auto cipher = NewCipher(key);
  if (!cipher) return Fail(cipher.error());
  auto ctx = NewGcm(*cipher, false);
  if (!ctx) return Fail(ctx.error());
  // A value without room for nonce and tag is a decryption failure, never a
  // read past its end.
  if (value.size() < kNonceSize + kTagSize) return Fail(DecryptFailure("ciphertext too short"));
  auto* nonce = reinterpret_cast<const uint8_t*>(value.data());

  // Exactly 28 bytes is the shortest value accepted and leaves n = 0, an empty plaintext whose tag
  // is still checked. A 33-byte value gives n = 33 - 12 - 16 = 5.
  const size_t n = value.size() - kNonceSize - kTagSize;
  const auto* body = reinterpret_cast<const unsigned char*>(value.data()) + kNonceSize;
  std::string out(n, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  // DecryptUpdate writes plaintext before anything has been verified. The comparison with the tag
  // happens in Final, so the tag must be set before it, and `out` must not be used unless Final
  // returns 1.
  bool ok = SetKeyAndNonce(ctx->get(), key, nonce) &&
            EVP_DecryptUpdate(ctx->get(), plain, &len, body, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<unsigned char*>(body + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx->get(), plain + len, &tail) == 1;
  if (!ok) {
    // The caller gets a fixed message instead of OpenSSL's, so the queue is emptied to keep these
    // entries out of a later report.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());  // unauthenticated bytes never leave
    return Fail(DecryptFailure("message authentication failed"));
  }
  return out;
}

std::string DeriveFileKey(std::string_view prefix, std::string_view volume_uuid,
                          std::string_view suffix) {
  std::string text;
  // Reserving the full length avoids a regrowth that would leave part of the key's input in freed
  // memory, out of reach of the wipe below.
  text.reserve(prefix.size() + volume_uuid.size() + suffix.size());
  text.append(prefix).append(volume_uuid).append(suffix);
  // 16 bytes is the size of an MD5 digest, and as a key length it makes NewCipher choose AES-128.
  std::string key(16, '\0');
  EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(key.data()), nullptr,
             EVP_md5(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

bool IsFileKeyPrefix(std::string_view text) { return text.size() == 24 && text.ends_with('-'); }

bool IsFileKeySuffix(std::string_view text) {
  // The length is tested first, so `front` is not called on empty text. "-20190614" fits; the same
  // text with a line end has 10 bytes and does not.
  return text.size() == 9 && text.front() == '-' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// A setting that does not have its form (typically one written with a line
// end) would silently derive another key, and "private.key" would no longer
// open: it is refused, loudly, for the built-in value. The value itself is
// not logged: it is part of a key.
std::string FileKeySetting(utils::ConfigStore& config, const char* key,
                           bool (*fits)(std::string_view), const char* form, const char* builtin) {
  auto configured = config.GetConfig(key);
  if (!configured) return builtin;
  if (fits(*configured)) return *configured;
  LOG_ERROR(Log(), "{} ignored: not {} ({} bytes); using the built-in value", key, form,
            configured->size());
  return builtin;
}

}  // namespace

KeyChainOptions DefaultKeyChainOptions(utils::ConfigStore& config) {
  KeyChainOptions options;
  if (auto path = utils::GetDataFolder(kPrivateKeyFile)) options.private_key_path = *path;
  if (auto path = utils::GetDataFolder(kK2File)) options.k2_path = *path;
  options.file_key_prefix = FileKeySetting(config, kConfigFileKeyPrefix, IsFileKeyPrefix,
                                           "24 characters ending in \"-\"", kDefaultFileKeyPrefix);
  options.file_key_suffix = FileKeySetting(config, kConfigFileKeySuffix, IsFileKeySuffix,
                                           "\"-\" and 8 digits", kDefaultFileKeySuffix);
  return options;
}

Protector& masterKeyProtector() {
  // Never destroyed: readers on other threads may still use it during exit.
  static Protector* master = new Protector();
  return *master;
}

KeyChain::KeyChain(ISystemVolumeUuid& volume, KeyChainOptions options, Protector& master)
    : volume_(volume), options_(std::move(options)), master_(master) {}

// Nothing is cached: the file is looked for on each call, so a "k2" that is added or changed
// counts from the next call on. Its length is not checked here; a wrong one fails later in
// NewCipher.
Result<std::string> KeyChain::GetKey2() const {
  if (!options_.k2_path.empty()) {
    auto content = utils::ReadFileToBytes(options_.k2_path);
    if (content) return content;
    // A missing file alone leads to the derived key. After any other read error, deriving would
    // quietly give a key different from the one in "k2", and values sealed under one do not open
    // under the other.
    if (!Is(content.error(), ErrNotExist())) return Fail(content.error());
  }
  auto uuid = volume_.GetSystemVolumeUuid();
  if (!uuid) {
    LOG_ERROR(Log(), "GetSystemVolumeUuid failed, {}", uuid.error());
    return Fail(uuid.error());
  }
  return DeriveFileKey(options_.file_key_prefix, *uuid, options_.file_key_suffix);
}

namespace {

Status RequirePath(const std::string& path) {
  if (path.empty()) return Fail(Errorf("the data folder of {} is unknown", kPrivateKeyFile));
  return Ok();
}

// Wipes a key held in ordinary memory when it goes out of scope.
struct Wiped {
  std::string& s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

Status KeyChain::SetPrivateKey(std::string_view key_text) const {
  if (Status st = RequirePath(options_.private_key_path); !st) return st;
  auto file_key = GetKey2();
  if (!file_key) return Fail(file_key.error());
  Wiped wipe{*file_key};
  // Sealing is finished before the file is touched, so a failure up to this point leaves the
  // existing "private.key" as it was.
  auto sealed = Encrypt(key_text, *file_key);
  if (!sealed) return Fail(sealed.error());
  return utils::ReplaceFile(options_.private_key_path, *sealed, 0600);
}

Result<std::string> KeyChain::GetPrivateKey() const {
  if (Status st = RequirePath(options_.private_key_path); !st) return Fail(st.error());
  // Read before the file key is fetched, so a missing "private.key" is reported as such without
  // asking for the volume GUID.
  auto sealed = utils::ReadFileToBytes(options_.private_key_path);
  if (!sealed) return Fail(sealed.error());
  auto file_key = GetKey2();
  if (!file_key) return Fail(file_key.error());
  Wiped wipe{*file_key};
  // The file key is wiped on return, but the decrypted private key is handed over in an ordinary
  // string, and wiping that is up to the caller.
  return Decrypt(*sealed, *file_key);
}

Status KeyChain::DecryptMasterKey(std::string_view base64_text) const {
  auto sealed = Base64Decode(base64_text);
  if (!sealed) return Fail(sealed.error());
  auto file_key = GetKey2();
  if (!file_key) return Fail(file_key.error());
  Wiped wipe_file_key{*file_key};
  auto plain = Decrypt(*sealed, *file_key);
  if (!plain) return Fail(plain.error());
  Wiped wipe_plain{*plain};  // Set wipes it too; this covers a failing Set
  return master_.Set(*plain);
}

Result<std::unique_ptr<Protector>> MasterDecrypt(std::string_view value, Protector& master) {
  // The directory may send a new master key at any time; the reader keeps the
  // page from being replaced (and returned to the pool) while it is read.
  Protector::Reader reader(master);
  (void)reader.allowAccess();  // an empty master key fails below with the cipher error
  std::span<const uint8_t> key = reader.bytes();
  // The view refers to the protected page itself, so the master key is not copied into ordinary
  // memory here. Decrypt therefore has to finish before access is withdrawn below.
  auto plain =
      Decrypt(value, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // A placeholder that each branch below overwrites. Collecting the outcome here, instead of
  // returning early, makes success and failure alike pass through denyAccess.
  Result<std::unique_ptr<Protector>> result = Fail(Errorf("unset"));
  if (!plain) {
    result = Fail(plain.error());
  } else {
    Wiped wipe{*plain};
    auto fresh = std::make_unique<Protector>();
    if (Status st = fresh->Set(*plain); !st) {
      result = Fail(st.error());
    } else {
      result = std::move(fresh);
    }
  }
  if (!reader.denyAccess()) LOG_ERROR(Log(), "Failed to protect master");
  return result;
}

}  // namespace dz::crypto
