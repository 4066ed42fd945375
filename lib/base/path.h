// Paths cross into and out of std::filesystem here, and nowhere else.
//
// The agent keeps every path as UTF-8 text. On Windows, std::filesystem::path
// holds UTF-16, and mingw-w64's libstdc++ reads a narrow string as the ANSI
// code page while .string() writes UTF-8 back: a data folder under
// "C:\ProgramData-té" would come out as "C:\ProgramData-tÃ©". These two go
// through UTF-16 explicitly on Windows and are plain copies on Linux.
//
// Code built for Windows constructs no path from a std::string and calls no
// .string() (scripts/check-portable-includes.py refuses both).
//
// Thread safety: pure functions.

#ifndef DZ_BASE_PATH_H_
#define DZ_BASE_PATH_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace dz {

// Invalid UTF-8 gives an empty path on Windows.
std::filesystem::path PathFromUtf8(std::string_view utf8);

std::string PathToUtf8(const std::filesystem::path& path);

}  // namespace dz

#endif  // DZ_BASE_PATH_H_
