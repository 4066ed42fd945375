// Files on Windows: C runtime descriptors over wide (UTF-16) paths, always in
// binary mode (text mode would turn the logger's CRLF into CR CR LF), flushed
// to disk with _commit. Errors carry the Windows code that the runtime kept.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>
#include <utility>

#include "lib/base/file.h"
#include "lib/base/utf16_windows.h"

namespace dz {
namespace {

// The Windows code behind the runtime's last failure; a failure the runtime
// found itself (no system call failed) reads as an invalid parameter.
int LastCode() {
  unsigned long code = 0;
  _get_doserrno(&code);
  return code != 0 ? static_cast<int>(code) : ERROR_INVALID_PARAMETER;
}

void ClearCode() { _set_doserrno(0); }

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Result<File> File::Open(const std::string& path, unsigned flags, unsigned mode) {
  int oflags = _O_BINARY | _O_NOINHERIT;
  if ((flags & kOpenRead) && (flags & (kOpenWrite | kOpenAppend))) {
    oflags |= _O_RDWR;
  } else if (flags & (kOpenWrite | kOpenAppend)) {
    oflags |= _O_WRONLY;
  } else {
    oflags |= _O_RDONLY;
  }
  if (flags & kOpenCreate) oflags |= _O_CREAT;
  if (flags & kOpenTruncate) oflags |= _O_TRUNC;
  if (flags & kOpenAppend) oflags |= _O_APPEND;
  std::wstring wide = Widen(path);
  if (wide.empty()) return Fail(PathError("open", path, ERROR_INVALID_NAME));
  // Windows keeps one permission bit: a file created without the owner's
  // write bit is read-only.
  int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  ClearCode();
  int fd = _wopen(wide.c_str(), oflags, pmode);
  if (fd < 0) return Fail(PathError("open", path, LastCode()));
  return File(fd, path);
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    ClearCode();
    int n = _write(fd_, data.data(), chunk);
    if (n < 0) return Fail(PathError("write", path_, LastCode()));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> File::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    ClearCode();
    int n = _read(fd_, buf, sizeof buf);
    if (n < 0) return Fail(PathError("read", path_, LastCode()));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<int64_t> File::Size() const {
  ClearCode();
  __int64 size = _filelengthi64(fd_);
  if (size < 0) return Fail(PathError("stat", path_, LastCode()));
  return static_cast<int64_t>(size);
}

Status File::Sync() {
  ClearCode();
  if (_commit(fd_) != 0) return Fail(PathError("sync", path_, LastCode()));
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Ok();
  int fd = std::exchange(fd_, -1);
  ClearCode();
  if (_close(fd) != 0) return Fail(PathError("close", path_, LastCode()));
  return Ok();
}

Result<std::string> ReadFileToString(const std::string& path) {
  auto file = File::Open(path, kOpenRead);
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

Status Chmod(const std::string& path, unsigned mode) {
  std::wstring wide = Widen(path);
  ClearCode();
  if (wide.empty() ||
      _wchmod(wide.c_str(), (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD) != 0) {
    return Fail(PathError("chmod", path, wide.empty() ? ERROR_INVALID_NAME : LastCode()));
  }
  return Ok();
}

}  // namespace dz
