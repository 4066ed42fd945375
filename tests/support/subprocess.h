// Runs a real program for end-to-end tests: spawn with arguments and extra
// environment, read its output, signal it, wait for it with a time limit.

#ifndef DZ_TESTS_SUPPORT_SUBPROCESS_H_
#define DZ_TESTS_SUPPORT_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit code (or 128 + signal), or nullopt when still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `pred` every 20 ms until it is true or `limit` passes.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_SUBPROCESS_H_
