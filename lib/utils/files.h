// Small file operations of the data folder.
//
// Thread safety: safe anywhere; callers serialise access to one file.

#ifndef DZ_UTILS_FILES_H_
#define DZ_UTILS_FILES_H_

#include <string>

#include "lib/base/error.h"
#include "lib/base/file.h"
#include "lib/base/json.h"

namespace dz::utils {

// Opens `path` read-only and reads all of it.
Result<std::string> ReadFileToBytes(const std::string& path);

// Opens `path` with `flags` and `mode`, writes all of `data`, flushes to disk
// and closes. Errors: "Failed to open file '<path>' (<cause>)",
// "Failed to write file '<path>' (<cause>)"; a flush failure as it is.
Status WriteFile(const std::string& path, std::string_view data, unsigned flags, unsigned mode);

// WriteFile with write-only, create and truncate: the usual replace.
inline Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  return WriteFile(path, data, kOpenWrite | kOpenCreate | kOpenTruncate, mode);
}

// Reads `path` and parses it as JSON.
Result<Json> ReadFileToJson(const std::string& path);

}  // namespace dz::utils

#endif  // DZ_UTILS_FILES_H_
