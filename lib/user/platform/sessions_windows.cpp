// The Windows sessions (WTS) are not built yet: listing and ending a
// session fail naming that gap.

#include "lib/base/not_built_windows.h"
#include "lib/user/platform/platform.h"

namespace dz::user::platform {
namespace {

constexpr std::string_view kGap = "sign-in sessions (WTS)";

class NotBuiltSessions : public SessionSource {
 public:
  Result<std::vector<Session>> List() override { return Fail(NotBuiltForWindows(kGap)); }
  Status Terminate(const std::string&) override { return Fail(NotBuiltForWindows(kGap)); }
};

}  // namespace

std::unique_ptr<SessionSource> NewSystemSessions() { return std::make_unique<NotBuiltSessions>(); }

}  // namespace dz::user::platform
