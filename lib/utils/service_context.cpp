/*
 * Holds one cancellable context for the process and its cancel function, created together on first
 * use.
 */
#include "lib/utils/service_context.h"

namespace dz::utils {
namespace {
struct ServiceCancel {
  std::pair<Context, CancelFunc> pair = Context::WithCancel(Context::Background());
};
ServiceCancel& Instance() {
  // Never deleted, so threads still running at exit can keep using it.
  static auto* instance = new ServiceCancel();
  return *instance;
}
}  // namespace

const Context& ServiceContext() { return Instance().pair.first; }
void CancelService() { Instance().pair.second(); }
bool IsServiceAborted() { return ServiceContext().Done(); }

}  // namespace dz::utils
