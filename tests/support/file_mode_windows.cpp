#include "tests/support/file_mode.h"

namespace dz::testing {

// The runtime derives the bits from the read-only attribute alone.
int ReportedMode(int mode) { return (mode & 0200) != 0 ? 0666 : 0444; }

}  // namespace dz::testing
