#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/auto_update_log.h"
#include "lib/auto_update/deb_archive.h"
#include "lib/utils/data_folder.h"

extern char** environ;

namespace dz::auto_update::platform {
namespace {

// Not writable by the group or others.
bool PrivateMode(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `argv`; with `env` that environment instead of this process's, and
// with `output_fd` >= 0 its standard output and error go there.
Result<pid_t> Spawn(const std::vector<std::string>& argv, bool new_session,
                    const std::vector<std::string>* env = nullptr, int output_fd = -1) {
  if (argv.empty()) return Fail(Error("no program to start"));
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = env ? CStrings(*env) : std::vector<char*>();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  }
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Wrapf(SysError(rc), "exec: \"{}\": {}", argv[0], SysError(rc)));
  return pid;
}

Result<int> WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SysError(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Outcome {
  int exit_code = 0;
  std::string output;  // standard output and error together
};

// Runs `argv` in the environment `env`, collecting what it prints.
Result<Outcome> RunCollecting(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError(errno));
  auto pid = Spawn(argv, /*new_session=*/false, &env, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Fail(pid.error());
  }
  Outcome outcome;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (outcome.output.size() < 64 * 1024) outcome.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  auto code = WaitExit(*pid);
  if (!code) return Fail(code.error());
  outcome.exit_code = *code;
  return outcome;
}

// The last line debsig-verify printed, for an error that quotes it.
std::string LastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t start = text.rfind('\n');
  return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

// What debsig-verify's exit status says about a package.
Error VerifierRefusal(const Outcome& outcome) {
  switch (outcome.exit_code) {
    case 10:
      return Error("the package carries no origin signature");
    case 11:
      return Error("the package is signed by a key the device does not trust");
    case 12:
      return Error("no policy of the trusted publisher applies to the package");
    case 13:
      return Error("the signature does not verify: the package was changed after signing");
    default:
      return Errorf("signature check failed (debsig-verify exit status {}: {})", outcome.exit_code,
                    LastLine(outcome.output));
  }
}

// The key folder a "--list-policies" run selected: the line
// "debsig:   Policies in: <policies folder>/<key id>".
std::string SelectedKey(std::string_view output) {
  constexpr std::string_view kMarker = "Policies in: ";
  const size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return "";
  std::string_view folder = output.substr(at + kMarker.size());
  folder = folder.substr(0, folder.find('\n'));
  const size_t slash = folder.rfind('/');
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

const char kInstallerProgram[] = "dpkg";
const char kPackageExtension[] = "deb";

std::vector<std::string> InstallerArguments(const std::string& package) { return {"-i", package}; }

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

namespace {
class HeldDescriptor : public HeldPackage {
 public:
  explicit HeldDescriptor(int fd) : fd_(fd) {}
  ~HeldDescriptor() override { ::close(fd_); }

 private:
  int fd_;
};
}  // namespace

Result<std::unique_ptr<HeldPackage>> HoldPackage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return std::unique_ptr<HeldPackage>(std::make_unique<HeldDescriptor>(fd));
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
  auto code = WaitExit(*pid);
  if (!code) return Fail(code.error());
  if (*code == 0) return Ok();
  return Fail(Errorf("{}: exit status {}", argv[0], *code));
}

void SetTrustDefaults(Settings& settings) {
  const std::filesystem::path root = utils::SystemRoot();
  settings.policies_dir = (root / "etc/debsig/policies").string();
  settings.keyrings_dir = (root / "usr/share/debsig/keyrings").string();
}

// First the package's layout (deb_archive.h): debsig-verify vouches for the
// members it looks up by name, dpkg installs the first of each kind, and only
// the one accepted layout makes those the same members. Then the origin
// signature embedded by "debsigs --sign=origin", checked by
// debsig-verify against the policy and keyring of the trusted key only:
// first which key's policy folder the signature selects (another trusted
// vendor's policy on the machine must not do), then the signature itself.
// The verifier gets a fixed environment: nothing of the caller's, no home,
// and its scratch space in the installer folder, the one place the hardened
// service may write to besides its data.
Status VerifyPublisherSignature(const std::string& package, const Settings& settings) {
  if (settings.publisher_key.empty()) {
    return Fail(Error("no trusted publisher key is configured"));
  }
  if (Status layout = CheckDebPackage(package); !layout) return layout;
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                        "TMPDIR=" + settings.installers_dir};
  const std::vector<std::string> base = {settings.verifier_program, "--policies-dir",
                                         settings.policies_dir, "--keyrings-dir",
                                         settings.keyrings_dir};
  std::vector<std::string> list = base;
  list.insert(list.end(), {"--list-policies", package});
  auto listed = RunCollecting(list, env);
  if (!listed) return Fail(listed.error());
  if (listed->exit_code != 0) return Fail(VerifierRefusal(*listed));
  const std::string signer = SelectedKey(listed->output);
  if (!SameKey(signer, settings.publisher_key)) {
    return Fail(Errorf("the package is signed by key '{}', not by the trusted publisher key '{}'",
                       signer, settings.publisher_key));
  }
  std::vector<std::string> verify = base;
  verify.push_back(package);
  auto verified = RunCollecting(verify, env);
  if (!verified) return Fail(verified.error());
  if (verified->exit_code != 0) return Fail(VerifierRefusal(*verified));
  return Ok();
}

}  // namespace dz::auto_update::platform
