// Linux backend: reading procfs and sysfs under a root directory, so that
// tests can use fixture trees; above all the block devices beneath the root
// file system (from <root>/proc/self/mountinfo and <root>/sys). Shared by the
// Linux parts of lib/system and lib/device_uuid.
//
// Thread safety: plain functions.

#ifndef DZ_SYSTEM_SYSFS_LINUX_H_
#define DZ_SYSTEM_SYSFS_LINUX_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace dz::system {

struct RootVolume {
  std::string source;               // the mount source, "/dev/vda2"
  std::string fs_type;              // "ext4"
  std::string name;                 // the kernel's device name, "vda2", "dm-0"
  std::filesystem::path sysfs_dir;  // its sysfs directory under <root>
};

// The root file system sits on no block device (overlay, tmpfs, NFS, ...).
const Error& ErrNoRootBlockDevice();

// The block device mounted at "/" (the last such mount in mountinfo).
Result<RootVolume> FindRootVolume(const std::string& root);

// `sysfs_dir` and, depth first, the devices it is built on (device-mapper and
// md "slaves"), each as its sysfs directory.
std::vector<std::filesystem::path> DeviceStack(const std::filesystem::path& sysfs_dir);

// The whole disk holding `sysfs_dir`: the first device at the bottom of its
// stack, or that device's parent when it is a partition.
std::filesystem::path WholeDisk(const std::filesystem::path& sysfs_dir);

// `s` without leading and trailing white space.
std::string TrimSpace(std::string_view s);

// The first line of a sysfs attribute, without surrounding white space; an
// error when it cannot be read.
Result<std::string> ReadAttribute(const std::filesystem::path& path);

}  // namespace dz::system

#endif  // DZ_SYSTEM_SYSFS_LINUX_H_
