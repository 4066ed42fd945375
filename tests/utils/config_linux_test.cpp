// Linux keeps a file's privacy in its mode bits (Windows in its access list,
// which the file protection of the Windows backend will set).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/utils/config.h"
#include "tests/support/temp_dir.h"

namespace dz::utils {
namespace {

unsigned PermissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(ConfigFiles, WrittenFilesAreOwnerOnly) {
  dz::testing::ScratchDataFolder folder;
  ConfigStore config;
  ASSERT_TRUE(config.SetConfig("domain", "dir.example"));
  EXPECT_EQ(PermissionBits(folder.Path("domain")), 0600u);
  DeviceStatusStore store;
  ASSERT_TRUE(store.SetDeviceStatus("staged"));
  EXPECT_EQ(PermissionBits(folder.Path("device_status")), 0600u);
}

}  // namespace
}  // namespace dz::utils
