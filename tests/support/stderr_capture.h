// Captures what the process writes to its standard error (file descriptor
// 2, so the C library's and third-party code's writes are caught too).

#ifndef DZ_TESTS_SUPPORT_STDERR_CAPTURE_H_
#define DZ_TESTS_SUPPORT_STDERR_CAPTURE_H_

#include <string>

namespace dz::testing {

// Redirects standard error into `path` from construction until Finish().
class StderrCapture {
 public:
  explicit StderrCapture(std::string path);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns what was written meanwhile.
  std::string Finish();

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_STDERR_CAPTURE_H_
