/*
 * Runs the real WinVerifyTrust and, when it accepts a file, adds two further verdicts that can
 * still refuse it. The first looks the file's SHA-256 up in a map loaded from a text file, the
 * second builds the signer's chain and holds it to the Authenticode policy.
 * InstallAuthenticodeFake must load the map before the table is used, since content with no entry
 * is refused. The map has no lock, so load it before other threads verify.
 */
#include "tests/support/fakes/auto_update_fake_windows.h"

#include <windows.h>
// These need windows.h first.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/auto_update/auto_update.h"
#include "lib/base/utf16_windows.h"

namespace dz::auto_update::testing {
namespace {

constexpr char kFakeMarker[] = "dz-test-fake";

// Content SHA-256 → true when the content matches its signature's digest.
std::map<std::string, bool>& Verdicts() {
  static std::map<std::string, bool> verdicts;
  return verdicts;
}

// Windows' digest verdict for the file being verified.
LONG DigestVerdict(const WINTRUST_DATA& data) {
  if (data.dwUnionChoice != WTD_CHOICE_FILE || data.pFile == nullptr) {
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  const std::string path = Narrow(data.pFile->pcwszFilePath);
  auto sha256 = getSha256(path);
  // A file that cannot be hashed takes the same path as one with no entry: both end at the refusal
  // below.
  const auto found = sha256 ? Verdicts().find(*sha256) : Verdicts().end();
  if (found == Verdicts().end()) {
    std::fprintf(stderr, "%s: no recorded Authenticode verdict for %s\n", kFakeMarker,
                 path.c_str());
    return TRUST_E_SUBJECT_NOT_TRUSTED;
  }
  return found->second ? 0 : TRUST_E_BAD_DIGEST;
}

// The Authenticode policy over the signer's chain, at the time the
// signature is judged at.
LONG ChainVerdict(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer =
      provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  if (signer == nullptr || signer->csCertChain == 0) return TRUST_E_NO_SIGNER_CERT;
  PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
  FILETIME at = signer->sftVerifyAsOf;
  // A zero time means the provider set none; the null passed instead makes crypt32 judge the chain
  // at the current time.
  const bool has_time = at.dwHighDateTime != 0 || at.dwLowDateTime != 0;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The certificate's own store is searched too, so intermediates carried with the signature are
  // found, and the flag keeps URL retrieval to the cache. Success only means a chain was built; an
  // untrusted root shows up in the policy check.
  if (!CertGetCertificateChain(nullptr, cert, has_time ? &at : nullptr, cert->hCertStore, &para,
                               CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain)) {
    return CERT_E_CHAINING;
  }
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL ran =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &status);
  CertFreeCertificateChain(chain);
  // The call's return value says only whether the policy could be checked; the verdict itself is
  // in dwError.
  return ran ? static_cast<LONG>(status.dwError) : CERT_E_CHAINING;
}

LONG WINAPI FakeWinVerifyTrust(HWND window, GUID* action, LPVOID raw) {
  // The real call comes first because ChainVerdict reads the provider state it leaves in
  // hWVTStateData. Its refusals, and calls with another state action such as close, go back
  // unchanged.
  const LONG real = ::WinVerifyTrust(window, action, raw);
  auto* data = static_cast<WINTRUST_DATA*>(raw);
  if (real != 0 || data == nullptr || data->dwStateAction != WTD_STATEACTION_VERIFY) return real;
  // The state stays open either way: the caller closes it as after any verdict.
  if (const LONG digest = DigestVerdict(*data); digest != 0) return digest;
  return ChainVerdict(data->hWVTStateData);
}

const AuthenticodeCalls kFakeCalls{&FakeWinVerifyTrust};

}  // namespace

Status InstallAuthenticodeFake(const std::string& verdicts_file) {
  std::ifstream in(verdicts_file);
  if (!in) return Fail(Errorf("{}: cannot read {}", kFakeMarker, verdicts_file));
  Verdicts().clear();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sha256, verdict;
    // An empty line is refused too, as both fields must be present. The hash is compared as exact
    // text, so it must be written as getSha256 gives it; for a repeated hash the last line wins.
    if (!(fields >> sha256 >> verdict) || (verdict != "match" && verdict != "mismatch")) {
      return Fail(Errorf("{}: bad verdict line '{}'", kFakeMarker, line));
    }
    Verdicts()[sha256] = verdict == "match";
  }
  SetAuthenticodeCallsForTesting(&kFakeCalls);
  return Ok();
}

const AuthenticodeCalls& FakeAuthenticodeCalls() { return kFakeCalls; }

}  // namespace dz::auto_update::testing
