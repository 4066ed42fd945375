// The standard-error file: stderr.txt in the log folder, which also becomes the
// process's standard-error stream, so crashes and library chatter land there.
//
// Thread safety: WriteStderrFile may be called from any thread.

#ifndef DZ_LOGGER_STDERR_FILE_H_
#define DZ_LOGGER_STDERR_FILE_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/time.h"

namespace dz::logger {

// Opens `path` for appending (mode 0666), writes the "Init at <time>" banner
// and makes it the standard-error stream.
Status InitStdErrFile(const std::string& path);

// Writes `text` and CRLF to the standard-error file; failures are ignored.
// Before InitStdErrFile the text goes to the process's standard error.
void WriteStderrFile(std::string_view text);

// "2026-12-15 02:12:21.5 +0000 UTC m=+0.001234567": date, time with the
// fraction's trailing zeros dropped, offset, zone and the monotonic reading.
std::string FormatInitTime(WallTime t, Duration monotonic);

}  // namespace dz::logger

#endif  // DZ_LOGGER_STDERR_FILE_H_
