// The standard-error file on Windows: the runtime's descriptor 2 and the
// process's standard-error handle both point at the file, so that the
// runtime's and the system's own writers land there.

#include <io.h>
#include <windows.h>

#include <cstdio>

#include "lib/base/file.h"

namespace dz::logger {

Status RedirectStandardError(const File& file) {
  // The runtime buffers standard error when it is not a console: what was
  // written before belongs where standard error pointed then.
  std::fflush(stderr);
  if (_dup2(file.native(), 2) != 0) return Fail(SysError(ERROR_INVALID_HANDLE));
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(2));
  if (handle == INVALID_HANDLE_VALUE || !SetStdHandle(STD_ERROR_HANDLE, handle)) {
    return Fail(SysError(static_cast<int>(GetLastError())));
  }
  return Ok();
}

}  // namespace dz::logger
