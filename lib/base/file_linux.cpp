/*
 * Implements File and the path operations directly on POSIX calls, turning each failure into a
 * PathError built from errno. Open hands back a File that owns the descriptor, Write and ReadAll
 * advance its kernel offset, and Close gives it up.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "lib/base/file.h"

namespace dz {

Result<File> File::Open(const std::string& path, unsigned flags, unsigned mode) {
  // Set in the open call itself, so a fork and exec on another thread cannot inherit the
  // descriptor in between.
  int oflags = O_CLOEXEC;
  // kOpenAppend counts as writing: with kOpenRead it gives O_RDWR, alone O_WRONLY.
  if ((flags & kOpenRead) && (flags & (kOpenWrite | kOpenAppend))) {
    oflags |= O_RDWR;
  } else if (flags & (kOpenWrite | kOpenAppend)) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  if (flags & kOpenExclusive) oflags |= O_EXCL;
  if (flags & kOpenAppend) oflags |= O_APPEND;
  int fd;
  do {
    // The umask still trims `mode` here: 0666 under umask 022 creates 0644.
    fd = ::open(path.c_str(), oflags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return File(fd, path);
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    // A short write leaves the rest for the next round: 4 of 10 bytes taken, 6 remain. After an
    // error, the bytes already written stay in the file.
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
    // Runs on the error return too; unlike memset, explicit_bzero is not optimised away as a dead
    // store.
    ~Cleared() { ::explicit_bzero(p, n); }
  } cleared{buf, sizeof buf};
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path_, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<unsigned> File::Mode() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
  // Drops the file type but keeps the setuid, setgid and sticky bits: 0100644 reads as 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

Status File::SetMode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return Fail(PathError("chmod", path_, errno));
  return Ok();
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Fail(PathError("sync", path_, errno));
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Ok();
  // Forgotten before closing, because Linux frees the descriptor even when close fails, and a
  // second close could hit a file opened since. Later calls return Ok.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(PathError("close", path_, errno));
  return Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from, errno));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return Ok();
}

Status SyncFolder(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  int rc = ::fsync(fd);
  // Saved now, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("sync", path, err));
  return Ok();
}

Status Chmod(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  return Ok();
}

}  // namespace dz
