#include "lib/system/sysfs_linux.h"

#include <algorithm>
#include <sstream>

#include "lib/base/file.h"

namespace dz::system {
namespace fs = std::filesystem;
namespace {

// Stacks deeper than this are a loop in a broken fixture, not a real machine.
constexpr int kMaxStackDepth = 16;

std::vector<std::string> SplitSpaces(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::vector<fs::path> Slaves(const fs::path& dir) {
  std::vector<fs::path> slaves;
  std::error_code ec;
  for (fs::directory_iterator it(dir / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path real = fs::canonical(it->path(), ec);
    if (!ec) slaves.push_back(real);
    ec.clear();
  }
  std::sort(slaves.begin(), slaves.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return slaves;
}

void CollectStack(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  out.push_back(dir);
  if (depth >= kMaxStackDepth) return;
  for (const fs::path& slave : Slaves(dir)) CollectStack(slave, depth + 1, out);
}

// The sysfs directory of the device a mount line names: by its device number,
// or (btrfs and others report an anonymous number) by its source path.
Result<fs::path> SysfsDirOf(const fs::path& root, const std::string& dev_number,
                            const std::string& source) {
  std::error_code ec;
  fs::path by_number = fs::canonical(root / "sys/dev/block" / dev_number, ec);
  if (!ec) return by_number;
  if (source.starts_with("/")) {
    fs::path node = fs::canonical(root / fs::path(source).relative_path(), ec);
    if (!ec) {
      fs::path by_name = fs::canonical(root / "sys/class/block" / node.filename(), ec);
      if (!ec) return by_name;
    }
  }
  return Fail(Wrapf(ErrNoRootBlockDevice(), "{} ('{}', device {})", ErrNoRootBlockDevice(), source,
                    dev_number));
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t begin = s.find_first_not_of(ws);
  if (begin == std::string_view::npos) return "";
  size_t end = s.find_last_not_of(ws);
  return std::string(s.substr(begin, end - begin + 1));
}

const Error& ErrNoRootBlockDevice() {
  static const Error err = Error::Sentinel("the root file system is on no block device");
  return err;
}

Result<std::string> ReadAttribute(const fs::path& path) {
  auto text = ReadFileToString(path.string());
  if (!text) return Fail(text.error());
  return TrimSpace(std::string_view(*text).substr(0, text->find('\n')));
}

Result<RootVolume> FindRootVolume(const std::string& root) {
  fs::path mountinfo = fs::path(root) / "proc/self/mountinfo";
  auto text = ReadFileToString(mountinfo.string());
  if (!text) return Fail(text.error());
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
  // device number is field 3, the mount point field 5, and the file system
  // type and source follow the lone "-". Later mounts hide earlier ones.
  std::vector<std::string> found;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto fields = SplitSpaces(line);
    if (fields.size() >= 5 && fields[4] == "/") found = std::move(fields);
  }
  auto dash = std::find(found.begin(), found.end(), "-");
  if (found.empty() || std::distance(dash, found.end()) < 3) {
    return Fail(Errorf("no root file system in '{}'", mountinfo.string()));
  }
  RootVolume volume;
  volume.fs_type = *(dash + 1);
  volume.source = *(dash + 2);
  auto dir = SysfsDirOf(root, found[2], volume.source);
  if (!dir) return Fail(dir.error());
  volume.sysfs_dir = *dir;
  volume.name = dir->filename().string();
  return volume;
}

std::vector<fs::path> DeviceStack(const fs::path& sysfs_dir) {
  std::vector<fs::path> stack;
  CollectStack(sysfs_dir, 0, stack);
  return stack;
}

fs::path WholeDisk(const fs::path& sysfs_dir) {
  fs::path device = sysfs_dir;
  for (int depth = 0; depth < kMaxStackDepth; ++depth) {
    auto slaves = Slaves(device);
    if (slaves.empty()) break;
    device = slaves.front();
  }
  // A partition's sysfs directory sits inside its disk's.
  std::error_code ec;
  if (fs::exists(device / "partition", ec)) return device.parent_path();
  return device;
}

}  // namespace dz::system
