// No thread states are read here: the published id alone orders the steps.

#include <windows.h>

#include "tests/support/thread_state.h"

namespace dz::testing {

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

bool WaitUntilAsleep(uint64_t, std::chrono::seconds) { return true; }

}  // namespace dz::testing
