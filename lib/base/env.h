// The file-system steps that make a stored file durable, behind one small
// interface.
//
// A replaced file survives a power cut only when its data is flushed before
// the rename and the folder is flushed after it. Nothing a process can read
// back shows whether either flush happened, so the writer takes its steps
// through an Env: the product uses Default(), the real file system, and a
// test passes an Env that forwards to Default() and records each step.
//
// Thread safety: Default() may be used from any thread.

#ifndef DZ_BASE_ENV_H_
#define DZ_BASE_ENV_H_

#include <string>

#include "lib/base/error.h"
#include "lib/base/file.h"

namespace dz {

class Env {
 public:
  virtual ~Env() = default;

  // The real file system; lives as long as the process.
  static Env& Default();

  // File::Sync of `file`.
  virtual Status SyncFile(File& file);
  // dz::RenameFile.
  virtual Status RenameFile(const std::string& from, const std::string& to);
  // dz::SyncFolder.
  virtual Status SyncFolder(const std::string& path);
};

}  // namespace dz

#endif  // DZ_BASE_ENV_H_
