/*
 * Writes state files either by replacing the whole file through a sibling with ".tmp" added to its
 * name, or by appending one line; the first step that fails ends the call with its error.
 */
#include "tools/directory_emulator/state_file.h"

#include <string>

#include "lib/base/file.h"

namespace dz::emulator {

Status WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                           unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    auto file = File::Open(tmp.string(), kOpenWrite | kOpenCreate | kOpenTruncate, mode);
    if (!file) return Fail(file.error());
    if (auto st = file->Write(content); !st) return st;
    if (auto st = file->Sync(); !st) return st;
    if (auto st = file->Close(); !st) return st;
  }
  // The mode given at open counts only for a newly created file and is cut by the umask, so a
  // leftover temporary file could carry other bits into place.
  if (auto st = Chmod(tmp.string(), mode); !st) return st;
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Fail(Errorf("rename {}: {}", path.string(), ec.message()));
  return Ok();
}

Status AppendLine(const std::filesystem::path& path, std::string_view line) {
  auto file = File::Open(path.string(), kOpenWrite | kOpenCreate | kOpenAppend, 0600);
  if (!file) return Fail(file.error());
  std::string text(line);
  text.push_back('\n');
  if (auto st = file->Write(text); !st) return st;
  return file->Close();
}

}  // namespace dz::emulator
