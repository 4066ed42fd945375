// Puts a test CA among the machine's trusted roots, or takes it away again,
// for the tests that run the agent as a service: the service trusts the
// local machine's "ROOT" store and nothing from its caller's environment.
// Wine's certutil is a stub that does nothing and succeeds, hence this tool.
//
//   dz-test-root-store add|remove|has CA_FILE      (PEM or DER)
//
// Exit status: 0 done (for "has": the CA is there), 1 failed (for "has":
// it is not there), 2 usage error.
//
// Wine writes a system store's additions to the registry when the store
// closes, and keeps no deletion made through the store; "remove" therefore
// also deletes the certificate's registry key, named by its SHA-1
// thumbprint (on Windows the store deletion has removed it already).

#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kRootCertificatesKey[] =
    L"Software\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\";

std::vector<BYTE> ReadDer(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.rfind("-----BEGIN", 0) != 0) return {text.begin(), text.end()};
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

HCERTSTORE OpenRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
}

std::wstring Thumbprint(PCCERT_CONTEXT cert) {
  BYTE hash[20];
  DWORD size = sizeof(hash);
  if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) return {};
  std::wstring hex;
  for (DWORD i = 0; i < size; ++i) {
    wchar_t byte[3];
    swprintf(byte, 3, L"%02X", hash[i]);
    hex += byte;
  }
  return hex;
}

// The CA as the machine's root store holds it; null when it is not there.
PCCERT_CONTEXT FindInRoot(HCERTSTORE store, PCCERT_CONTEXT cert) {
  return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
}

int Fail(const char* what) {
  std::fprintf(stderr, "dz-test-root-store: %s (error %lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc == 3 ? argv[1] : "";
  if (action != "add" && action != "remove" && action != "has") {
    std::fprintf(stderr, "usage: dz-test-root-store add|remove|has CA_FILE\n");
    return 2;
  }
  std::vector<BYTE> der = ReadDer(argv[2]);
  PCCERT_CONTEXT cert = der.empty() ? nullptr
                                    : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                   static_cast<DWORD>(der.size()));
  if (cert == nullptr) return Fail("no certificate in the file");
  HCERTSTORE store = OpenRoot();
  if (store == nullptr) return Fail("cannot open the local machine's ROOT store");

  int status = 0;
  if (action == "add") {
    if (!CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      status = Fail("cannot add the certificate");
    }
  } else if (action == "remove") {
    if (PCCERT_CONTEXT found = FindInRoot(store, cert)) CertDeleteCertificateFromStore(found);
    std::wstring key = kRootCertificatesKey + Thumbprint(cert);
    LSTATUS deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
      SetLastError(static_cast<DWORD>(deleted));
      status = Fail("cannot delete the certificate's registry key");
    }
  } else if (PCCERT_CONTEXT found = FindInRoot(store, cert)) {
    CertFreeCertificateContext(found);
  } else {
    status = 1;
  }
  CertCloseStore(store, 0);
  CertFreeCertificateContext(cert);
  return status;
}
