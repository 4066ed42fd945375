#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/file.h"
#include "lib/utils/data_folder.h"
#include "tools/ctl/ctl.h"

namespace dz::ctl {
namespace {

constexpr const char* kKeys[] = {"tenant",           "domain",         "report_status_period",
                                 "2way_sync_period", "login_timeout",  "file_protection",
                                 "agent_version",    "config_version", "verifierdb_version"};
constexpr const char* kFiles[] = {"device_signature", "private.key", "k2",
                                  "data/verifier.db", "random.db",   "activity.db",
                                  "quit_manager"};
constexpr size_t kLastErrors = 5;

std::string Describe(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? "absent" : std::to_string(size) + " bytes";
}

// The last error-level lines of service.log.
std::vector<std::string> LastErrors(const std::filesystem::path& log) {
  std::vector<std::string> errors;
  auto text = ReadFileToString(log.string());
  if (!text) return errors;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (line.find(" level=error ") != std::string::npos ||
        line.find(" level=fatal ") != std::string::npos) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      errors.push_back(std::move(line));
      if (errors.size() > kLastErrors) errors.erase(errors.begin());
    }
    start = end + 1;
  }
  return errors;
}

}  // namespace

Status PrintStatus() {
  auto folder = utils::GetDataFolder();
  if (!folder) return Fail(folder.error());
  const std::filesystem::path data(*folder);
  if (!std::filesystem::is_directory(data)) return Fail(Errorf("no data folder at '{}'", *folder));

  auto status = ReadFileToString((data / "device_status").string());
  std::printf("data folder:   %s\n", folder->c_str());
  std::printf("device status: %s\n", status ? status->c_str() : "(no status file)");
  for (const char* key : kKeys) {
    auto value = ReadFileToString((data / key).string());
    if (value) std::printf("%-21s %s\n", (std::string(key) + ":").c_str(), value->c_str());
  }
  for (const char* file : kFiles) {
    std::printf("%-21s %s\n", (std::string(file) + ":").c_str(), Describe(data / file).c_str());
  }
  auto errors = LastErrors(data / "log" / "service.log");
  std::printf("last errors:   %s\n", errors.empty() ? "none" : "");
  for (const auto& line : errors) std::printf("  %s\n", line.c_str());
  return Ok();
}

}  // namespace dz::ctl
