// The Windows service host. Started by the service control manager, the
// process connects to it with StartServiceCtrlDispatcher under the service's
// name; stop and shutdown controls lead to Stop. Started by hand, the
// dispatcher fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT and the agent
// runs in the console until Ctrl-C, as on Linux.

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/utf16_windows.h"
#include "lib/service/service.h"
#include "lib/service/service_host_windows.h"
#include "lib/service/service_log.h"

namespace dz::service {

ServiceControl::ServiceControl(Reporter report) : report_(std::move(report)) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
}

void ServiceControl::Report(DWORD state, DWORD wait_hint_ms, DWORD exit_code) {
  std::lock_guard order(report_mu_);
  reportInOrder(state, wait_hint_ms, exit_code);
}

void ServiceControl::reportInOrder(DWORD state, DWORD wait_hint_ms, DWORD exit_code) {
  SERVICE_STATUS status;
  {
    std::lock_guard lock(mu_);
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status_.dwWin32ExitCode = exit_code;
    status_.dwServiceSpecificExitCode = exit_code == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
    status_.dwWaitHint = pending ? wait_hint_ms : 0;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    status = status_;
  }
  if (report_) report_(status);
}

bool ServiceControl::RequestStop() {
  std::lock_guard lock(mu_);
  if (stop_requested_) return false;
  stop_requested_ = true;
  cv_.notify_all();
  return true;
}

bool ServiceControl::RequestStopAndReportPending(DWORD wait_hint_ms) {
  std::lock_guard order(report_mu_);
  if (!RequestStop()) return false;
  reportInOrder(SERVICE_STOP_PENDING, wait_hint_ms, NO_ERROR);
  return true;
}

void ServiceControl::WaitForStopRequest() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stop_requested_; });
}

bool ServiceControl::StopRequested() {
  std::lock_guard lock(mu_);
  return stop_requested_;
}

void ServiceControl::MarkStopped() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool ServiceControl::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return stopped_; });
}

SERVICE_STATUS ServiceControl::LastStatus() {
  std::lock_guard lock(mu_);
  return status_;
}

DWORD WINAPI HandleServiceControl(DWORD control, DWORD, void*, void* context) {
  auto& service = *static_cast<ServiceControl*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The handler returns at once; the service's main thread runs Stop.
      service.RequestStopAndReportPending(kStopWaitHintMs);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

BOOL HandleConsoleControl(ServiceControl& control, DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      control.RequestStop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      control.RequestStop();
      (void)control.WaitStopped(std::chrono::milliseconds(kStopWaitHintMs));
      return TRUE;
    default:
      return FALSE;
  }
}

Status RunUnderControl(Program& program, ServiceControl& control) {
  control.Report(SERVICE_START_PENDING, kStartWaitHintMs);
  if (auto st = program.Start(); !st) {
    control.Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR);
    control.MarkStopped();
    return st;
  }
  control.Report(SERVICE_RUNNING);
  control.WaitForStopRequest();
  Status result = program.Stop();
  control.Report(SERVICE_STOPPED);
  control.MarkStopped();
  return result;
}

namespace {

// ServiceMain and the console handler take no context of ours: the one run
// of the process is reached through here.
struct HostRun {
  Program* program = nullptr;
  std::wstring name;
  Status result = Ok();
};
HostRun* g_run = nullptr;
ServiceControl* g_console = nullptr;

// "<what> failed (<system text>)" for the calling thread's last error.
Error LastError(std::string_view what) {
  Error cause = SysError(static_cast<int>(GetLastError()));
  return Wrapf(cause, "{} failed ({})", what, cause);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  // Both live until the process ends: the SCM may still call the handler
  // after STOPPED has been reported.
  static SERVICE_STATUS_HANDLE handle = nullptr;
  static ServiceControl* control = new ServiceControl([](const SERVICE_STATUS& status) {
    SERVICE_STATUS copy = status;
    if (handle != nullptr && !SetServiceStatus(handle, &copy)) {
      LOG_ERROR(Log(), "{}", LastError("SetServiceStatus"));
    }
  });
  handle = RegisterServiceCtrlHandlerExW(g_run->name.c_str(), HandleServiceControl, control);
  if (handle == nullptr) {
    g_run->result = Fail(LastError("RegisterServiceCtrlHandlerEx"));
    return;
  }
  g_run->result = RunUnderControl(*g_run->program, *control);
}

BOOL WINAPI ConsoleHandler(DWORD event) { return HandleConsoleControl(*g_console, event); }

// The Windows counterpart of the Linux host's PR_SET_DUMPABLE 0, as far as
// a process can do it for itself: no error dialog waits for a desktop that
// a service does not have, so a crash ends the process at once (and the
// SCM's recovery restarts it). Other administrators can still read the
// memory of a SYSTEM process (SeDebugPrivilege); crash dumps are left to the
// machine's Windows Error Reporting policy.
void HardenProcess() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

Status RunInConsole(Program& program) {
  // No service control manager to tell. It outlives this call: a second
  // Ctrl-C may reach the handler while the process ends.
  static ServiceControl control(nullptr);
  g_console = &control;
  if (!SetConsoleCtrlHandler(ConsoleHandler, TRUE)) return Fail(LastError("SetConsoleCtrlHandler"));
  return RunUnderControl(program, control);
}

}  // namespace

Status Service::Run(Program& program) {
  HardenProcess();
  static HostRun run;
  run.program = &program;
  run.name = Widen(name_);
  g_run = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return run.result;
  if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return RunInConsole(program);
  return Fail(LastError("StartServiceCtrlDispatcher"));
}

}  // namespace dz::service
