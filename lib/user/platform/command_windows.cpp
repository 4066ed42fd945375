// Windows changes accounts through its API, not through tools; the account
// backend that decides which (if any) tool it runs is not built yet.

#include "lib/base/not_built_windows.h"
#include "lib/user/platform/command.h"

namespace dz::user::platform {

Result<ToolResult> RunTool(const std::vector<std::string>&) {
  return Fail(NotBuiltForWindows("account tools"));
}

}  // namespace dz::user::platform
