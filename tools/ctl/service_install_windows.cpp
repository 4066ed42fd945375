// The service's registration with the service control manager: created as
// a LocalSystem service of its own process, started with the machine, and
// restarted by the SCM when it ends without reporting STOPPED.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <type_traits>

#include "lib/base/utf16_windows.h"
#include "lib/service/service.h"
#include "tools/ctl/service_install.h"

namespace dz::ctl {
namespace {

// How long uninstall waits for a running service to stop: its own stop is
// bounded by 5 seconds and it announces at most 10 more.
constexpr auto kStopWait = std::chrono::seconds(20);

// Restart after 5 s, again after 5 s, then after a minute; the count of
// failures starts again after a day without one.
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;
SC_ACTION kRestartActions[] = {
    {SC_ACTION_RESTART, 5'000}, {SC_ACTION_RESTART, 5'000}, {SC_ACTION_RESTART, 60'000}};

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

Error LastError(std::string_view what) {
  Error cause = SysError(static_cast<int>(GetLastError()));
  return Wrapf(cause, "{} failed ({})", what, cause);
}

Result<std::wstring> AgentNextToThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Fail(LastError("GetModuleFileName"));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  path.resize(path.find_last_of(L"\\/") + 1);
  return path + L"dedeza-zivodez.exe";
}

// The agent's warnings and errors go to the Application event log under
// the service's name; its program holds the one message ("%1") that shows
// each line's text in Event Viewer.
constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\dedeza-zivodez";

Status AddEventLogSource(const std::wstring& agent) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0,
                               KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return Fail(LastError("RegCreateKeyEx"));
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(agent.c_str()),
                      static_cast<DWORD>((agent.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return Fail(LastError("RegSetValueEx"));
  }
  return Ok();
}

void RemoveEventLogSource() {
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, KEY_WOW64_64KEY, 0);
}

Result<ScHandle> OpenManager(DWORD access) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return Fail(LastError("OpenSCManager"));
  return scm;
}

Status Configure(SC_HANDLE service) {
  std::wstring description = Widen(service::kDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return Fail(LastError("ChangeServiceConfig2 (description)"));
  }
  SERVICE_FAILURE_ACTIONSW failure{kFailureResetSeconds, nullptr, nullptr,
                                   static_cast<DWORD>(std::size(kRestartActions)), kRestartActions};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return Fail(LastError("ChangeServiceConfig2 (failure actions)"));
  }
  return Ok();
}

Result<DWORD> CurrentState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return Fail(LastError("QueryServiceStatus"));
  return status.dwCurrentState;
}

// Asks a running service to stop and waits for STOPPED.
Status StopAndWait(SC_HANDLE service) {
  auto state = CurrentState(service);
  if (!state) return Fail(state.error());
  if (*state == SERVICE_STOPPED) return Ok();
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status) &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE &&
      GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {  // already stopping
    return Fail(LastError("ControlService (stop)"));
  }
  std::printf("stopping service %s ...\n", service::kServiceName);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  // The SCM offers no wait on a state short of NotifyServiceStatusChange's
  // APC machinery; a stop takes seconds, so a poll is enough.
  while (std::chrono::steady_clock::now() < deadline) {
    state = CurrentState(service);
    if (!state) return Fail(state.error());
    if (*state == SERVICE_STOPPED) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return Fail(Errorf("service {} did not stop within {}s", service::kServiceName,
                     std::chrono::seconds(kStopWait).count()));
}

}  // namespace

std::string ServiceRegistrationElsewhere() { return {}; }

Status InstallService(const InstallOptions& options) {
  std::wstring binary;
  if (options.binary_path.empty()) {
    auto next = AgentNextToThisProgram();
    if (!next) return Fail(next.error());
    binary = *next;
  } else {
    binary = Widen(options.binary_path);
  }
  if (binary.empty() || GetFileAttributesW(binary.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Fail(Errorf("the agent's program '{}' is not there", Narrow(binary)));
  }
  // Quoted, so that a path with spaces is not read as a program and its
  // arguments (the SCM would try "C:\Program.exe" first).
  const std::wstring command_line = L"\"" + binary + L"\"";
  auto scm = OpenManager(SC_MANAGER_CREATE_SERVICE);
  if (!scm) return Fail(scm.error());
  const std::wstring name = Widen(service::kServiceName);
  const std::wstring display = Widen(service::kDisplayName);
  ScHandle service(CreateServiceW(scm->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr,
                                  nullptr, nullptr /* LocalSystem */, nullptr));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_EXISTS) {
      return Fail(Errorf("service {} is installed already", service::kServiceName));
    }
    return Fail(LastError("CreateService"));
  }
  Status configured = Configure(service.get());
  if (configured) configured = AddEventLogSource(binary);
  if (!configured) {
    // No half-registered service is left behind.
    DeleteService(service.get());
    RemoveEventLogSource();
    return configured;
  }
  std::printf("installed service %s (%s)\n", service::kServiceName, Narrow(command_line).c_str());
  return Ok();
}

Status UninstallService() {
  auto scm = OpenManager(SC_MANAGER_CONNECT);
  if (!scm) return Fail(scm.error());
  const std::wstring name = Widen(service::kServiceName);
  ScHandle service(
      OpenServiceW(scm->get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      return Fail(Errorf("service {} is not installed", service::kServiceName));
    }
    return Fail(LastError("OpenService"));
  }
  Status stopped = StopAndWait(service.get());
  // Deleted even when the stop did not finish: the SCM removes it once its
  // process has ended.
  if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return Fail(LastError("DeleteService"));
  }
  RemoveEventLogSource();
  if (!stopped) {
    return Fail(Wrapf(stopped.error(), "{}; it is removed once it has stopped", stopped.error()));
  }
  std::printf("removed service %s\n", service::kServiceName);
  return Ok();
}

}  // namespace dz::ctl
