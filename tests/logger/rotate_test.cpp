/*
 * Drives the log writer against real files in a scratch folder, and the line feed converter
 * against a sink that collects its pieces. The rotation tests fill the log to just at or just over
 * the size limit, write once, then look at which numbered copies exist and what they hold.
 * Rotation is judged by the size found before the new entry is added, so a log may end up larger
 * than the limit.
 */
#include "lib/logger/rotate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace dz::logger {
namespace {

using dz::testing::ReadText;
using dz::testing::TempDir;
using dz::testing::WriteText;

class RotateTest : public ::testing::Test {
 protected:
  std::string Copy(int n) const { return log_ + "_" + std::to_string(n); }
  TempDir dir_;
  // Built from dir_, which must therefore stay declared above it.
  std::string log_ = dir_.Sub("service.log");
};

TEST_F(RotateTest, AtTheLimitNoRotation) {
  WriteText(log_, std::string(kRotateSizeLimit, 'a'));
  RotateLogWriter w(log_);
  ASSERT_TRUE(w.Write("new\n"));
  EXPECT_FALSE(std::filesystem::exists(Copy(1)));
  // The four bytes of "new\n" are appended as they are; this writer adds no carriage return.
  EXPECT_EQ(std::filesystem::file_size(log_), kRotateSizeLimit + 4);
}

TEST_F(RotateTest, OneByteOverRotatesAndShiftsCopies) {
  WriteText(log_, std::string(kRotateSizeLimit + 1, 'a'));
  // Each copy holds its own number, so the shift is visible afterwards: copy 2 must then hold
  // "copy 1".
  for (int n = 1; n <= kRotateCopies; ++n) WriteText(Copy(n), "copy " + std::to_string(n));
  RotateLogWriter w(log_);
  ASSERT_TRUE(w.Write("new\n"));
  EXPECT_EQ(ReadText(log_), "new\n");
  EXPECT_EQ(std::filesystem::file_size(Copy(1)), kRotateSizeLimit + 1);
  for (int n = 2; n <= kRotateCopies; ++n)
    EXPECT_EQ(ReadText(Copy(n)), "copy " + std::to_string(n - 1));
  EXPECT_FALSE(std::filesystem::exists(Copy(kRotateCopies + 1))) << "the 16th is discarded";
}

// The constructor does not report the missing folder; Write does. The same writer must recover
// once the folder exists, without being built anew.
TEST_F(RotateTest, OpenFailureIsReturnedAndRetried) {
  RotateLogWriter w(dir_.Sub("missing/service.log"));
  EXPECT_FALSE(w.Write("x"));
  std::filesystem::create_directory(dir_.path() / "missing");
  EXPECT_TRUE(w.Write("x"));
}

TEST(CrlfConverter, NeverSplitsThePair) {
  std::vector<std::string> pieces;
  auto sink = [&](std::string_view p) { pieces.emplace_back(p); };
  // 4095 bytes then a line feed: the pair does not fit the first buffer.
  std::string line(CrlfConverter::kBufferSize - 1, 'x');
  CrlfConverter::Convert(line + "\n", sink);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], line);
  EXPECT_EQ(pieces[1], "\r\n");

  // Both line feeds grow to pairs, yet the sink is called just once.
  pieces.clear();
  CrlfConverter::Convert("a\nb\n", sink);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a\r\nb\r\n"})) << "a short entry is one write";
}

}  // namespace
}  // namespace dz::logger
