// Linux keeps a file's privacy in its mode bits (Windows in its access list,
// which the file protection of the Windows backend will set).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/crypto/keys.h"
#include "tests/support/temp_dir.h"

namespace dz::crypto {
namespace {

struct FixedVolume : ISystemVolumeUuid {
  Result<std::string> GetSystemVolumeUuid() override {
    return std::string("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  }
};

TEST(KeyChainFiles, PrivateKeyIsOwnerOnly) {
  dz::testing::TempDir dir;
  FixedVolume volume;
  KeyChainOptions options;
  options.private_key_path = dir.Sub("private.key");
  options.k2_path = dir.Sub("k2");
  ASSERT_TRUE(KeyChain(volume, options).SetPrivateKey("TUlJRW93SUJBQUtDQVFFQXJhbmRvbQ=="));
  struct stat st {};
  ASSERT_EQ(::stat(options.private_key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace dz::crypto
