// Files on Windows: C runtime descriptors over wide (UTF-16) paths, always in
// binary mode (text mode would turn the logger's CRLF into CR CR LF), flushed
// to disk with _commit. Errors carry the Windows code that the runtime kept.
// Windows keeps one permission bit, the read-only attribute: a mode without
// the owner's write bit sets it, and a file's mode reads back as 0666 or 0444.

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
// (_doserrno: the msvcrt that mingw-w64 links has no _get_doserrno.)
int LastCode() {
  unsigned long code = _doserrno;
  return code != 0 ? static_cast<int>(code) : ERROR_INVALID_PARAMETER;
}

void ClearCode() { _doserrno = 0; }

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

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
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) oflags |= _O_EXCL;
  std::wstring wide = Widen(path);
  if (wide.empty()) return Fail(PathError("open", path, ERROR_INVALID_NAME));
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
  // Key files are read here: no copy of them stays behind on the stack.
  struct Cleared {
    char* p;
    size_t n;
    ~Cleared() { SecureZeroMemory(p, n); }
  } cleared{buf, sizeof buf};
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

Result<unsigned> File::Mode() const {
  ClearCode();
  struct _stat64 st {};
  if (_fstat64(fd_, &st) != 0) return Fail(PathError("stat", path_, LastCode()));
  return static_cast<unsigned>(st.st_mode & 0777);
}

Status File::SetMode(unsigned mode) {
  FILE_BASIC_INFO info{};
  HANDLE handle = OsHandle(fd_);
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) {
    return Fail(PathError("chmod", path_, static_cast<int>(GetLastError())));
  }
  if (mode & 0200) {
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Zero times mean "leave unchanged".
  info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
  info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
  if (!SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info)) {
    return Fail(PathError("chmod", path_, static_cast<int>(GetLastError())));
  }
  return Ok();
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

Status RenameFile(const std::string& from, const std::string& to) {
  std::wstring wide_from = Widen(from), wide_to = Widen(to);
  if (wide_from.empty() || wide_to.empty())
    return Fail(PathError("rename", from, ERROR_INVALID_NAME));
  if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(PathError("rename", from, static_cast<int>(GetLastError())));
  }
  return Ok();
}

Status RemoveFile(const std::string& path) {
  std::wstring wide = Widen(path);
  if (wide.empty()) return Fail(PathError("remove", path, ERROR_INVALID_NAME));
  if (!DeleteFileW(wide.c_str())) {
    return Fail(PathError("remove", path, static_cast<int>(GetLastError())));
  }
  return Ok();
}

// NTFS journals its folder entries, and MOVEFILE_WRITE_THROUGH returns only
// once the rename is on the disk.
Status SyncFolder(const std::string&) { return Ok(); }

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
