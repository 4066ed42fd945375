// The data folder: <common application data>/Brevane/DizaVezereraDered.
//
// On Linux the common application-data folder is $PROGRAMDATA when set (tests
// and the demo use it), else /var/lib. Nothing on disk is created or checked.
//
// Thread safety: safe anywhere.

#ifndef DZ_UTILS_DATA_FOLDER_H_
#define DZ_UTILS_DATA_FOLDER_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace dz::utils {

// The data folder itself (empty `name`) or the path of `name` inside it; a
// name may hold sub-folders ("data/verifier.db").
Result<std::string> GetDataFolder(std::string_view name = {});

// From now on GetDataFolder resolves to `folder` instead (empty: the default
// again). For provisioning only, which fills a folder beside the real one
// and moves it into place once every step has succeeded; the agent never
// calls it.
void RedirectDataFolder(std::string folder);

// The machine's common application-data folder (platform part).
Result<std::string> CommonAppDataFolder();

// Where machine-wide system facts are read from: "/" normally; tests and the
// demo point $DZ_SYSTEM_ROOT at a fixture tree.
std::string SystemRoot();

}  // namespace dz::utils

#endif  // DZ_UTILS_DATA_FOLDER_H_
