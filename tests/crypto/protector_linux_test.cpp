// Linux keeps secret pages out of core dumps (MADV_DONTDUMP); Windows has no
// per-page equivalent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/protector.h"
#include "tests/crypto/page_state_linux.h"

namespace dz::crypto {
namespace {

TEST(ProtectorPages, LeftOutOfCoreDumps) {
  LockedMemoryPool pool;
  Protector p(&pool);
  std::string secret = "page check";
  ASSERT_TRUE(p.Set(secret));
  EXPECT_THAT(MappingVmFlags(p.raw().data()), ::testing::HasSubstr(" dd"));
}

}  // namespace
}  // namespace dz::crypto
