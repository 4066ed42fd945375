// Small file operations of the data folder.
//
// Thread safety: safe anywhere; callers serialise access to one file.

#ifndef DZ_UTILS_FILES_H_
#define DZ_UTILS_FILES_H_

#include <string>
#include <vector>

#include "lib/base/env.h"
#include "lib/base/error.h"
#include "lib/base/file.h"
#include "lib/base/json.h"

namespace dz::utils {

// Opens `path` read-only and reads all of it.
Result<std::string> ReadFileToBytes(const std::string& path);

// Opens `path` with `flags` and `mode`, writes all of `data`, flushes to disk
// and closes: a write in place, so a crash in the middle can leave the file
// empty or half written. A stored file is replaced with ReplaceFile instead.
// Errors: "Failed to open file '<path>' (<cause>)",
// "Failed to write file '<path>' (<cause>)"; a flush failure as it is.
Status WriteFile(const std::string& path, std::string_view data, unsigned flags, unsigned mode);

// Replaces the content of `path` with `data` atomically, so that a crash or a
// power loss at any moment leaves either the old or the new content, never an
// empty or half-written file: the data goes to a fresh file next to `path`
// (".<name>.<random>.tmp"), is flushed, renamed over `path`, and the folder is
// flushed, each step through `env`. The new file keeps the permission bits of
// the file it replaces; a new file gets `mode`. A target the process may not
// write to is refused as a write in place would be, with the open error of
// `path`; every error names `path`, never the temporary.
Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode,
                   Env& env = Env::Default());

// Removes from `folder` the temporaries of atomic replaces (".<name>.<16 hex
// digits>.tmp") that a process killed between creating and renaming one left
// behind. Only regular files with exactly that form of name go; links (never
// followed), folders and every other name stay. Returns the paths removed; a
// file that cannot be removed is skipped, an unreadable folder is an error.
// Call it while no writer of the folder runs (at start-up).
Result<std::vector<std::string>> RemoveStaleTemporaries(const std::string& folder);

// Reads `path` and parses it as JSON.
Result<Json> ReadFileToJson(const std::string& path);

}  // namespace dz::utils

#endif  // DZ_UTILS_FILES_H_
