// Points every logger of the test binary at one file and reads what a test
// step added to it.

#ifndef DZ_TESTS_SUPPORT_LOG_CAPTURE_H_
#define DZ_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <string>

#include "lib/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace dz::testing {

class LogCapture {
 public:
  // Starts reading at the current end of the log.
  LogCapture() : start_(ReadAll().size()) {}
  // Everything logged since construction.
  std::string Text() const { return ReadAll().substr(start_); }
  bool Has(std::string_view text) const { return Text().find(text) != std::string::npos; }

 private:
  static const std::string& Path() {
    static TempDir* dir = new TempDir();  // lives until exit
    static const std::string path = [] {
      std::string p = dir->Sub("service.log");
      logger::ResetLogPathAndLogLevel(p, dir->Sub("component.debug"));
      return p;
    }();
    return path;
  }
  static std::string ReadAll() {
    std::string text = ReadText(Path());
    return text == "<missing>" ? std::string() : text;
  }
  size_t start_;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_LOG_CAPTURE_H_
