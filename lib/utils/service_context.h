// The process-wide cancellation context: cancelled once, by the service's
// Stop; every long-running loop watches it.
//
// Thread safety: safe anywhere.

#ifndef DZ_UTILS_SERVICE_CONTEXT_H_
#define DZ_UTILS_SERVICE_CONTEXT_H_

#include "lib/base/context.h"

namespace dz::utils {

// The context itself.
const Context& ServiceContext();
// Cancels it (the service is stopping).
void CancelService();
// True once CancelService ran. Never blocks.
bool IsServiceAborted();

}  // namespace dz::utils

#endif  // DZ_UTILS_SERVICE_CONTEXT_H_
