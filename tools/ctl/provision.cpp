#include <filesystem>

#include <openssl/rand.h>

#include "lib/base/path.h"
#include "lib/crypto/keys.h"
#include "lib/crypto/wipe.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/service/keys.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/files.h"
#include "lib/utils/private_folder.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/enrol.h"
#include "tools/ctl/signing_key.h"

namespace dz::ctl {
namespace {

// The data-folder layout version this agent writes.
constexpr char kConfigVersion[] = "4";

Status WriteKey(const std::string& name, std::string_view value, unsigned mode = 0600) {
  auto path = utils::GetDataFolder(name);
  if (!path) return Fail(path.error());
  return utils::ReplaceFile(*path, value, mode);
}

// A random 16-byte file key, used instead of the one derived from the
// system volume (which a machine may not have, and which anyone who knows
// the volume can recompute).
Status WriteRandomK2() {
  std::string key(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 16) != 1) {
    return Fail(Error("random source failed"));
  }
  Status written = WriteKey(crypto::kK2File, key);
  crypto::Wipe(key);
  return written;
}

// Writes "private.key" and returns the public half (PEM).
Result<std::string> WriteSigningKey(const ProvisionOptions& options) {
  auto key = options.private_key_pem_file.empty() ? GenerateSigningKey()
                                                  : LoadSigningKey(options.private_key_pem_file);
  if (!key) return Fail(Wrapf(key.error(), "signing key ({})", key.error()));
  // A fresh key chain: the paths are resolved now that the folder exists.
  service::SystemVolume volume;
  crypto::KeyChain keys(volume, crypto::DefaultKeyChainOptions());
  Status st = keys.SetPrivateKey(key->private_key_text);
  crypto::Wipe(key->private_key_text);
  if (!st) return Fail(st.error());
  if (!options.public_key_out.empty()) {
    st = utils::ReplaceFile(options.public_key_out, key->public_key_pem, 0644);
    if (!st) return Fail(st.error());
  }
  return std::move(key->public_key_pem);
}

}  // namespace

Status Provision(const ProvisionOptions& options) {
  auto folder = utils::GetDataFolder();
  if (!folder) return Fail(folder.error());
  std::error_code ec;
  // "log" for the service's logs, "data" for the verifier database.
  const std::filesystem::path root = PathFromUtf8(*folder);
  std::filesystem::create_directories(root / "log", ec);
  if (!ec) std::filesystem::create_directories(root / "data", ec);
  if (ec) return Fail(Errorf("create '{}': {}", *folder, ec.message()));
  // The service's alone: "data" holds the verifier database, "log" names
  // the users and their activity, the folder itself the keys.
  for (const auto& folder_path : {root, root / "log", root / "data"}) {
    if (auto st = utils::MakeFolderPrivate(PathToUtf8(folder_path)); !st) return st;
  }

  for (auto [name, value] :
       {std::pair{"tenant", options.tenant}, std::pair{"domain", options.domain},
        std::pair{"config_version", std::string(kConfigVersion)}}) {
    if (auto st = WriteKey(name, value); !st) return st;
  }

  if (options.write_k2) {
    if (auto st = WriteRandomK2(); !st) return st;
  }
  auto public_key = WriteSigningKey(options);
  if (!public_key) return Fail(public_key.error());

  auto sig = device_uuid::CollectDeviceSignature();
  if (!sig) return Fail(Wrapf(sig.error(), "collect device signature ({})", sig.error()));
  auto sig_path = utils::GetDataFolder(device_uuid::kSignatureFile);
  if (!sig_path) return Fail(sig_path.error());
  if (auto st = device_uuid::SaveToFile(*sig_path, *sig); !st) return st;

  if (!options.enrol_url.empty()) {
    EnrolOptions enrol{options.enrol_url, options.tenant, sig->BiosUuid, *public_key};
    if (auto st = Enrol(enrol); !st) return st;
  }

  // The status goes last: a folder with a status is a provisioned folder.
  if (auto st = WriteKey("device_status", options.status); !st) return st;
  std::printf("provisioned %s (device %s)\n", folder->c_str(), sig->BiosUuid.c_str());
  return Ok();
}

}  // namespace dz::ctl
