/*
 * Points descriptor 2 at a file and back again with dup2. The first Finish restores it; later
 * calls, the destructor's included, only reread the file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::testing {

StderrCapture::StderrCapture(std::string path) : path_(std::move(path)) {
  std::fflush(stderr);
  saved_ = dup(2);
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  if (saved_ < 0) return ReadText(path_);
  // Anything still buffered must reach the file before descriptor 2 moves back.
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
  return ReadText(path_);
}

}  // namespace dz::testing
