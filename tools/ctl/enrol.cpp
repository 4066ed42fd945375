/*
 * Makes two random keys and seals each for its destination: the r-key for the local random-key
 * database, the master key for the directory. Enrol runs the steps in order and stops at the first
 * error, so the directory is contacted only once the database row is stored. A refused request
 * leaves that row behind, and Provision then discards the staged folder that holds it.
 */
#include "tools/ctl/enrol.h"

#include <openssl/rand.h>

#include <span>
#include <string_view>

#include "lib/base/json.h"
#include "lib/crypto/encoding.h"
#include "lib/crypto/keys.h"
#include "lib/crypto/protector.h"
#include "lib/crypto/wipe.h"
#include "lib/db/random_db.h"
#include "lib/service/keys.h"
#include "lib/utils/data_folder.h"
#include "tools/directory_emulator/admin_client.h"

namespace dz::ctl {
namespace {

// AES-256 for the master key; the r-key is as long.
constexpr size_t kKeySize = 32;
constexpr char kRandomDbFile[] = "random.db";
constexpr char kMasterRowUserId[] = "master";
constexpr char kMasterRowAlgo[] = "AES-256-GCM";

// The random-key database's master row. Prints without its value.
struct MasterRow {
  std::string value;  // nonce | ciphertext | tag
};

}  // namespace
}  // namespace dz::ctl

// The specialisation has to stand outside dz::ctl and before its first use, so the namespaces are
// closed and reopened around it. The row parameter is unnamed and the text is a fixed "{master
// row}", so formatting a row cannot reveal the sealed key.
template <>
struct fmt::formatter<dz::ctl::MasterRow> : fmt::formatter<std::string_view> {
  auto format(const dz::ctl::MasterRow&, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{master row}}");
  }
};

namespace dz::ctl {
namespace {

// A fresh random key, straight into protected memory.
Status NewKey(crypto::Protector& into) {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    return Fail(Error("random source failed"));
  }
  // The result is kept rather than returned at once, so the plain copy is wiped even when Set
  // fails.
  Status st = into.Set(key);
  crypto::Wipe(key);
  return st;
}

// Borrows the protector's bytes without copying them, so no second copy needs wiping; the view
// must not outlive p.
std::string_view View(const crypto::Protector& p) {
  auto raw = p.raw();
  return {reinterpret_cast<const char*>(raw.data()), raw.size()};
}

Status WriteMasterRow(const crypto::Protector& master, const crypto::Protector& rkey) {
  auto path = utils::GetDataFolder(kRandomDbFile);
  if (!path) return Fail(path.error());
  // The plaintext comes first and the key second; both are 32-byte views, so the compiler would
  // not notice a swap.
  auto sealed = crypto::Encrypt(View(rkey), View(master));
  if (!sealed) return Fail(sealed.error());
  db::randomDb store;
  if (auto st = store.InitWithPath(*path); !st) return st;
  std::vector<MasterRow> rows{{std::move(*sealed)}};
  return store.ExecSql<MasterRow>(
      rows, "REPLACE INTO random (userid, value, type, algo) VALUES (?,?,?,?)",
      [](db::Statement& stmt, const MasterRow& row) {
        std::span<const uint8_t> value(reinterpret_cast<const uint8_t*>(row.value.data()),
                                       row.value.size());
        return stmt.Exec(kMasterRowUserId, value, static_cast<int64_t>(db::EncType::kMaster),
                         kMasterRowAlgo);
      });
}

// The master key as the directory hands it to the device: encrypted with
// the device's file key, in Base64.
Result<std::string> MetaKey(const crypto::Protector& master) {
  service::SystemVolume volume;
  crypto::KeyChain keys(volume, crypto::DefaultKeyChainOptions());
  auto file_key = keys.GetKey2();
  if (!file_key) return Fail(file_key.error());
  auto sealed = crypto::Encrypt(View(master), *file_key);
  // Wiped before the result is checked, so that a failed encryption does not leave the file key in
  // memory.
  crypto::Wipe(*file_key);
  if (!sealed) return Fail(sealed.error());
  return crypto::Base64Encode(*sealed);
}

Status Register(const EnrolOptions& options, const std::string& meta_key) {
  OrderedJson body;
  body["tenant"] = options.tenant;
  body["uuid"] = options.uuid;
  body["public_key"] = options.public_key_pem;
  body["meta_key"] = meta_key;
  auto reply = emulator::AdminRequest(options.admin_url, "POST", "/v1/devices", ToJsonText(body));
  if (!reply) return Fail(Wrapf(reply.error(), "enrol ({})", reply.error()));
  // Any other status, such as 409, fails with the directory's own answer in the message.
  if (reply->status != 200 && reply->status != 201) {
    return Fail(Errorf("enrol: the directory answered HTTP {}: {}", reply->status, reply->body));
  }
  return Ok();
}

}  // namespace

Status Enrol(const EnrolOptions& options) {
  crypto::Protector master;
  crypto::Protector rkey;
  if (auto st = NewKey(master); !st) return st;
  if (auto st = NewKey(rkey); !st) return st;
  if (auto st = WriteMasterRow(master, rkey); !st) return st;
  auto meta_key = MetaKey(master);
  if (!meta_key) return Fail(meta_key.error());
  return Register(options, *meta_key);
}

}  // namespace dz::ctl
