/*
 * Reads a fixed list of log files from a folder and maps each readable file's name to its cleaned
 * last lines.
 */
#include "lib/logger/collect.h"

#include <string_view>

#include "lib/base/file.h"

namespace dz::logger {
namespace {

constexpr const char* kCollectedFiles[] = {"install.log", "servicectrl.log", "stderr.txt",
                                           "service.log", "login.log"};

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder) {
  std::map<std::string, std::vector<std::string>> result;
  for (const char* name : kCollectedFiles) {
    auto content = ReadFileToString(folder + "/" + name);
    // An unreadable file gets no entry, while an empty one gets a single empty line.
    if (!content) continue;
    std::vector<std::string_view> lines;
    std::string_view rest = *content;
    for (;;) {
      size_t nl = rest.find('\n');
      // Text after the last newline counts as a line too, so "a\nb\n" gives "a", "b" and an empty
      // one.
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // With 120 lines the copy starts at index 70; the comparison keeps the unsigned subtraction
    // from wrapping on short files.
    size_t first = lines.size() > kCollectTailLines ? lines.size() - kCollectTailLines : 0;
    std::vector<std::string>& out = result[name];
    for (size_t i = first; i < lines.size(); ++i) {
      if (lines[i].find(">>> [deviceLog]") != std::string_view::npos) {
        out.emplace_back("[deviceLog] (content)");
      } else {
        out.emplace_back(TrimSpace(lines[i]));
      }
    }
  }
  return result;
}

}  // namespace dz::logger
