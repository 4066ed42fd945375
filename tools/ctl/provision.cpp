#include <cstdio>
#include <filesystem>
#include <string_view>

#include <openssl/rand.h>

#include "lib/base/decimal.h"
#include "lib/base/file.h"
#include "lib/base/path.h"

#include "lib/crypto/keys.h"
#include "lib/crypto/wipe.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/service/keys.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/files.h"
#include "lib/utils/instance_lock.h"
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

// Whether `folder` already holds a provisioned device: any of the files
// that provisioning writes and the directory knows the device by.
bool IsProvisioned(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const char* name : {"device_status", "tenant", "private.key", "k2"}) {
    if (std::filesystem::exists(folder / name, ec)) return true;
  }
  return false;
}

std::string Quoted(const std::filesystem::path& file) {
  auto text = ReadFileToString(PathToUtf8(file));
  return text ? "\"" + *text + "\"" : "none";
}

// What --force replaces, in the operator's words.
std::string Replaces(const std::filesystem::path& folder) {
  return fmt::format(
      "device status {}, tenant {}, domain {}, the signing key (private.key), the file key (k2), "
      "the device's databases and logs; the directory knows this device by the old key, so "
      "enrol it again",
      Quoted(folder / "device_status"), Quoted(folder / "tenant"), Quoted(folder / "domain"));
}

// The steps that write a data folder: into whatever folder GetDataFolder
// resolves to.
Result<std::string> WriteFolder(const ProvisionOptions& options) {
  auto folder = utils::GetDataFolder();
  if (!folder) return Fail(folder.error());
  std::error_code ec;
  // "log" for the service's logs, "data" for the verifier database; the
  // service's alone: "data" holds the verifier database, "log" names the
  // users and their activity, the folder itself the keys.
  const std::filesystem::path root = PathFromUtf8(*folder);
  for (const std::filesystem::path& sub : {root / "log", root / "data"}) {
    std::filesystem::create_directory(sub, ec);
    if (ec) return Fail(Errorf("create '{}': {}", PathToUtf8(sub), ec.message()));
  }
  for (const auto& folder_path : {root, root / "log", root / "data"}) {
    if (auto st = utils::MakeFolderPrivate(PathToUtf8(folder_path)); !st) return Fail(st.error());
  }

  for (auto [name, value] :
       {std::pair{"tenant", options.tenant}, std::pair{"domain", options.domain},
        std::pair{"config_version", std::string(kConfigVersion)}}) {
    if (auto st = WriteKey(name, value); !st) return Fail(st.error());
  }

  if (options.write_k2) {
    if (auto st = WriteRandomK2(); !st) return Fail(st.error());
  }
  auto public_key = WriteSigningKey(options);
  if (!public_key) return Fail(public_key.error());

  auto sig = device_uuid::CollectDeviceSignature();
  if (!sig) return Fail(Wrapf(sig.error(), "collect device signature ({})", sig.error()));
  auto sig_path = utils::GetDataFolder(device_uuid::kSignatureFile);
  if (!sig_path) return Fail(sig_path.error());
  if (auto st = device_uuid::SaveToFile(*sig_path, *sig); !st) return Fail(st.error());

  if (!options.enrol_url.empty()) {
    EnrolOptions enrol{options.enrol_url, options.tenant, sig->BiosUuid, *public_key};
    if (auto st = Enrol(enrol); !st) return Fail(st.error());
  }

  // The status goes last: a folder with a status is a provisioned folder.
  if (auto st = WriteKey("device_status", options.status); !st) return Fail(st.error());
  return sig->BiosUuid;
}

// Eight hexadecimal digits, so that two provisioning runs never share a
// staging folder.
std::string RandomSuffix() {
  uint32_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) n = 0;
  return fmt::format("{:08x}", n);
}

// A folder owner-only from its creation, before anything is written into it.
Status CreatePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::create_directory(folder, ec)) {
    return Fail(Errorf("create '{}': {}", PathToUtf8(folder),
                       ec ? ec.message() : std::string("it exists")));
  }
  return utils::MakeFolderPrivate(PathToUtf8(folder));
}

// Replaces `target`'s content with the staged folder's. A data folder that
// is a mount point of its own cannot be renamed: its entries are replaced
// one by one instead.
Status SwapIntoPlace(const std::filesystem::path& staged, const std::filesystem::path& target) {
  std::error_code ec;
  if (!std::filesystem::exists(target, ec)) {
    std::filesystem::rename(staged, target, ec);
    if (ec) return Fail(Errorf("move '{}' into place: {}", PathToUtf8(staged), ec.message()));
    return Ok();
  }
  std::filesystem::path aside = staged;
  aside += ".replaced";
  std::filesystem::rename(target, aside, ec);
  if (!ec) {
    std::filesystem::rename(staged, target, ec);
    if (ec) {
      std::error_code back;
      std::filesystem::rename(aside, target, back);
      return Fail(Errorf("move '{}' into place: {}", PathToUtf8(staged), ec.message()));
    }
    std::filesystem::remove_all(aside, ec);
    return Ok();
  }
  for (const auto& entry : std::filesystem::directory_iterator(target, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) return Fail(Errorf("remove '{}': {}", PathToUtf8(entry.path()), ec.message()));
  }
  for (const auto& entry : std::filesystem::directory_iterator(staged, ec)) {
    std::filesystem::copy(entry.path(), target / entry.path().filename(),
                          std::filesystem::copy_options::recursive, ec);
    if (ec) return Fail(Errorf("copy '{}': {}", PathToUtf8(entry.path()), ec.message()));
  }
  std::filesystem::remove_all(staged, ec);
  return utils::MakeFolderPrivate(PathToUtf8(target));
}

}  // namespace

Status CheckDomain(std::string_view domain) {
  const auto refuse = [&](std::string_view why) {
    return Fail(Errorf("--domain \"{}\" is not HOST[:PORT]: {}", domain, why));
  };
  std::string_view host = domain;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return refuse("no \"]\" after the IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != host.npos) {
      return refuse("not an IPv6 address between the brackets");
    }
    if (!port.empty() && !port.starts_with(':')) return refuse("text after the \"]\"");
    if (!port.empty()) port.remove_prefix(1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) return refuse("an empty port");
  } else {
    host = domain;
  }
  if (host.empty()) return refuse("no host");
  if (host.size() > 253) return refuse("a host name longer than 253 characters");
  if (!domain.starts_with('[')) {
    size_t start = 0;
    while (start <= host.size()) {
      size_t dot = host.find('.', start);
      std::string_view label = host.substr(start, dot == host.npos ? host.npos : dot - start);
      if (label.empty() || label.size() > 63) return refuse("an empty or too long name part");
      if (label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789-") != label.npos) {
        return refuse("a host name holds letters, digits, \"-\" and \".\" only");
      }
      if (label.front() == '-' || label.back() == '-') {
        return refuse("a name part starts or ends with \"-\"");
      }
      if (dot == host.npos) break;
      start = dot + 1;
    }
  }
  if (!port.empty() || domain.ends_with(':')) {
    auto number = ParseDecimal(port);
    if (!number || *number < 1 || *number > 65535) return refuse("the port is not 1 to 65535");
  }
  return Ok();
}

Status CheckTenant(std::string_view tenant) {
  if (tenant.empty()) return Fail(Error("--tenant is empty"));
  for (unsigned char c : tenant) {
    if (c < 0x20 || c == 0x7f) return Fail(Error("--tenant holds a control character"));
  }
  return Ok();
}

Status Provision(const ProvisionOptions& options) {
  if (auto st = CheckTenant(options.tenant); !st) return st;
  if (auto st = CheckDomain(options.domain); !st) return st;
  auto resolved = utils::GetDataFolder();
  if (!resolved) return Fail(resolved.error());
  const std::filesystem::path target = PathFromUtf8(*resolved);
  std::error_code ec;
  const bool provisioned = IsProvisioned(target);
  if (provisioned && !options.force) {
    return Fail(Errorf("{} is already provisioned ({}); provision --force replaces it",
                       PathToUtf8(target), Replaces(target)));
  }
  // A running agent keeps its keys and databases open: replacing them under
  // it would leave it signing with a key the folder no longer holds.
  auto agent = utils::ProbeInstance(PathToUtf8(target / utils::kInstanceLockName));
  if (agent && agent->held) {
    return Fail(Errorf("{}: an agent is running on this data folder{}; stop it first",
                       PathToUtf8(target),
                       agent->pid ? fmt::format(" (pid {})", *agent->pid) : std::string()));
  }
  if (provisioned) {
    std::printf("replacing %s: %s\n", PathToUtf8(target).c_str(), Replaces(target).c_str());
  }

  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return Fail(Errorf("create '{}': {}", PathToUtf8(target.parent_path()), ec.message()));
  std::filesystem::path staged = target;
  staged += ".provisioning-" + RandomSuffix();
  std::filesystem::remove_all(staged, ec);
  if (auto st = CreatePrivateFolder(staged); !st) return st;

  utils::RedirectDataFolder(PathToUtf8(staged));
  auto device = WriteFolder(options);
  utils::RedirectDataFolder("");
  Status placed = device ? SwapIntoPlace(staged, target) : Fail(device.error());
  if (!placed) {
    std::filesystem::remove_all(staged, ec);
    return placed;
  }
  std::printf("provisioned %s (device %s)\n", PathToUtf8(target).c_str(), device->c_str());
  return Ok();
}

}  // namespace dz::ctl
