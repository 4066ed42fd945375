#include <cstdio>
#include <filesystem>
#include <thread>

#include "lib/base/file.h"
#include "lib/base/path.h"
#include "lib/logger/components.h"
#include "lib/logger/logger.h"
#include "lib/logger/stderr_file.h"
#include "lib/service/service.h"
#include "lib/service/service_log.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/files.h"
#include "lib/utils/private_folder.h"

namespace dz::service {

DZ_PACKAGE_LOGGER(Log, "lib_service")

struct Program::State {
  WaitGroup run_group;  // the three threads
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool run_returned = false;
};

Program::Program(StartupSteps steps, utils::DeviceStatusStore& status, Context ctx,
                 CancelFunc cancel, Duration stop_timeout)
    : steps_(std::move(steps)),
      status_(status),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      stop_timeout_(stop_timeout),
      state_(std::make_shared<State>()) {}

Program::~Program() {
  // run() reads this object; make sure it has returned before we go.
  bool started;
  {
    std::lock_guard lock(state_->mu);
    started = state_->started;
  }
  if (!started) return;
  cancel_();
  WaitRunReturned();
}

Status Program::Start() {
  // run() may idle for the life of the process (terminal statuses), so it is
  // not joined; its state is shared so that it can outlive the Program.
  {
    std::lock_guard lock(state_->mu);
    state_->started = true;
  }
  std::thread([this, state = state_] {
    run();
    std::lock_guard lock(state->mu);
    state->run_returned = true;
    state->cv.notify_all();
  }).detach();
  return Ok();
}

void Program::WaitRunReturned() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->run_returned; });
}

void Program::startThread(const ThreadFunc& body) {
  if (!body) return;
  state_->run_group.Add(1);
  std::thread([body, ctx = ctx_, state = state_] {
    body(ctx);
    state->run_group.Done();
  }).detach();
}

namespace {

bool IsTerminalStatus(const std::string& status) {
  return status == utils::kStatusRemoved || status == utils::kStatusSignatureChanged ||
         status == utils::kStatusUuidDuplicated;
}

// A process killed between creating and renaming the temporary of an atomic
// replace leaves that temporary behind, and nothing else ever removes it. No
// thread writes the folder yet.
void ClearStaleTemporaries(const std::string& data_folder) {
  auto removed = utils::RemoveStaleTemporaries(data_folder);
  if (!removed) {
    LOG_WARNING(Log(), "Failed to remove stale temporary files: {}", removed.error());
    return;
  }
  for (const auto& path : *removed) LOG_INFO(Log(), "Removed stale temporary file '{}'", path);
}

}  // namespace

void Program::run() {
  // Until the logs are redirected (step 4) these lines go to standard output.
  auto folder = utils::GetDataFolder();
  if (!folder) {
    LOG_ERROR(Log(), "GetDataFolder failed ({})", folder.error());
    return;
  }
  const std::filesystem::path data = PathFromUtf8(*folder);
  const std::string log_folder = PathToUtf8(data / "log");
  // The logs name the users and their activity: the service's alone.
  if (auto st = Chmod(log_folder, 0700); !st) {
    LOG_ERROR(Log(), "Failed to change log folder to proper permission: {}", st.error());
  }
  if (!logger::InitStdErrFile(PathToUtf8(data / "log" / "stderr.txt"))) {
    LOG_ERROR(Log(), "InitStdErrFile failed");
    return;
  }
  // Started by hand, the agent's terminal says where to look; under a
  // service manager the line reaches its journal.
  std::printf("dedeza-zivodez %s: logging to %s\n", std::string(kAgentVersion).c_str(),
              PathToUtf8(data / "log" / "service.log").c_str());
  std::fflush(stdout);
  logger::ResetLogPathAndLogLevel(PathToUtf8(data / "log" / "service.log"),
                                  PathToUtf8(data / "component.debug"));
  LOG_INFO(Log(), "====== Start service: {} ======", kAgentVersion);
  // The keys, the logs and the lock file: the service's alone, whatever an
  // operator or an older installation left. A failed repair is logged.
  (void)utils::KeepFolderPrivate(*folder);
  if (steps_.record_start) steps_.record_start();

  std::error_code ignored;
  std::filesystem::remove_all(data / "installers", ignored);
  ClearStaleTemporaries(*folder);

  if (steps_.update_config && !steps_.update_config()) {
    LOG_ERROR(Log(), "updater.ConfigUpdater failed");
    return;
  }

  if (steps_.check_device_signature) {
    auto changed = steps_.check_device_signature();
    if (!changed) {
      LOG_ERROR(Log(), "checkDeviceSignature failed ({})", changed.error());
      return;
    }
    if (*changed) {
      if (auto st = status_.SetDeviceStatus(utils::kStatusSignatureChanged); !st) {
        LOG_ERROR(Log(), "SetDeviceStatus failed ({})", st.error());
      }
      if (steps_.do_quit) steps_.do_quit();
      return;
    }
  }

  if (auto st = status_.ReloadDeviceStatus(); !st) {
    LOG_ERROR(Log(), "ReloadDeviceStatus failed ({})", st.error());
    return;
  }
  const std::string status = status_.GetDeviceStatus();
  LOG_INFO(Log(), "Service start with status '{}'", status);

  const char* next = status == utils::kStatusNewlyInstalled ? utils::kStatusRebootNeeded
                     : status == utils::kStatusRebootNeeded ? utils::kStatusInit
                                                            : nullptr;
  if (next) {
    if (auto st = status_.SetDeviceStatus(next); !st) {
      LOG_ERROR(Log(), "SetDeviceStatus failed ({})", st.error());
      return;
    }
  }

  if (IsTerminalStatus(status)) {
    // The device is gone: serve neither the directory nor the sign-in pipe.
    // Sleeping on the service context costs nothing and ends with the process.
    ctx_.Wait();
    return;
  }

  if (steps_.init_random_db) {
    if (auto st = steps_.init_random_db(); !st) {
      LOG_ERROR(Log(), "Unable to init random db ({})", st.error());
      return;
    }
  }
  if (steps_.init_activity_db) {
    if (auto st = steps_.init_activity_db(); !st) {
      LOG_ERROR(Log(), "Unable to init activity db ({})", st.error());
      return;
    }
  }
  if (steps_.update_if_agent_upgraded) steps_.update_if_agent_upgraded();

  startThread(steps_.ipc_thread);
  startThread(steps_.websocket_thread);
  startThread(steps_.sync_thread);
  state_->run_group.Wait();
}

Status Program::Stop() {
  LOG_INFO(Log(), "Service stopping ...");
  cancel_();
  if (!state_->run_group.WaitFor(stop_timeout_)) {
    LOG_WARNING(Log(), "stopping service timeout");
  }
  LOG_INFO(Log(), "====== Stop service: {} ======", kAgentVersion);
  if (status_.GetDeviceStatus() == utils::kStatusRebootNeeded) {
    (void)status_.SetDeviceStatus(utils::kStatusInit);
  }
  return Ok();
}

}  // namespace dz::service
