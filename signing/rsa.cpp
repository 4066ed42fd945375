/*
 * Turns a Base64 key and a message into an RSA signature. The key text is decoded to DER, its
 * outer layout is checked by hand, and OpenSSL then parses it into a key that lives for one call.
 * Nothing is kept between calls, so each signature parses the key afresh.
 */
#include "signing/rsa.h"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "lib/crypto/encoding.h"
#include "lib/crypto/openssl_error.h"

namespace dz::signing {
namespace {

using crypto::OpenSslError;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Whether the DER is an RSAPrivateKey (SEQUENCE { version, modulus, ... })
// rather than a PKCS #8 wrapper (SEQUENCE { version, AlgorithmIdentifier,
// ... }). OpenSSL's decoder takes both; the key file holds PKCS #1 only.
bool IsPkcs1Layout(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object reads one tag and length, moves p to the content and sets 0x80 in its result
  // on an error, such as a length that runs past the end.
  if ((ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) || tag != V_ASN1_SEQUENCE) {
    return false;
  }
  if ((ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) || tag != V_ASN1_INTEGER) {
    return false;
  }
  // Skips the version's content to reach the element that tells the layouts apart: INTEGER here,
  // SEQUENCE in PKCS #8.
  p += len;
  if (p >= end) return false;
  return !(ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) && tag == V_ASN1_INTEGER;
}

// A PKCS #1 RSAPrivateKey in DER.
Result<Pkey> ParsePkcs1(std::string_view der) {
  if (!IsPkcs1Layout(der)) return Fail(Errorf("not a PKCS #1 RSA private key"));
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return Fail(OpenSslError("no RSA decoder"));
  auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // The decoder lowers len by what it consumed, so len == 0 refuses bytes trailing the key.
  bool ok = OSSL_DECODER_from_data(ctx, &data, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(ctx);
  // Takes ownership before the check, so a key decoded ahead of trailing bytes is freed on the
  // error path too.
  Pkey owned(key);
  if (!ok || !owned) return Fail(OpenSslError("not a PKCS #1 RSA private key"));
  return owned;
}

}  // namespace

Result<std::string> RsaSignWithSha256(std::string_view private_key, std::string_view data) {
  auto der = crypto::Base64Decode(private_key);
  if (!der) return Fail(Wrapf(der.error(), "private key decode error: {}", der.error()));
  auto key = ParsePkcs1(*der);
  if (!key) return Fail(Wrapf(key.error(), "ParsePKCS1PrivateKey err: {}", key.error()));

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(static_cast<size_t>(EVP_PKEY_get_size(key->get())), '\0');
  // In: the buffer's capacity, 256 for a 2048-bit key. Out: the bytes written.
  size_t sig_len = sig.size();
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  bool ok = ctx != nullptr &&
            EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key->get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    Error cause = OpenSslError("signing failed");
    return Fail(Wrapf(cause, "Error from signing:: {}", cause));
  }
  sig.resize(sig_len);
  return sig;
}

}  // namespace dz::signing
