/*
 * Makes a scratch folder under a random name, and sets and restores variables in both copies of
 * the environment.
 */
#include <windows.h>

#include <cstdlib>
#include <random>

#include "lib/base/utf16_windows.h"
#include "tests/support/temp_dir.h"

namespace dz::testing {

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("dz-test-" + std::to_string(random() % 1000000000u));
    std::error_code ec;
    // False without an exception when the name is taken or creation fails; the loop then tries
    // another number, up to 100 times.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  std::abort();
}

// The runtime's copy of the environment (getenv) and the process's own
// (what child processes inherit) are both set.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_old_ = old != nullptr;
  if (old) old_ = old;
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
}

ScopedEnv::~ScopedEnv() {
  // An empty value makes _putenv_s remove the variable, as nullptr does for
  // SetEnvironmentVariableW.
  _putenv_s(name_.c_str(), had_old_ ? old_.c_str() : "");
  SetEnvironmentVariableW(Widen(name_).c_str(), had_old_ ? Widen(old_).c_str() : nullptr);
}

}  // namespace dz::testing
