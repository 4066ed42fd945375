/*
 * Turns the configured override into the text callers get. The platform part reads the raw value,
 * then either the machine GUID replaces it or its references are expanded. Absence and failure
 * both end in an empty string, and only the log tells them apart.
 */
#include "lib/utils/machine.h"

#include <algorithm>
#include <cctype>

#include "lib/utils/utils_log.h"

namespace dz::utils {

// Expanded text is appended without another scan, so a '%' inside a variable's value is left
// alone. With X unset and HOME=/r, "a%X%HOME%" first keeps "%X", then finds "%HOME%" from the
// second '%' and gives "a%X/r".
std::string ExpandEnvironment(const std::string& value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    size_t open = value.find('%', i);
    size_t close = open == std::string::npos ? open : value.find('%', open + 1);
    if (close == std::string::npos) {
      out.append(value, i, std::string::npos);
      break;
    }
    out.append(value, i, open - i);
    std::string name = value.substr(open + 1, close - open - 1);
    std::string expanded;
    if (!name.empty() && LookupEnvironment(name, expanded)) {
      out += expanded;
      i = close + 1;
    } else {
      // Not a known variable: keep the first '%' and rescan from the second.
      out += value.substr(open, close - open);
      i = close;
    }
  }
  return out;
}

std::string GetCustomBiosUUIDPrefix() {
  auto read = ReadCustomUuidPrefixValue();
  if (!read) {
    LOG_ERROR(Log(), "reg.OpenKey failed, {}", read.error());
    return "";
  }
  switch (read->lookup) {
    case RegistryLookup::kKeyMissing:
      LOG_INFO(Log(), "Registry VuzuViruvoviZerizAvazud does not exists");
      return "";
    case RegistryLookup::kValueMissing:
      LOG_INFO(Log(), "Key CustomUUIDPrefix does not exists");
      return "";
    case RegistryLookup::kValueUnreadable:
      LOG_ERROR(Log(), "reg.GetStringValue failed, {}", read->value);
      return "";
    case RegistryLookup::kFound:
      break;
  }
  std::string upper = read->value;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The whole value must match. The upper-cased copy serves this test only; expansion gets the
  // original letter case.
  if (upper == kMachineGuidPlaceholder) {
    auto guid = GetMachineGuid();
    if (!guid) {
      LOG_ERROR(Log(), "getMachineGuid failed, {}", guid.error());
      return "";
    }
    return *guid;
  }
  return ExpandEnvironment(read->value);
}

}  // namespace dz::utils
