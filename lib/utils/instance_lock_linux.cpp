// Linux: an open-file-description lock, which belongs to the open file rather
// than the process, so no other descriptor of the agent can drop it by
// closing, and F_OFD_GETLK tests it without taking it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/utils/instance_lock.h"

namespace dz::utils {
namespace {

struct flock InstanceByte(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kInstanceLockOffset;
  fl.l_len = 1;
  return fl;
}

}  // namespace

Result<bool> TryLockInstanceByte(const File& file) {
  struct flock fl = InstanceByte(F_WRLCK);
  for (;;) {
    if (::fcntl(file.native(), F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return Fail(PathError("lock", file.path(), errno));
  }
}

Result<bool> InstanceByteHeld(const File& file) {
  struct flock fl = InstanceByte(F_WRLCK);
  if (::fcntl(file.native(), F_OFD_GETLK, &fl) != 0) {
    return Fail(PathError("test lock", file.path(), errno));
  }
  return fl.l_type != F_UNLCK;
}

}  // namespace dz::utils
