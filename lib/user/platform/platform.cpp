#include "lib/user/platform/platform.h"
#include "lib/base/path.h"

#include <filesystem>

#include "lib/user/platform/platform_log.h"
#include "lib/utils/data_folder.h"

namespace dz::user::platform {

DZ_COMPONENT_LOGGER(Log, "lib_user_platform")

UserInterface& GetUserInterface() {
  static std::unique_ptr<UserInterface> instance = [] {
    Options options;
    options.system_root = utils::SystemRoot();
    std::error_code ec;
    if (std::filesystem::equivalent(PathFromUtf8(options.system_root), PathFromUtf8("/"), ec)) {
      options.sessions = NewSystemSessions();
    }
    return NewUserPlatform(std::move(options));
  }();
  return *instance;
}

}  // namespace dz::user::platform
