/*
 * Makes the scratch folder with mkdtemp and sets and restores environment variables.
 */
#include <stdlib.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace dz::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dz-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells an unset variable from one set to an empty string.
  had_old_ = old != nullptr;
  if (old) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_old_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace dz::testing
