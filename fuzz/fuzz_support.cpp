/*
 * Creates one scratch directory per process on first use and removes it at exit. DataFolder builds
 * on ScratchFolder, so calling either one also sets PROGRAMDATA.
 */
#include "fuzz/fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace dz::fuzz {
namespace {

const std::string* g_scratch = nullptr;

std::string MakeScratch() {
  // Falls back to /tmp when no directory can be made in /dev/shm.
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string pattern = std::string(base) + "/dz-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  }
  ::abort();  // nowhere to work: the run would prove nothing
}

}  // namespace

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::string path = MakeScratch();
    ::setenv("PROGRAMDATA", path.c_str(), 1);
    g_scratch = new std::string(path);  // outlives the static below
    // Registered before folder is fully constructed, so it runs after folder's destructor and must
    // read the heap copy.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*g_scratch, ignored);
    });
    return path;
  }();
  return folder;
}

const std::string& DataFolder() {
  static const std::string folder = [] {
    std::filesystem::path data =
        std::filesystem::path(ScratchFolder()) / "Brevane" / "DizaVezereraDered";
    std::filesystem::create_directories(data / "log");
    return data.string();
  }();
  return folder;
}

}  // namespace dz::fuzz
