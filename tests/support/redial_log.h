// Reads the dialling loop's waits out of an agent's service.log.

#ifndef DZ_TESTS_SUPPORT_REDIAL_LOG_H_
#define DZ_TESTS_SUPPORT_REDIAL_LOG_H_

#include <regex>
#include <string>
#include <vector>

namespace dz::testing {

// The waits of the "sleep 2.417s" lines, in seconds, in the order logged.
inline std::vector<double> RedialWaits(const std::string& log) {
  static const std::regex line(R"(msg="sleep (\d+(\.\d+)?)s")");
  std::vector<double> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stod((*it)[1]));
  }
  return out;
}

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_REDIAL_LOG_H_
