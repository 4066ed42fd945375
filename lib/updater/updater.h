// Versioned upgrades of on-disk state written by an older agent.
//
// Two things carry a version: the data folder (ConfigUpdater, file
// "config_version", build's version 4) and the verifier database
// (VerifierdbUpdater, file "verifierdb_version", build's version 2). Each
// version change is a named step "Updater_<from>_<to>". Update reads the
// recorded version, takes the shortest chain of steps to the build's version,
// runs it in order and only then records the new version, so a failed chain
// starts again from the old version at the next start.
//
// Thread safety: upgraders keep no state of their own; run one Update at a
// time per upgrader (the service does so at start-up and at verifier bring-up).

#ifndef DZ_UPDATER_UPDATER_H_
#define DZ_UPDATER_UPDATER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/keys.h"
#include "lib/utils/config.h"

namespace dz::updater {

// One step from version `from` to version `to`.
struct UpdaterEdge {
  int64_t from = 0;
  int64_t to = 0;
};

using Step = std::function<Status()>;

class IUpdater {
 public:
  virtual ~IUpdater() = default;

  // The upgrader's type name, for the log ("ConfigUpdater", ...).
  virtual std::string_view TypeName() const = 0;
  // Records `version` on disk.
  virtual Status SetVersion(int64_t version) = 0;
  // The steps this upgrader offers.
  virtual std::vector<UpdaterEdge> getEdges() const = 0;
  // The version recorded on disk.
  virtual Result<int64_t> getFromVersion() = 0;
  // The version this build expects.
  virtual int64_t getToVersion() const = 0;
  // The step called `name` ("Updater_2_3"), or an empty Step when there is none.
  virtual Step FindStep(std::string_view name) const = 0;
};

// Package errors returned by Update.
const Error& ErrNoPath();            // "Updater find no path"
const Error& ErrNoEdgeFunction();    // "No corresponding edge function"
const Error& ErrUpdateEdgeFailed();  // "Update edge failed"

// Brings `updater`'s state to its build's version (see the file comment). A
// step's own error is only logged; Update returns ErrUpdateEdgeFailed.
Status Update(IUpdater& updater);

inline constexpr int64_t kConfigVersion = 4;
inline constexpr int64_t kVerifierDbVersion = 2;

// Shared by the upgraders below: a version file in the data folder and the
// step table.
class VersionFileUpdater : public IUpdater {
 public:
  // Steps refer to their upgrader: not copyable.
  VersionFileUpdater(const VersionFileUpdater&) = delete;
  VersionFileUpdater& operator=(const VersionFileUpdater&) = delete;

  Status SetVersion(int64_t version) override;
  std::vector<UpdaterEdge> getEdges() const override;
  Step FindStep(std::string_view name) const override;

 protected:
  VersionFileUpdater(std::string file, utils::PathResolver resolve);
  // Reads the version file; the error as it is when it cannot be read.
  Result<int64_t> readVersion() const;
  void addStep(int64_t from, int64_t to, Step step);

  std::string file_;
  utils::PathResolver resolve_;

 private:
  std::vector<UpdaterEdge> edges_;
  std::map<std::string, Step, std::less<>> steps_;
};

// The data folder: 1 -> 2 -> 3 -> 4.
//   Updater_2_3: "key2" becomes "k2", and the plain-text "private.key" is
//                stored again encrypted with the file key.
//   Updater_3_4: "file_protection" becomes "system" when the "data" folder
//                carries file-system encryption, otherwise "agent".
// A missing "config_version" fails the upgrade.
class ConfigUpdater : public VersionFileUpdater {
 public:
  // `keys` and `config` must outlive the upgrader.
  explicit ConfigUpdater(const crypto::KeyChain& keys, utils::ConfigStore& config = utils::Config(),
                         utils::PathResolver resolve = utils::DataFolderResolver());

  std::string_view TypeName() const override { return "ConfigUpdater"; }
  Result<int64_t> getFromVersion() override { return readVersion(); }
  int64_t getToVersion() const override { return kConfigVersion; }

 private:
  Status updater2To3();
  Status updater3To4();

  const crypto::KeyChain& keys_;
  utils::ConfigStore& config_;
};

// The verifier database: 1 -> 2. A missing "verifierdb_version" counts as the
// build's version.
class VerifierdbUpdater : public VersionFileUpdater {
 public:
  explicit VerifierdbUpdater(utils::PathResolver resolve = utils::DataFolderResolver());

  std::string_view TypeName() const override { return "VerifierdbUpdater"; }
  Result<int64_t> getFromVersion() override;
  int64_t getToVersion() const override { return kVerifierDbVersion; }
};

// Start-up entry point: Update(ConfigUpdater(keys)).
Status UpdateConfig(const crypto::KeyChain& keys);

}  // namespace dz::updater

#endif  // DZ_UPDATER_UPDATER_H_
