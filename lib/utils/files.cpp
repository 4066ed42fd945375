#include "lib/utils/files.h"

#include "lib/base/json.h"

namespace dz::utils {

Result<std::string> ReadFileToBytes(const std::string& path) { return ReadFileToString(path); }

Status WriteFile(const std::string& path, std::string_view data, unsigned flags, unsigned mode) {
  auto file = File::Open(path, flags, mode);
  if (!file) return Fail(Wrapf(file.error(), "Failed to open file '{}' ({})", path, file.error()));
  if (auto st = file->Write(data); !st) {
    return Fail(Wrapf(st.error(), "Failed to write file '{}' ({})", path, st.error()));
  }
  if (auto st = file->Sync(); !st) return st;
  (void)file->Close();  // a close failure is ignored: the data is on disk
  return Ok();
}

Result<nlohmann::json> ReadFileToJson(const std::string& path) {
  auto bytes = ReadFileToBytes(path);
  if (!bytes) return Fail(bytes.error());
  return ParseJson(*bytes);
}

}  // namespace dz::utils
