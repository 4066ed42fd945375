/*
 * Turns an RSA key, freshly generated or read from a PEM file, into the two texts of a SigningKey.
 * The two entry points only obtain the EVP_PKEY; Describe then checks and encodes it, so both
 * sources give the same form.
 */
#include "tools/ctl/signing_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "lib/base/file.h"
#include "lib/crypto/encoding.h"
#include "lib/crypto/openssl_error.h"

namespace dz::ctl {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Result<SigningKey> Describe(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Fail(Error("not an RSA key"));
  // i2d_PrivateKey writes an RSA key in its traditional form: PKCS #1.
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer itself, and this function has to free it.
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) return Fail(crypto::OpenSslError("encode private key"));
  std::string der_text(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));

  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
    return Fail(crypto::OpenSslError("encode public key"));
  }
  // The pointer is lent from the BIO's own memory, so the PEM is copied into a string while bio
  // still lives.
  char* pem = nullptr;
  long pem_len = BIO_get_mem_data(bio.get(), &pem);
  SigningKey out{crypto::Base64Encode(der_text), std::string(pem, static_cast<size_t>(pem_len))};
  OPENSSL_cleanse(der_text.data(), der_text.size());
  return out;
}

}  // namespace

Result<SigningKey> GenerateSigningKey(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  if (!key) return Fail(crypto::OpenSslError("generate RSA key"));
  return Describe(key.get());
}

Result<SigningKey> LoadSigningKey(const std::string& pem_path) {
  auto pem = ReadFileToString(pem_path);
  if (!pem) return Fail(pem.error());
  // The BIO reads pem in place without copying it, so pem may be wiped only after the key has been
  // parsed.
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
           EVP_PKEY_free);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) return Fail(crypto::OpenSslError("read private key"));
  return Describe(key.get());
}

}  // namespace dz::ctl
