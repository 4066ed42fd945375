// The Windows installer run (the package's Authenticode check, then
// `msiexec /i … /qn` detached from the service) is not built yet: each step
// fails naming that gap, so no package is ever taken for installed.

#include "lib/auto_update/auto_update.h"
#include "lib/base/not_built_windows.h"

namespace dz::auto_update::platform {
namespace {

constexpr std::string_view kGap = "the installer run (Authenticode, msiexec)";

}  // namespace

Status PrepareFolder(const std::string&) { return Fail(NotBuiltForWindows(kGap)); }
bool IsPrivateFile(const std::string&) { return false; }
bool UnderSystemd() { return false; }
Status StartDetached(const std::vector<std::string>&) { return Fail(NotBuiltForWindows(kGap)); }
Status RunAndWait(const std::vector<std::string>&) { return Fail(NotBuiltForWindows(kGap)); }
void SetTrustDefaults(Settings&) {}
Status VerifyPublisherSignature(const std::string&, const Settings&) {
  return Fail(NotBuiltForWindows(kGap));
}

}  // namespace dz::auto_update::platform
