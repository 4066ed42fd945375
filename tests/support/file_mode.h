// Permission bits as the platform reports them, for the tests of owner-only
// files. Windows has no file modes (an owner-only file is a matter of its
// access list, lib/crypto/file_protection.h): its runtime reports every
// writable file as 0666 and every read-only one as 0444.

#ifndef DZ_TESTS_SUPPORT_FILE_MODE_H_
#define DZ_TESTS_SUPPORT_FILE_MODE_H_

#include <filesystem>

namespace dz::testing {

// The permission bits of `path` (0600, ...), or -1 when it does not exist.
int ModeOf(const std::filesystem::path& path);

// What a file given `mode` reads back as: `mode` itself on Linux; 0666 or
// 0444 on Windows, as the owner may write or not.
int ReportedMode(int mode);

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_FILE_MODE_H_
