// Counting cores from GetLogicalProcessorInformationEx records, on made-up
// record lists (the layout is Windows', the counting is portable).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/system/system.h"

namespace dz::system {
namespace {

// Writes the value lowest byte first, as Windows stores it: 48 becomes 0x30, 0, 0, 0.
void Put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

// A record of `kind` holding one group affinity per mask.
std::string Record(uint32_t kind, std::vector<uint64_t> masks) {
  // 32 bytes come before the masks and each group takes 16, so one mask makes 48 bytes and two
  // make 64.
  std::string r(32 + 16 * masks.size(), '\0');
  Put32(r, 0, kind);
  Put32(r, 4, static_cast<uint32_t>(r.size()));
  // The low byte of the 16-bit group count; the high byte stays zero.
  r[30] = static_cast<char>(masks.size());
  for (size_t g = 0; g < masks.size(); ++g) {
    for (int i = 0; i < 8; ++i) r[32 + 16 * g + i] = static_cast<char>(masks[g] >> (8 * i));
    r[32 + 16 * g + 8] = static_cast<char>(g);  // the group number
  }
  return r;
}

// Each record of kind 0 is one physical core, and each set mask bit one logical processor: 0b0011
// and 0b1100 give 2 cores and 2 + 2 = 4 threads.
TEST(CountProcessorCores, CountsCoreRecordsAndTheBitsOfEveryGroupMask) {
  struct Case {
    const char* name;
    std::string records;
    uint32_t physical, logical;
  } cases[] = {
      {"two cores with two threads each", Record(0, {0b0011}) + Record(0, {0b1100}), 2, 4},
      {"one core spanning two groups counts both masks", Record(0, {0b1, 0b1}), 1, 2},
      {"records of other kinds are skipped",
       Record(2, {0xff}) + Record(0, {0b1}) + Record(3, {0xff}), 1, 1},
      {"a full 64-thread mask", Record(0, {~0ULL}), 1, 64},
      {"no records", "", 0, 0},
  };
  for (const Case& c : cases) {
    auto count = CountProcessorCores(c.records);
    ASSERT_TRUE(count) << c.name << ": " << count.error().message();
    EXPECT_EQ(count->physical, c.physical) << c.name;
    EXPECT_EQ(count->logical, c.logical) << c.name;
  }
}

TEST(CountProcessorCores, ARecordOfSizeZeroOrRunningPastTheEndFails) {
  std::string zero = Record(0, {1});
  // Overwrites the size field. A reader that steps by this size would never get past the record,
  // so it must be an error, even after a good first record.
  Put32(zero, 4, 0);
  auto z = CountProcessorCores(Record(0, {1}) + zero);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(), "zero info size");

  // Two masks make a record that states 64 bytes, of which only 63 are passed on.
  std::string cut = Record(0, {1, 1});
  auto past = CountProcessorCores(cut.substr(0, cut.size() - 1));
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().message().find("runs past the end"), std::string::npos);
}

}  // namespace
}  // namespace dz::system
