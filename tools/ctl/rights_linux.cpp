#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tools/ctl/rights.h"

namespace dz::ctl {

bool HasDataFolderRights(const std::string& data_folder) {
  const uid_t me = ::geteuid();
  if (me == 0) return true;
  // The folder itself, else the nearest folder above it that exists: the one
  // a provisioning would create it in.
  for (std::filesystem::path p(data_folder); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st.st_uid == me;
    if (p == p.parent_path()) break;
  }
  return false;
}

const char* NeedsRightsMessage() {
  return "needs root (the data folder and the sign-in socket are root's)";
}

}  // namespace dz::ctl
