/*
 * Does the redirection on the C runtime's descriptor 2. The first Finish restores it; later calls,
 * the destructor's included, only reread the file.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::testing {

StderrCapture::StderrCapture(std::string path) : path_(std::move(path)) {
  std::fflush(stderr);
  saved_ = _dup(2);
  // _O_BINARY keeps line ends as written, with no carriage returns added.
  int fd = _open(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  _dup2(fd, 2);
  _close(fd);
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  if (saved_ < 0) return ReadText(path_);
  std::fflush(stderr);
  _dup2(saved_, 2);
  _close(saved_);
  saved_ = -1;
  return ReadText(path_);
}

}  // namespace dz::testing
