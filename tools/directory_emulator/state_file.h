// Files of the emulator's state folder.
//
// Thread safety: plain functions; callers serialise writers of one file.

#ifndef DZ_TOOLS_DIRECTORY_EMULATOR_STATE_FILE_H_
#define DZ_TOOLS_DIRECTORY_EMULATOR_STATE_FILE_H_

#include <filesystem>
#include <string_view>

#include "lib/base/error.h"

namespace dz::emulator {

// Replaces `path` as a whole: a temporary file in the same folder is
// written, flushed and renamed over it, so a crash leaves the old or the new
// content, never a mix.
Status WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                           unsigned mode);

// Appends `line` and a line break to `path` (created 0600) and flushes.
Status AppendLine(const std::filesystem::path& path, std::string_view line);

}  // namespace dz::emulator

#endif  // DZ_TOOLS_DIRECTORY_EMULATOR_STATE_FILE_H_
