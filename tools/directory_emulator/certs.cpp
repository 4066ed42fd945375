/*
 * Creates a small test PKI in the state directory: a self-signed CA and a server certificate
 * signed by it, both with fresh P-256 keys. EnsureCertificates reuses the files when they are
 * present and otherwise has Generate make the whole set. Generate builds and encodes everything in
 * memory before it writes the first file. The CA must be made first, since the server certificate
 * takes its issuer name, key identifier and signature from it.
 */
#include "tools/directory_emulator/certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "lib/crypto/openssl_error.h"
#include "tools/directory_emulator/state_file.h"

namespace dz::emulator {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Ten years of 365 days, 315,360,000 seconds, which still fits a 32-bit long.
constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

// The pointer is null when generation fails; Generate checks both keys before using them.
PKey NewKey() { return PKey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The context gives OpenSSL the certificates from which it computes values such as "hash" and
// "keyid". X509_add_ext stores a copy, so the extension is freed here whether or not adding it
// worked.
Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Fail(crypto::OpenSslError("certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(crypto::OpenSslError("add certificate extension"));
  return Ok();
}

// A certificate for `subject_key` named `common_name`, signed by `issuer_key`
// (self-signed when `issuer` is null).
Result<Cert> MakeCertificate(EVP_PKEY* subject_key, const char* common_name, X509* issuer,
                             EVP_PKEY* issuer_key,
                             std::initializer_list<std::pair<int, const char*>> extensions) {
  Cert cert(X509_new(), X509_free);
  if (!cert) return Fail(crypto::OpenSslError("new certificate"));
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(crypto::OpenSslError("serial"));
  // Clearing the top bit keeps the serial positive within 16 octets; a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting a day in the past lets a client whose clock runs up to 24 hours behind accept a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  // The certificate takes its own reference to the key, so the caller still owns subject_key. This
  // has to precede the extensions, because "hash" is computed from the public key.
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("directory-emulator"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate is its own signer, and its subject name, filled in above, is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (auto [nid, value] : extensions) {
    if (auto st = AddExtension(cert.get(), signer, nid, value); !st) return Fail(st.error());
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, so success is any positive number rather than 1.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) {
    return Fail(crypto::OpenSslError("sign certificate"));
  }
  return cert;
}

Result<std::string> CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Fail(crypto::OpenSslError("encode certificate"));
  }
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the bytes are copied into a string before the
  // BIO is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// No cipher or passphrase is given, so the PEM text holds the private key unencrypted; Generate
// therefore writes it with mode 0600.
Result<std::string> KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(crypto::OpenSslError("encode key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(len));
  return pem;
}

Status Generate(const std::filesystem::path& dir, const CertificatePaths& paths) {
  PKey ca_key = NewKey();
  PKey server_key = NewKey();
  if (!ca_key || !server_key) return Fail(crypto::OpenSslError("generate key"));
  auto ca = MakeCertificate(ca_key.get(), "directory-emulator test CA", nullptr, ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"}});
  if (!ca) return Fail(ca.error());
  // "keyid" is copied from the CA's subject key identifier, so the CA needs that extension. The
  // alternative names are what clients match: localhost, emulator.test or 127.0.0.1.
  auto server =
      MakeCertificate(server_key.get(), "localhost", ca->get(), ca_key.get(),
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_alt_name, "DNS:localhost,DNS:emulator.test,IP:127.0.0.1"},
                       {NID_authority_key_identifier, "keyid"}});
  if (!server) return Fail(server.error());

  auto ca_pem = CertPem(ca->get());
  auto ca_key_pem = KeyPem(ca_key.get());
  auto server_pem = CertPem(server->get());
  auto server_key_pem = KeyPem(server_key.get());
  // All four encodings are checked before the first write, so an encoding failure leaves the
  // directory as it was.
  for (auto* r : {&ca_pem, &ca_key_pem, &server_pem, &server_key_pem}) {
    if (!*r) return Fail(r->error());
  }
  // Keys first and the CA certificate last: its presence marks a complete set.
  if (auto st = WriteFileAtomically(paths.server_key, *server_key_pem, 0600); !st) return st;
  if (auto st = WriteFileAtomically(dir / "ca.key", *ca_key_pem, 0600); !st) return st;
  if (auto st = WriteFileAtomically(paths.server_cert, *server_pem, 0644); !st) return st;
  OPENSSL_cleanse(server_key_pem->data(), server_key_pem->size());
  OPENSSL_cleanse(ca_key_pem->data(), ca_key_pem->size());
  return WriteFileAtomically(paths.ca_cert, *ca_pem, 0644);
}

}  // namespace

// One missing file among the three replaces the whole set, CA included, and clients then need the
// new ca.pem. An error while looking counts as missing, because exists() with an error code
// returns false instead of throwing.
Result<CertificatePaths> EnsureCertificates(const std::filesystem::path& state_dir) {
  CertificatePaths paths{state_dir / "ca.pem", state_dir / "server.pem", state_dir / "server.key"};
  std::error_code ec;
  bool complete = std::filesystem::exists(paths.ca_cert, ec) &&
                  std::filesystem::exists(paths.server_cert, ec) &&
                  std::filesystem::exists(paths.server_key, ec);
  if (!complete) {
    if (auto st = Generate(state_dir, paths); !st) return Fail(st.error());
  }
  return paths;
}

}  // namespace dz::emulator
