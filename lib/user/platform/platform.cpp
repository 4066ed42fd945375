#include "lib/user/platform/platform.h"
#include "lib/logger/components.h"

#include <filesystem>

#include "lib/user/platform/platform_log.h"
#include "lib/utils/data_folder.h"

namespace dz::user::platform {

DZ_PACKAGE_LOGGER(Log, "lib_user_platform")

UserInterface& GetUserInterface() {
  static std::unique_ptr<UserInterface> instance = [] {
    Options options;
    options.system_root = utils::SystemRoot();
    std::error_code ec;
    if (std::filesystem::equivalent(options.system_root, "/", ec)) {
      options.sessions = NewSystemSessions();
    }
    return NewUserPlatform(std::move(options));
  }();
  return *instance;
}

}  // namespace dz::user::platform
