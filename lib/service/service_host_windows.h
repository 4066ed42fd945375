// The Windows service host's moving parts, apart from the service control
// manager so that tests drive them directly: the control handler (stop and
// shutdown lead to Stop), the status it reports, the console's Ctrl-C
// handler, and the body of the service's main function.
//
// Included by service_windows.cpp and its tests only.
//
// Thread safety: ServiceControl is safe to use from the dispatcher's thread,
// the service's main thread and a console handler's thread at once.

#ifndef DZ_SERVICE_SERVICE_HOST_WINDOWS_H_
#define DZ_SERVICE_SERVICE_HOST_WINDOWS_H_

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "lib/base/error.h"
#include "lib/service/service.h"

namespace dz::service {

// The wait hints the host reports: the SCM gives a pending state this long
// before it considers the service hung. Stop is bounded by kStopTimeout;
// the hint leaves room for the stop line and the status file.
inline constexpr DWORD kStartWaitHintMs = 10'000;
inline constexpr DWORD kStopWaitHintMs =
    static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout).count()) +
    5'000;

class ServiceControl {
 public:
  // Hands a status to the SCM (SetServiceStatus); tests record it instead.
  using Reporter = std::function<void(const SERVICE_STATUS&)>;

  explicit ServiceControl(Reporter report);

  // Reports `state`. The pending states carry `wait_hint_ms` and a
  // check point that grows with every report; RUNNING accepts stop and
  // shutdown, the other states accept no control.
  void Report(DWORD state, DWORD wait_hint_ms = 0, DWORD exit_code = NO_ERROR);

  // Asks the service to stop (once; later requests do nothing).
  // Returns true for the request that took effect.
  bool RequestStop();
  // RequestStop for the service control handler: the request that takes
  // effect also reports STOP_PENDING, before the main thread can report
  // anything after it, so its STOPPED never comes first.
  bool RequestStopAndReportPending(DWORD wait_hint_ms);
  void WaitForStopRequest();
  bool StopRequested();

  // Marks the stop sequence finished (the console's close handler waits
  // for it before the system ends the process).
  void MarkStopped();
  // False when `timeout` passed first.
  bool WaitStopped(std::chrono::milliseconds timeout);

  // The last status reported.
  SERVICE_STATUS LastStatus();

 private:
  void reportInOrder(DWORD state, DWORD wait_hint_ms, DWORD exit_code);

  Reporter report_;
  std::mutex report_mu_;  // held over each report, taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  SERVICE_STATUS status_{};
  bool stop_requested_ = false;
  bool stopped_ = false;
};

// The HandlerEx the host registers; `context` is the ServiceControl.
// SERVICE_CONTROL_STOP and SERVICE_CONTROL_SHUTDOWN report STOP_PENDING and
// ask for the stop; INTERROGATE is answered with the last status; any other
// control is not implemented.
DWORD WINAPI HandleServiceControl(DWORD control, DWORD event_type, void* event_data, void* context);

// The console's handler for a run started by hand: Ctrl-C, Ctrl-Break and
// closing the console (or logging off, shutting down) ask `control` for the
// stop. For the last three the system ends the process when the handler
// returns, so the handler waits for the stop sequence to finish first.
BOOL HandleConsoleControl(ServiceControl& control, DWORD event);

// What the service's main function does once its handler is registered:
// START_PENDING, Start, RUNNING, wait for the stop request, Stop
// (STOP_PENDING was reported by the handler), STOPPED. A failed Start is
// reported as STOPPED with ERROR_SERVICE_SPECIFIC_ERROR and returned.
Status RunUnderControl(Program& program, ServiceControl& control);

}  // namespace dz::service

#endif  // DZ_SERVICE_SERVICE_HOST_WINDOWS_H_
