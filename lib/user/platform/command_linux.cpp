/*
 * Runs one system tool to its end and collects its standard error and exit status. RunTool
 * resolves the name, spawns the child with a fixed environment, reads the pipe until end of file
 * and only then waits for the child. Waiting first could hang, because a child blocked on a full
 * pipe never exits.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "lib/user/platform/command.h"

namespace dz::user::platform {

namespace {

// The tools live in the system's own folders; $PATH is not consulted.
Result<std::string> findTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return Fail(Errorf("{}: tool not found", name));
}

class Pipe {
 public:
  // Close-on-exec keeps both ends out of spawned programs; the copy that dup2 makes as descriptor
  // 2 does not carry the flag.
  Pipe() { ok_ = ::pipe2(fds_.data(), O_CLOEXEC) == 0; }
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseWriteEnd() {
    ::close(fds_[1]);
    // Marks the end as closed, so the destructor cannot close a descriptor number that has since
    // been reused.
    fds_[1] = -1;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
  bool ok_ = false;
};

}  // namespace

Result<ToolResult> RunTool(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error("RunTool: empty argument vector"));
  auto path = findTool(argv[0]);
  if (!path) return Fail(path.error());

  Pipe err;
  if (!err.ok()) return Fail(SysError(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);

  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char locale_env[] = "LC_ALL=C";
  char* envp[] = {path_env, locale_env, nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return Fail(Wrapf(SysError(rc), "start {} ({})", argv[0], SysError(rc)));
  // While the parent holds a write end, the read loop below would never see end of file.
  err.CloseWriteEnd();

  ToolResult result;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(err.read_end(), buf.data(), buf.size());
    if (n > 0) {
      result.stderr_text.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by signal 9 gives 128 + 9 = 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  while (!result.stderr_text.empty() &&
         (result.stderr_text.back() == '\n' || result.stderr_text.back() == '\r')) {
    result.stderr_text.pop_back();
  }
  return result;
}

}  // namespace dz::user::platform
