// Tails of the product's log files for the log report.
//
// Thread safety: reads files only; safe anywhere.

#ifndef DZ_LOGGER_COLLECT_H_
#define DZ_LOGGER_COLLECT_H_

#include <map>
#include <string>
#include <vector>

namespace dz::logger {

constexpr size_t kCollectTailLines = 50;

// For each of install.log, servicectrl.log, stderr.txt, service.log and
// login.log found in `folder`: its last 50 lines, trimmed; a line that records
// an earlier upload (">>> [deviceLog]") is replaced by "[deviceLog] (content)".
std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder);

}  // namespace dz::logger

#endif  // DZ_LOGGER_COLLECT_H_
