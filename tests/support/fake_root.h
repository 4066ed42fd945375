// A Linux machine laid out under a scratch directory the way procfs and sysfs
// show it, for readers that take a root directory (lib/system,
// lib/device_uuid). Links are relative, as sysfs makes them, so they resolve
// inside the fixture.

#ifndef DZ_TESTS_SUPPORT_FAKE_ROOT_H_
#define DZ_TESTS_SUPPORT_FAKE_ROOT_H_

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace dz::testing {

class FakeRoot {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string root() const { return dir_.path().string(); }

  // Writes a file at `rel` (relative to the root).
  void File(std::string_view rel, std::string_view content) const {
    WriteText(path() / rel, content);
  }

  // A symbolic link at `rel` pointing at `target` (both relative to the root);
  // a missing target is created as a directory.
  void Link(std::string_view rel, std::string_view target) const {
    std::filesystem::path link = path() / rel;
    std::filesystem::create_directories(link.parent_path());
    if (!std::filesystem::exists(path() / target))
      std::filesystem::create_directories(path() / target);
    std::filesystem::create_directory_symlink(
        std::filesystem::relative(path() / target, link.parent_path()), link);
  }

  // /proc/self/mountinfo with `source` (device number `dev`) mounted at "/".
  void MountRoot(std::string_view dev, std::string_view source,
                 std::string_view fs_type = "ext4") const {
    File("proc/self/mountinfo", fmt::format("21 27 0:20 / /proc rw,relatime - proc proc rw\n"
                                            "27 1 {} / / rw,relatime shared:1 - {} {} rw\n"
                                            "28 27 0:25 / /tmp rw - tmpfs tmpfs rw\n",
                                            dev, fs_type, source));
  }

  // A block device whose sysfs directory is `sysfs_dir` (relative to the
  // root): its "dev" attribute, the /sys/dev/block and /sys/class/block links
  // and a /dev node.
  void BlockDevice(std::string_view sysfs_dir, std::string_view dev) const {
    std::string name = std::filesystem::path(sysfs_dir).filename().string();
    File(fmt::format("{}/dev", sysfs_dir), fmt::format("{}\n", dev));
    Link(fmt::format("sys/dev/block/{}", dev), sysfs_dir);
    Link(fmt::format("sys/class/block/{}", name), sysfs_dir);
    File(fmt::format("dev/{}", name), "");
  }

  // A partition inside the disk at `disk_dir`; returns its sysfs directory.
  std::string Partition(std::string_view disk_dir, std::string_view name,
                        std::string_view dev) const {
    std::string dir = fmt::format("{}/{}", disk_dir, name);
    BlockDevice(dir, dev);
    File(dir + "/partition", "1\n");
    return dir;
  }

  // A plain virtual machine: the machine id, one virtio disk "vda" with the
  // given serial holding the root file system, and no DMI.
  void VirtualMachine(std::string_view machine_id, std::string_view disk_serial) const {
    File("etc/machine-id", fmt::format("{}\n", machine_id));
    std::string vda = "sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda";
    BlockDevice(vda, "254:0");
    File(vda + "/serial", fmt::format("{}\n", disk_serial));
    MountRoot("254:0", "/dev/vda");
  }

 private:
  TempDir dir_;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_FAKE_ROOT_H_
