/*
 * Picks the base folder from the environment, treating an empty variable as unset.
 */
#include <cstdlib>

#include "lib/utils/data_folder.h"

namespace dz::utils {

Result<std::string> CommonAppDataFolder() {
  const char* env = std::getenv("PROGRAMDATA");
  if (env && *env) return std::string(env);
  return std::string("/var/lib");
}

}  // namespace dz::utils
