// Command-line tools and the libraries' log lines.
//
// Until ResetLogPathAndLogLevel runs, loggers write every entry of level info
// or more severe to standard output, which is right for the agent started by
// hand and wrong for a tool: its standard output is its answer (`ctl status
// --json`), and the operator asked for that answer, not for the libraries'
// running commentary, which belongs in the agent's own log.
//
// Thread safety: may be called at any time; a tool calls it first thing.

#ifndef DZ_LOGGER_TERMINAL_H_
#define DZ_LOGGER_TERMINAL_H_

#include "lib/logger/logger.h"

namespace dz::logger {

// Until a reset, every logger (those created later too) writes only entries
// of `most_verbose` or more severe, to standard error.
void UseTerminal(Level most_verbose);

}  // namespace dz::logger

#endif  // DZ_LOGGER_TERMINAL_H_
