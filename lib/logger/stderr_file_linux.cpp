/*
 * Points the process's standard-error descriptor at an already open file through dup2.
 */
#include <unistd.h>

#include <cerrno>

#include "lib/base/file.h"

namespace dz::logger {

Status RedirectStandardError(const File& file) {
  if (::dup2(file.native(), STDERR_FILENO) < 0) return Fail(SysError(errno));
  return Ok();
}

}  // namespace dz::logger
