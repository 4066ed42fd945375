// The error of a Windows platform part that is not built yet. The agent and
// its tools link on Windows while a backend is still missing; the operation
// that would need it fails with this error, naming the missing part, instead
// of pretending to work.

#ifndef DZ_BASE_NOT_BUILT_WINDOWS_H_
#define DZ_BASE_NOT_BUILT_WINDOWS_H_

#include <string_view>

#include "lib/base/error.h"

namespace dz {

// "not built for Windows yet: <what>".
inline Error NotBuiltForWindows(std::string_view what) {
  return Errorf("not built for Windows yet: {}", what);
}

}  // namespace dz

#endif  // DZ_BASE_NOT_BUILT_WINDOWS_H_
