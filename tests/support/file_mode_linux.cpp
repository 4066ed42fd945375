/*
 * Linux keeps permission bits as set, so the mode passes through unchanged.
 */
#include "tests/support/file_mode.h"

namespace dz::testing {

int ReportedMode(int mode) { return mode; }

}  // namespace dz::testing
