#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>

#include "lib/user/platform/platform.h"

namespace dz::user::platform {

namespace {

// Frees what sd-login hands out.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Sessions of systemd-logind: sd-login reads them from /run/systemd, and
// D-Bus TerminateSession ends one. Where logind does not run, the session
// folder is absent and there are no sessions.
class LogindSessions : public SessionSource {
 public:
  Result<std::vector<Session>> List() override {
    char** ids = nullptr;
    int n = sd_get_sessions(&ids);
    if (n == -ENOENT) return std::vector<Session>{};
    if (n < 0) return Fail(Wrapf(SysError(-n), "sd_get_sessions ({})", SysError(-n)));
    std::vector<Session> out;
    Status status;
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<char, FreeDeleter> id(ids[i]);
      if (!status) continue;  // keep freeing the rest
      uid_t uid = 0;
      int rc = sd_session_get_uid(id.get(), &uid);
      if (rc == -ENXIO || rc == -ENOENT) continue;  // ended meanwhile
      if (rc < 0) {
        status =
            Fail(Wrapf(SysError(-rc), "sd_session_get_username {} ({})", id.get(), SysError(-rc)));
        continue;
      }
      out.push_back(Session{id.get(), static_cast<int64_t>(uid)});
    }
    std::free(ids);
    if (!status) return Fail(status.error());
    return out;
  }

  Status Terminate(const std::string& id) override {
    sd_bus* bus = nullptr;
    int rc = sd_bus_open_system(&bus);
    if (rc < 0) return Fail(Wrapf(SysError(-rc), "sd_bus_open_system ({})", SysError(-rc)));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "TerminateSession", &error, nullptr,
                            "s", id.c_str());
    Status result;
    if (rc < 0) {
      result = Fail(Errorf("TerminateSession {}: {}", id,
                           error.message ? error.message : SysError(-rc).message()));
    }
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return result;
  }
};

}  // namespace

std::unique_ptr<SessionSource> NewSystemSessions() { return std::make_unique<LogindSessions>(); }

}  // namespace dz::user::platform
