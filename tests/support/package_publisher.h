// A throw-away package publisher for upgrade tests: an OpenPGP key of its own
// in a scratch GnuPG home, Debian packages built and signed with it the way
// the project's package build signs (debsigs --sign=origin), and the debsig
// policy and keyring that make a scratch system root trust it.
//
//   PackagePublisher publisher;                       // generates the key
//   publisher.TrustIn(system_root);                   // DZ_SYSTEM_ROOT
//   publisher.Build(path, "1.0.1-00221") && publisher.Sign(path);
//   agent env: DZ_PUBLISHER_KEY=publisher.key_id()
//
// Thread safety: one test thread uses one publisher.

#ifndef DZ_TESTS_SUPPORT_PACKAGE_PUBLISHER_H_
#define DZ_TESTS_SUPPORT_PACKAGE_PUBLISHER_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace dz::testing {

class PackagePublisher {
 public:
  // Generates the key; a failure is reported as a test failure (key_id()
  // is then empty).
  PackagePublisher();
  // Stops the GnuPG agent the key's use started.
  ~PackagePublisher();

  // The long (16 hexadecimal digits) key id: the name of the policy folder.
  const std::string& key_id() const { return key_id_; }

  // Writes the policy <root>/etc/debsig/policies/<key id>/publisher.pol and
  // the keyring <root>/usr/share/debsig/keyrings/<key id>/publisher.gpg.
  bool TrustIn(const std::filesystem::path& root) const;

  // Builds the Debian package "dedeza-zivodez-test" of `version` at `path`,
  // carrying `payload` as the file kPayloadPath, its members compressed with
  // `compression` (dpkg-deb -Z: "gzip", "xz", ...).
  bool Build(const std::filesystem::path& path, std::string_view version,
             std::string_view payload = "payload\n", std::string_view compression = "gzip") const;

  static constexpr char kPayloadPath[] = "usr/share/dedeza-zivodez-test/payload";

  // Embeds an origin signature by this publisher's key in the package.
  bool Sign(const std::filesystem::path& package) const;

  // Runs `argv` with this publisher's GnuPG home; its exit code.
  int Run(const std::vector<std::string>& argv) const;

 private:
  TempDir dir_;
  std::string key_id_;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_PACKAGE_PUBLISHER_H_
