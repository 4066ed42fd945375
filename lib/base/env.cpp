#include "lib/base/env.h"

namespace dz {

Env& Env::Default() {
  static Env* env = new Env();  // never destroyed: writers may run at exit
  return *env;
}

Status Env::SyncFile(File& file) { return file.Sync(); }

Status Env::RenameFile(const std::string& from, const std::string& to) {
  return dz::RenameFile(from, to);
}

Status Env::SyncFolder(const std::string& path) { return dz::SyncFolder(path); }

}  // namespace dz
