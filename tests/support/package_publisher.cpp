/*
 * Creates a throw-away signing key in a temporary GnuPG home, then builds Debian packages, signs
 * them and writes the debsig policy and keyring naming that key under a given root. The
 * constructor fills key_id_, which TrustIn and Sign rely on, so neither is usable after key
 * creation has failed. Each external tool goes through Run, which gives it the same GNUPGHOME and
 * log path.
 */
#include "tests/support/package_publisher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/subprocess.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kKeyring[] = "publisher.gpg";

}  // namespace

// Without an exit code within 120 seconds the result is -1, which callers comparing with 0 take as
// failure.
int PackagePublisher::Run(const std::vector<std::string>& argv) const {
  Subprocess p(argv, {{"GNUPGHOME", dir_.Sub("gnupg")}}, dir_.Sub("run.log"));
  return p.Wait(120s).value_or(-1);
}

PackagePublisher::PackagePublisher() {
  fs::create_directories(dir_.Sub("gnupg"));
  // gpg warns about a home directory that other users can access.
  fs::permissions(dir_.Sub("gnupg"), fs::perms::owner_all);
  // The empty passphrase and loopback pinentry let gpg run with no prompt.
  if (Run({"/usr/bin/gpg", "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase", "",
           "--quick-gen-key", "Test Publisher <publisher@example.test>", "ed25519", "sign",
           "never"}) != 0) {
    ADD_FAILURE() << "gpg could not make a key: " << ReadText(dir_.Sub("run.log"));
    return;
  }
  // The shell is here for the redirection, as Run hands back only an exit code.
  if (Run({"/bin/sh", "-c",
           "/usr/bin/gpg --batch --with-colons --list-keys > " + dir_.Sub("keys.txt")}) != 0) {
    ADD_FAILURE() << "gpg could not list its key";
    return;
  }
  // The first "pub:" record; its fifth field is the long key id.
  std::istringstream listing(ReadText(dir_.Sub("keys.txt")));
  // A record such as "pub:u:255:22:0123456789ABCDEF:..." splits so that fields[4] is
  // 0123456789ABCDEF.
  for (std::string line; std::getline(listing, line);) {
    if (!line.starts_with("pub:")) continue;
    std::vector<std::string> fields;
    std::istringstream record(line);
    for (std::string f; std::getline(record, f, ':');) fields.push_back(f);
    if (fields.size() > 4) key_id_ = fields[4];
    break;
  }
  if (key_id_.size() != 16) ADD_FAILURE() << "no key id in " << ReadText(dir_.Sub("keys.txt"));
}

// Stops the GnuPG daemons of this home while dir_ still exists, since members are destroyed after
// this body.
PackagePublisher::~PackagePublisher() { Run({"/usr/bin/gpgconf", "--kill", "all"}); }

bool PackagePublisher::TrustIn(const fs::path& root) const {
  const fs::path policies = root / "etc/debsig/policies" / key_id_;
  const fs::path keyrings = root / "usr/share/debsig/keyrings" / key_id_;
  fs::create_directories(policies);
  fs::create_directories(keyrings);
  // {0} becomes the key id and {1} the keyring's file name, which must match the file exported
  // below.
  WriteText(policies / "publisher.pol", fmt::format(R"(<?xml version="1.0"?>
<!DOCTYPE Policy SYSTEM "https://www.debian.org/debsig/1.0/policy.dtd">
<Policy xmlns="https://www.debian.org/debsig/1.0/">
  <Origin Name="Test Publisher" id="{0}" Description="throw-away test key"/>
  <Selection><Required Type="origin" File="{1}" id="{0}"/></Selection>
  <Verification MinOptional="0"><Required Type="origin" File="{1}" id="{0}"/></Verification>
</Policy>
)",
                                                    key_id_, kKeyring));
  // Exports the public key only; --yes lets a repeated call overwrite the keyring.
  return Run({"/usr/bin/gpg", "--batch", "--yes", "--output", (keyrings / kKeyring).string(),
              "--export", key_id_}) == 0;
}

bool PackagePublisher::Build(const fs::path& path, std::string_view version,
                             std::string_view payload, std::string_view compression) const {
  TempDir tree;
  fs::create_directories(tree.path() / "DEBIAN");
  fs::create_directories(tree.path() / "usr/share/dedeza-zivodez-test");
  WriteText(tree.path() / "DEBIAN/control",
            fmt::format("Package: dedeza-zivodez-test\nVersion: {}\nArchitecture: all\n"
                        "Maintainer: Test Publisher <publisher@example.test>\n"
                        "Description: a package for upgrade tests\n",
                        version));
  WriteText(tree.path() / kPayloadPath, payload);
  // --root-owner-group records root as the files' owner, so the build needs no root rights.
  return Run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Z" + std::string(compression), "--build",
              tree.path().string(), path.string()}) == 0;
}

// debsigs adds the signature to the package file itself, so Build must have written it first.
bool PackagePublisher::Sign(const fs::path& package) const {
  return Run({"/usr/bin/debsigs", "--sign=origin", "--default-key=" + key_id_, package.string()}) ==
         0;
}

}  // namespace dz::testing
