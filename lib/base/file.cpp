// The portable half of File: ownership moves and ends the same way on every
// system, and whole-file reads are made of the platform's steps; opening,
// reading and writing are in file_<platform>.cpp.

#include "lib/base/file.h"

#include <utility>

namespace dz {

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Result<std::string> ReadFileToString(const std::string& path) {
  auto file = File::Open(path, kOpenRead);
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

}  // namespace dz
