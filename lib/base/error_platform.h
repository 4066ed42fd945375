// The platform half of SysError and PathError: what an error code says and
// which codes mean "does not exist". Codes are errno values on Linux and
// GetLastError() values on Windows.

#ifndef DZ_BASE_ERROR_PLATFORM_H_
#define DZ_BASE_ERROR_PLATFORM_H_

#include <string>

namespace dz {

// The system's text for `code`, starting with a small letter, without a
// trailing full stop or line end.
std::string SystemText(int code);
// True for the codes of a missing file or folder.
bool IsNotExistCode(int code);
// True for the codes of a file that already exists.
bool IsExistCode(int code);

}  // namespace dz

#endif  // DZ_BASE_ERROR_PLATFORM_H_
