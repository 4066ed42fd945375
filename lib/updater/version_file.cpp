/*
 * Keeps a version number as decimal text in a file and supplies the upgrade steps for the two
 * kinds of state that carry one. The constructors fill the edge and step tables through addStep;
 * Update later reads them through getEdges and FindStep. File names go through `resolve_` before
 * use, and a name that cannot be resolved ends the call with that error.
 */
#include "lib/base/path.h"
#include "lib/updater/updater.h"

#include <filesystem>
#include <system_error>

#include <openssl/crypto.h>

#include "lib/crypto/file_protection.h"
#include "lib/updater/updater_log.h"
#include "lib/utils/files.h"

namespace dz::updater {
namespace {

constexpr char kConfigVersionFile[] = "config_version";
constexpr char kVerifierDbVersionFile[] = "verifierdb_version";
constexpr char kOldK2File[] = "key2";
constexpr char kDataSubFolder[] = "data";

// An error during the lookup counts as absent, because this overload reports through `ec` and
// returns false instead of throwing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(PathFromUtf8(path), ec);
}

Status Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(PathFromUtf8(from), PathFromUtf8(to), ec);
  if (ec) return Fail(PathError("rename", from + " " + to, ec.value()));
  return Ok();
}

}  // namespace

// --- VersionFileUpdater ------------------------------------------------------

VersionFileUpdater::VersionFileUpdater(std::string file, utils::PathResolver resolve)
    : file_(std::move(file)), resolve_(std::move(resolve)) {}

Status VersionFileUpdater::SetVersion(int64_t version) {
  auto path = resolve_(file_);
  if (!path) return Fail(path.error());
  return utils::ReplaceFile(*path, std::to_string(version), 0600);
}

Result<int64_t> VersionFileUpdater::readVersion() const {
  auto path = resolve_(file_);
  if (!path) return Fail(path.error());
  auto text = utils::ReadFileToBytes(*path);
  if (!text) return Fail(text.error());
  return utils::ParseDecimal(*text);
}

std::vector<UpdaterEdge> VersionFileUpdater::getEdges() const { return edges_; }

// The map's transparent comparator lets a string_view be searched for without building a string.
// The empty Step tests false, which is how Update notices a missing one.
Step VersionFileUpdater::FindStep(std::string_view name) const {
  auto it = steps_.find(name);
  return it == steps_.end() ? Step() : it->second;
}

// The key must be spelled as Update builds it: 2 and 3 give "Updater_2_3". For a repeated pair,
// emplace keeps the first step.
void VersionFileUpdater::addStep(int64_t from, int64_t to, Step step) {
  edges_.push_back({from, to});
  steps_.emplace(fmt::format("Updater_{}_{}", from, to), std::move(step));
}

// --- ConfigUpdater -----------------------------------------------------------

ConfigUpdater::ConfigUpdater(const crypto::KeyChain& keys, utils::ConfigStore& config,
                             utils::PathResolver resolve)
    : VersionFileUpdater(kConfigVersionFile, std::move(resolve)), keys_(keys), config_(config) {
  addStep(1, 2, [] {
    LOG_INFO(Log(), "Do Updater_1_2");
    return Ok();
  });
  // These two steps capture `this`, so a Step copied out by FindStep must not outlive the
  // upgrader.
  addStep(2, 3, [this] { return updater2To3(); });
  addStep(3, 4, [this] { return updater3To4(); });
}

// The chain runs again from version 2 when a later step failed, so this step
// must be safe to repeat: a rename already done is not done again, and a key
// that already decrypts with the file key is not encrypted a second time
// (that would leave "private.key" unreadable).
Status ConfigUpdater::updater2To3() {
  LOG_INFO(Log(), "Do Updater_2_3");
  auto old_k2 = resolve_(kOldK2File);
  if (!old_k2) return Fail(old_k2.error());
  auto k2 = resolve_(crypto::kK2File);
  if (!k2) return Fail(k2.error());
  auto private_key = resolve_(crypto::kPrivateKeyFile);
  if (!private_key) return Fail(private_key.error());

  // When only the new name exists, the rename was done by an earlier run and is skipped. When
  // neither exists, it is tried anyway so that its error stops the step.
  if (Exists(*old_k2) || !Exists(*k2)) {
    if (auto st = Rename(*old_k2, *k2); !st) return st;
  }
  auto text = utils::ReadFileToBytes(*private_key);
  if (!text) return Fail(text.error());
  // Held here instead of returned at once, so that the key text is wiped whether or not storing it
  // works.
  Status result = Ok();
  if (auto done = keys_.GetPrivateKey(); done) {
    OPENSSL_cleanse(done->data(), done->size());
  } else {
    result = keys_.SetPrivateKey(*text);
  }
  OPENSSL_cleanse(text->data(), text->size());
  return result;
}

// Works out the mode afresh from the folder on each run, so a repeat just sets it again. If the
// encryption state cannot be read, the step fails and the setting stays untouched.
Status ConfigUpdater::updater3To4() {
  LOG_INFO(Log(), "Do Updater_3_4");
  auto data = resolve_(kDataSubFolder);
  if (!data) return Fail(data.error());
  auto encrypted = crypto::IsEncrypted(*data);
  if (!encrypted) return Fail(encrypted.error());
  return config_.SetConfig(utils::kConfigFileProtection, *encrypted ? "system" : "agent");
}

// --- VerifierdbUpdater -------------------------------------------------------

VerifierdbUpdater::VerifierdbUpdater(utils::PathResolver resolve)
    : VersionFileUpdater(kVerifierDbVersionFile, std::move(resolve)) {
  addStep(1, 2, [] {
    LOG_INFO(Log(), "Do Updater_1_2");
    return Ok();
  });
}

// With no version file this returns 2, the same as getToVersion, so Update stops as up to date and
// writes no file. Any other error is passed on.
Result<int64_t> VerifierdbUpdater::getFromVersion() {
  auto version = readVersion();
  if (!version && Is(version.error(), ErrNotExist())) return kVerifierDbVersion;
  return version;
}

}  // namespace dz::updater
