/*
 * Starts children with posix_spawn and polls them with waitpid. Once Wait has reaped a child, its
 * status stays in status_: later Waits return it, and Signal and the destructor send nothing,
 * since the system may have given the process id to another process. RunCommand is separate and
 * goes through popen.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace dz::testing {

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                       std::string log_path, std::string stdin_path) {
  // Keyed by name, so that an `env` entry replaces the inherited one instead of standing beside
  // it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers refer into env_strings and argv, which must stay unchanged until posix_spawn
  // returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // The actions run in the order added: descriptor 1 must already be the log when 2 is copied
    // from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!stdin_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  }
  pid_t pid = -1;
  // args[0] is taken as a path, with no search of PATH. After a failure process_ is -1 and Wait
  // returns nullopt at once.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  process_ = pid;
}

Subprocess::~Subprocess() {
  if (process_ > 0 && !status_) {
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

void Subprocess::Signal(int sig) {
  if (process_ > 0 && !status_) ::kill(static_cast<pid_t>(process_), sig);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds limit) {
  if (status_ || process_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(process_), &st, WNOHANG);
    if (r == process_) {
      // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace dz::testing
