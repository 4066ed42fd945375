/*
 * Answers the machine identifier calls on Linux from files under SystemRoot(), the process
 * environment and the host name. Registry outcomes are mapped onto the file system: a directory
 * plays the key and a file in it the value.
 */
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "lib/base/file.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/machine.h"

namespace dz::utils {
namespace {
std::string RootPath(const std::string& relative) {
  return (std::filesystem::path(SystemRoot()) / relative).string();
}
}  // namespace

Result<std::string> GetMachineGuid() {
  std::string path = RootPath("etc/machine-id");
  auto content = ReadFileToString(path);
  if (!content) return Fail(content.error());
  std::string hex;
  for (char c : *content) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      return Fail(Errorf("invalid machine id in '{}'", path));
    }
  }
  // The cuts below need exactly 32 digits: groups of 8, 4, 4 and 4 end at position 20, and the
  // last group takes the remaining 12.
  if (hex.size() != 32) return Fail(Errorf("invalid machine id in '{}'", path));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<RegistryValue> ReadCustomUuidPrefixValue() {
  std::filesystem::path key = RootPath("etc/Brevane/VuzuViruvoviZerizAvazud");
  std::error_code ec;
  // Something other than a directory here gives false with no error and counts as a missing key.
  if (!std::filesystem::is_directory(key, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Error(ec.message()));
    return RegistryValue{RegistryLookup::kKeyMissing, ""};
  }
  auto value = ReadFileToString((key / "CustomUUIDPrefix").string());
  if (!value) {
    if (Is(value.error(), ErrNotExist())) return RegistryValue{RegistryLookup::kValueMissing, ""};
    return RegistryValue{RegistryLookup::kValueUnreadable, value.error().message()};
  }
  // A registry value never ends in a line end, but a file written with echo or
  // an editor does; that one line end is not part of the identifier.
  std::string text = std::move(*value);
  // The longer ending is tested first, since "\r\n" also ends in '\n' and would leave its '\r'
  // behind. "AB\n\n" keeps one '\n'.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return RegistryValue{RegistryLookup::kFound, std::move(text)};
}

bool LookupEnvironment(const std::string& name, std::string& value) {
  if (const char* env = std::getenv(name.c_str())) {
    value = env;
    return true;
  }
  if (name == "COMPUTERNAME") {
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
    // cut without a terminator.
    if (gethostname(host, sizeof host - 1) == 0) {
      value = host;
      return true;
    }
  }
  return false;
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

}  // namespace dz::utils
