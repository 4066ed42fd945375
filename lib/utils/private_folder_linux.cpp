// A private folder on Linux: owned by this process's user, mode 0700.
// Everything is done through one descriptor opened without following a
// link, so what is checked and changed is the folder itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "lib/utils/private_folder.h"

namespace dz::utils {
namespace {

// "read, write" for the three permission bits of one class.
std::string Rights(unsigned bits) {
  std::vector<std::string_view> out;
  if (bits & 4) out.push_back("read");
  if (bits & 2) out.push_back("write");
  if (bits & 1) out.push_back("enter");
  return fmt::format("{}", fmt::join(out, ", "));
}

class FolderDescriptor {
 public:
  explicit FolderDescriptor(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~FolderDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<FolderAccess> CheckFolderAccess(const std::string& path) {
  FolderDescriptor folder(path);
  if (folder.fd() < 0) {
    const int err = errno;
    // O_NOFOLLOW refuses a link (ELOOP, or ENOTDIR with O_DIRECTORY).
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return FolderAccess{"a link stands in its place"};
    }
    return Fail(PathError("open", path, err));
  }
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return Fail(PathError("stat", path, errno));
  std::vector<std::string> open;
  if (st.st_uid != ::geteuid()) {
    open.push_back(fmt::format("owned by uid {}, not {}", st.st_uid, ::geteuid()));
  }
  const unsigned mode = st.st_mode & 07777;
  if (mode & 077) {
    std::string what = fmt::format("mode {:04o}:", mode);
    if (mode & 070) what += " group may " + Rights((mode >> 3) & 7);
    if ((mode & 070) && (mode & 07)) what += ";";
    if (mode & 07) what += " others may " + Rights(mode & 7);
    open.push_back(std::move(what));
  }
  return FolderAccess{fmt::format("{}", fmt::join(open, "; "))};
}

Status MakeFolderPrivate(const std::string& path) {
  FolderDescriptor folder(path);
  if (folder.fd() < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_uid != ::geteuid() && ::fchown(folder.fd(), ::geteuid(), static_cast<gid_t>(-1)) != 0) {
    return Fail(PathError("chown", path, errno));
  }
  if (::fchmod(folder.fd(), 0700) != 0) return Fail(PathError("chmod", path, errno));
  return Ok();
}

}  // namespace dz::utils
