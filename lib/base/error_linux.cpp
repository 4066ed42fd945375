/*
 * Turns errno values into message text and recognises the two file-existence codes.
 */
#include <cctype>
#include <cerrno>
#include <system_error>

#include "lib/base/error_platform.h"

namespace dz {

std::string SystemText(int code) {
  std::string text = std::generic_category().message(code);
  // tolower is undefined for negative char values, hence the unsigned cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool IsNotExistCode(int code) { return code == ENOENT; }

bool IsExistCode(int code) { return code == EEXIST; }

}  // namespace dz
