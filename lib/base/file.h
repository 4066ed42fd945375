// Files through one small portable interface.
//
// Every file the agent writes goes through File: open with explicit flags and
// mode, write everything, flush to disk, close. Errors are PathError values
// ("open <path>: no such file or directory"), so Is(err, ErrNotExist()) works.
//
// Thread safety: a File is owned by one thread at a time.

#ifndef DZ_BASE_FILE_H_
#define DZ_BASE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace dz {

// Open flags, combined with |.
enum OpenFlags : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,
  kOpenTruncate = 1u << 3,
  kOpenAppend = 1u << 4,
  // With kOpenCreate: fail when the path exists (a link included).
  kOpenExclusive = 1u << 5,
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path`; `mode` (0600, 0644, ...) applies when the file is created.
  static Result<File> Open(const std::string& path, unsigned flags, unsigned mode = 0600);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Writes all of `data` (looping over short writes).
  Status Write(std::string_view data);
  // Reads the rest of the file.
  Result<std::string> ReadAll();
  Result<int64_t> Size() const;
  // The permission bits of the open file (0600, ...), and setting them
  // exactly (the process's umask does not apply).
  Result<unsigned> Mode() const;
  Status SetMode(unsigned mode);
  // Flushes the file's data to the disk.
  Status Sync();
  Status Close();

  // The platform descriptor (POSIX fd or Windows CRT fd); -1 when closed.
  int native() const { return fd_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Reads a whole file.
Result<std::string> ReadFileToString(const std::string& path);

// Renames `from` to `to`, replacing `to` in one step when it exists. Both
// must be on the same file system.
Status RenameFile(const std::string& from, const std::string& to);

// Removes the file `path`.
Status RemoveFile(const std::string& path);

// Flushes the folder's entries (a rename or a new name) to the disk; nothing
// on platforms that keep entries durable by themselves.
Status SyncFolder(const std::string& path);

// Sets the permission bits of `path` (on Windows: only the read-only attribute).
Status Chmod(const std::string& path, unsigned mode);

}  // namespace dz

#endif  // DZ_BASE_FILE_H_
