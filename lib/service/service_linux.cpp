// The Linux service host: the same process runs under systemd (Type=simple)
// or in a terminal; SIGTERM (systemctl stop, shutdown) and SIGINT (Ctrl-C)
// both lead to Stop.

#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>

#include "lib/service/service.h"
#include "lib/service/service_log.h"

namespace dz::service {

Status Service::Run(Program& program) {
  // No core dump and no ptrace by other processes of root's: the process
  // holds the file key, the master key and users' verifiers.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(SysError(errno));
  // Block the stop signals before any thread exists so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (int err = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); err != 0) {
    return Fail(SysError(err));
  }
  if (auto st = program.Start(); !st) return st;
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  return program.Stop();
}

}  // namespace dz::service
