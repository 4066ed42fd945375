/*
 * Checks the two steps that judge a package: ReadArMembers turns the bytes of an ar archive into a
 * member list, and CheckDebLayout then judges the names and their order in that list. The archives
 * are built in memory, so no package file or packaging tool is needed. An archive that parses but
 * has the wrong layout must pass the first step and fail the second, while a damaged one must fail
 * in the first. Refusals are compared by their whole message, so rewording one in the library
 * breaks a case here.
 */
#include "lib/auto_update/deb_archive.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/auto_update/ar_writer.h"

namespace dz::auto_update {
namespace {

using Member = dz::testing::ArPart;

std::string Archive(const std::vector<Member>& members, std::string_view trailer = "") {
  return dz::testing::ArArchive(members) + std::string(trailer);
}

Result<std::vector<ArMember>> Read(const std::string& bytes) {
  std::istringstream in(bytes);
  return ReadArMembers(in);
}

// Gives each member the body "abc", since the layout check goes by names and not by contents.
// Three bytes is an odd length, so such members also need the padding byte that ar puts after odd
// bodies.
std::vector<Member> Named(std::initializer_list<const char*> names) {
  std::vector<Member> out;
  for (const char* n : names) out.push_back({n, "abc"});
  return out;
}

// The layouts dpkg-deb and debsigs write: accepted.
TEST(DebArchiveTest, ThePublishersLayoutsAreAccepted) {
  const std::vector<std::vector<Member>> accepted = {
      Named({"debian-binary", "control.tar.gz", "data.tar.gz", "_gpgorigin"}),
      Named({"debian-binary", "control.tar.xz", "data.tar.xz", "_gpgorigin", "_gpgmaint"}),
      Named({"debian-binary", "control.tar.zst", "data.tar.bz2", "_gpgbuilder"}),
      Named({"debian-binary", "control.tar", "data.tar"}),
      // GNU ar's "/" terminator, as "ar r" leaves it.
      Named({"debian-binary/", "control.tar.gz/", "data.tar.gz/", "_gpgorigin/"}),
  };
  for (const auto& members : accepted) {
    auto read = Read(Archive(members));
    ASSERT_TRUE(read) << read.error().message();
    // Stops the test on a wrong count, because the lines below index the first member.
    ASSERT_EQ(read->size(), members.size());
    // Holds for the GNU row too: "debian-binary/" has to lose its slash while it is read, before
    // the layout check sees it.
    EXPECT_EQ((*read)[0].name, "debian-binary");
    EXPECT_EQ((*read)[0].size, 3u);
    EXPECT_TRUE(CheckDebLayout(*read)) << CheckDebLayout(*read).error().message();
  }
  // The last member may lack its padding newline.
  auto unpadded = Read(Archive({{"debian-binary", "2.0\n"},
                                {"control.tar.gz", "c"},
                                {"data.tar.gz", "ddd", /*pad=*/false}}));
  // "ddd" has an odd length, so the format calls for a padding byte, but the end of the input is
  // accepted in its place. The same gap before a further member is refused, as the last case of
  // the test on unreadable archives shows.
  ASSERT_TRUE(unpadded) << unpadded.error().message();
  EXPECT_EQ(unpadded->size(), 3u);
}

// The archives here are well formed, so reading them must succeed and the refusal must come from
// CheckDebLayout.
TEST(DebArchiveTest, AnyOtherLayoutIsRefusedWithItsReason) {
  struct Case {
    std::vector<Member> members;
    const char* reason;
  };
  // The first departure in archive order is the one reported: the first row also holds a second
  // control and data archive, yet its message names the signature in second place. One trailing
  // slash is dropped from a name, so "data.tar.gz/" counts as a second "data.tar.gz",
  // "data.tar.gz//" stays "data.tar.gz/", and "/" becomes an empty name. "_gpg" alone is no
  // signature name; something must follow the prefix.
  const Case cases[] = {
      {Named({"debian-binary", "_gpgorigin", "control.tar.xz", "data.tar.xz", "control.tar.gz",
              "data.tar.gz"}),
       "the second member is '_gpgorigin', not the control archive"},
      {Named({"debian-binary", "control.tar.gz", "data.tar.xz", "data.tar.gz", "_gpgorigin"}),
       "a second data archive 'data.tar.gz'"},
      {Named({"debian-binary", "data.tar.gz", "control.tar.gz", "_gpgorigin"}),
       "the second member is 'data.tar.gz', not the control archive"},
      {Named({"debian-binary", "control.tar.gz", "data.tar.gz", "control.tar.gz", "_gpgorigin"}),
       "a second control archive 'control.tar.gz'"},
      {Named({"debian-binary", "control.tar.gz", "data.tar.gz/", "data.tar.gz", "_gpgorigin"}),
       "a second data archive 'data.tar.gz'"},
      {Named({"debian-binary", "control.tar.gz", "data.tar.gz//", "_gpgorigin"}),
       "the third member is 'data.tar.gz/', not the data archive"},
      {Named({"debian-binary", "control.tar.gz", "data.tar.lzma"}),
       "the third member is 'data.tar.lzma', not the data archive"},
      {Named({"debian-binary", "control.tar.gz", "data.tar.gz", "_gpgorigin", "_gpgorigin"}),
       "member '_gpgorigin' appears twice"},
      {Named({"debian-binary", "control.tar.gz", "data.tar.gz", "postinst"}),
       "member 'postinst' after the data archive is not a signature"},
      {Named({"debian-binary", "control.tar.gz", "data.tar.gz", "_gpg"}),
       "member '_gpg' after the data archive is not a signature"},
      {Named({"/", "debian-binary", "control.tar.gz", "data.tar.gz"}),
       "the first member is '', not 'debian-binary'"},
      {Named({"debian-binary", "control.tar.gz"}),
       "the third member is missing, not the data archive"},
      {{}, "the first member is missing, not 'debian-binary'"},
  };
  for (const Case& c : cases) {
    auto read = Read(Archive(c.members));
    ASSERT_TRUE(read) << read.error().message();
    Status st = CheckDebLayout(*read);
    ASSERT_FALSE(st) << c.reason;
    EXPECT_EQ(st.error().message(), c.reason);
  }
}

TEST(DebArchiveTest, AnArchiveThatDoesNotReadIsRefused) {
  const std::string good = Archive(Named({"debian-binary", "control.tar.gz", "data.tar.gz"}));
  std::string broken_end = good;
  // The archive starts with 8 bytes of magic, then the first 60-byte header, whose last two bytes
  // at 58 and 59 are the end mark. Index 66 is the first of these.
  broken_end[8 + 58] = 'x';  // the first header's "`\n"
  std::string bad_size = Archive({{"debian-binary", "2.0\n"}});
  // The size field starts at byte 48 of the header and is padded with spaces, so the body "2.0\n"
  // gives "4" and blanks. Overwriting three characters with "-40" keeps the header's length,
  // leaving the size as its only fault.
  bad_size.replace(8 + 48, 3, "-40");
  struct Case {
    std::string bytes;
    const char* reason;
  };
  // "!<arch>" is the magic without its newline. The 8 bytes of "trailing" are too few for a
  // 60-byte header. Cutting 2 bytes from the good archive removes the padding and the last "c" of
  // the body; cutting 1 would remove just the padding, which is allowed. In the last row the "c"
  // of "control.tar.gz" stands where the padding newline belongs.
  const Case cases[] = {
      {"!<arch>", "not an ar archive"},
      {"!<thin>\n", "not an ar archive"},
      {good + "trailing", "8 bytes after member 3 are no member"},
      {good.substr(0, good.size() - 2), "member 'data.tar.gz' runs past the end of the package"},
      {broken_end, "member 1 has a broken header"},
      {bad_size, "member 1: member size '-40' is not a number"},
      {Archive({{"debian-binary", "abc", false}, {"control.tar.gz", "x"}}),
       "member 'debian-binary' is followed by a stray byte"},
  };
  for (const Case& c : cases) {
    auto read = Read(c.bytes);
    ASSERT_FALSE(read) << c.reason;
    EXPECT_EQ(read.error().message(), c.reason);
  }
}

}  // namespace
}  // namespace dz::auto_update
