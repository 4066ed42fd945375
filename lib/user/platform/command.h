// Runs one of the account tools and reports how it ended.
//
// Thread safety: RunTool may be called from any thread.

#ifndef DZ_USER_PLATFORM_COMMAND_H_
#define DZ_USER_PLATFORM_COMMAND_H_

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace dz::user::platform {

struct ToolResult {
  int exit_status = 0;  // 128 + signal number when killed
  std::string stderr_text;
};

// Runs the system tool `argv[0]` (a bare name found in the system's own
// program folders, never through a shell) with `argv`, standard input
// empty, in the C locale. An error only when it could not be started.
Result<ToolResult> RunTool(const std::vector<std::string>& argv);

}  // namespace dz::user::platform

#endif  // DZ_USER_PLATFORM_COMMAND_H_
