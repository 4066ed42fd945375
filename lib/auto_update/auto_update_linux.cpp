#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/auto_update_log.h"

extern char** environ;

namespace dz::auto_update::platform {
namespace {

// Not writable by the group or others.
bool PrivateMode(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, bool new_session) {
  if (argv.empty()) return Fail(Error("no program to start"));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Wrapf(SysError(rc), "exec: \"{}\": {}", argv[0], SysError(rc)));
  return pid;
}

}  // namespace

Status PrepareFolder(const std::string& dir) {
  (void)::mkdir(dir.c_str(), 0755);  // usually exists already
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || !PrivateMode(st)) {
    return Fail(Errorf("installer folder '{}' is not the service's own", dir));
  }
  return Ok();
}

bool IsPrivateFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && PrivateMode(st);
}

bool UnderSystemd() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

Status StartDetached(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv, /*new_session=*/true);
  if (!pid) return Fail(pid.error());
  // Reap it whenever it ends, so that it never lingers as a zombie while the
  // service goes on running.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

Status RunAndWait(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv, /*new_session=*/false);
  if (!pid) return Fail(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return Fail(Errorf("{}: exit status {}", argv[0],
                     WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
}

}  // namespace dz::auto_update::platform
