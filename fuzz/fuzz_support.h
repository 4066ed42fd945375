// Shared pieces of the fuzz targets: a scratch folder for the files a parser
// reads or a handler writes, made once per process.
//
// Thread safety: ScratchFolder is created on first use (thread-safe static).

#ifndef DZ_FUZZ_FUZZ_SUPPORT_H_
#define DZ_FUZZ_FUZZ_SUPPORT_H_

#include <string>
#include <string_view>

namespace dz::fuzz {

// A private folder of this process, in memory (/dev/shm) when possible so
// that the flushes of the atomic writes cost little. $PROGRAMDATA points at
// it, so the data folder and the logs of the code under test live there too.
const std::string& ScratchFolder();

// The data folder under ScratchFolder(), created.
const std::string& DataFolder();

}  // namespace dz::fuzz

#endif  // DZ_FUZZ_FUZZ_SUPPORT_H_
