// Runs a real program for end-to-end tests: spawn with arguments and extra
// environment, read its output, signal it, wait for it with a time limit.
// The platform parts live in subprocess_linux.cpp and subprocess_windows.cpp.

#ifndef DZ_TESTS_SUPPORT_SUBPROCESS_H_
#define DZ_TESTS_SUPPORT_SUBPROCESS_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::testing {

class Subprocess {
 public:
  // Starts `argv[0]` with `argv`; `env` entries are added to (or replace)
  // this process's environment. Standard output and error go to `log_path`
  // when given, else they are inherited; standard input reads `stdin_path`
  // when given, else it is inherited.
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
             std::string log_path = {}, std::string stdin_path = {});
  ~Subprocess();  // kills the process if it is still running

  // On Windows every signal ends the process at once (exit code 128 + sig).
  void Signal(int sig);
  // The exit code (or 128 + signal), or nullopt when still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  // The process id on Linux, the process handle on Windows; -1 when none.
  intptr_t process_ = -1;
  std::optional<int> status_;
};

// What a shell command printed and how it ended.
struct CommandResult {
  int exit_code = -1;  // -1 when it could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs `command` through the system's shell (sh -c, cmd /c).
CommandResult RunCommand(const std::string& command);

// A program built in the tree ($DZ_TEST_BINARY_DIR), by its path without the
// platform's suffix ("tests/utils/lock_holder" is lock_holder.exe on Windows).
std::filesystem::path BuiltProgram(std::string_view relative);

// Polls `pred` every `every` until it is true or `limit` passes. A costly
// look (one that reads megabytes, or runs a program) takes a longer `every`.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_SUBPROCESS_H_
