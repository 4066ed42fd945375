// The data folder's privacy on Linux: owner and mode read through the
// folder itself, what was open said in words, and the repair.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/utils/private_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::utils {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One folder state and the text that describes its openness. An empty `open` means private;
// "{uid}" in it is replaced by the effective user id when the test runs.
struct Case {
  const char* name;
  unsigned mode;
  uid_t owner;  // -1: the test's own user
  const char* open;
};

TEST(PrivateFolderLinux, OwnerAndModeSayWhatIsOpenAndTheRepairClosesIt) {
  // Openness is about who else gets in, not about an exact mode: 0500 counts as private, while
  // 0700 is open when another user owns the folder.
  const Case cases[] = {
      {"private", 0700, static_cast<uid_t>(-1), ""},
      {"owner may only read", 0500, static_cast<uid_t>(-1), ""},
      {"as the umask leaves it", 0755, static_cast<uid_t>(-1),
       "mode 0755: group may read, enter; others may read, enter"},
      {"opened by an operator", 0777, static_cast<uid_t>(-1),
       "mode 0777: group may read, write, enter; others may read, write, enter"},
      {"group only", 0730, static_cast<uid_t>(-1), "mode 0730: group may write, enter"},
      {"another user's", 0700, 65534, "owned by uid 65534, not {uid}"},
      {"another user's and open", 0707, 65534,
       "owned by uid 65534, not {uid}; mode 0707: others may read, write, enter"},
  };
  const std::string uid = std::to_string(::geteuid());
  for (const Case& c : cases) {
    if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) continue;  // chown needs root
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.Sub("DizaVezereraDered");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    if (c.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown(folder.c_str(), c.owner, -1), 0);
    }
    // Set explicitly, because the mode a new directory gets depends on the umask.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);

    std::string expected = c.open;
    // The 5 is the length of "{uid}". Run as root, the owner text becomes "owned by uid 65534, not
    // 0".
    if (auto at = expected.find("{uid}"); at != std::string::npos) expected.replace(at, 5, uid);
    auto access = CheckFolderAccess(folder);
    ASSERT_TRUE(access) << access.error().message();
    EXPECT_EQ(access->open, expected);
    EXPECT_EQ(DescribeDataFolderAccess(folder),
              expected.empty() ? "data folder: private" : "data folder: open (" + expected + ")");

    LogCapture log;
    ASSERT_TRUE(KeepFolderPrivate(folder));
    if (expected.empty()) {
      // The 0500 row shows this best: it stays 0500 and is not widened to 0700.
      EXPECT_EQ(ModeOf(folder), c.mode) << "a private folder is left as it is";
      EXPECT_FALSE(log.Has("level=error")) << log.Text();
    } else {
      EXPECT_EQ(ModeOf(folder), 0700u);
      EXPECT_TRUE(log.Has("level=error")) << log.Text();
      EXPECT_TRUE(log.Has("was open to others (" + expected + "), making it private"))
          << log.Text();
      // ModeOf looks at the mode alone; for the rows with another owner, this second look is what
      // shows that the ownership was repaired too.
      EXPECT_EQ(DescribeDataFolderAccess(folder), "data folder: private");
    }
  }
}

// A link where the folder should be is open (its target is anyone's) and is
// never followed by the repair.
TEST(PrivateFolderLinux, ALinkInPlaceOfTheFolderIsOpenAndNotFollowed) {
  TempDir dir;
  const std::string target = dir.Sub("elsewhere");
  const std::string folder = dir.Sub("DizaVezereraDered");
  ASSERT_TRUE(std::filesystem::create_directory(target));
  // 0755 is a mode the repair would change to 0700, so a repair that followed the link would show
  // in the last check.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(target, folder);

  auto access = CheckFolderAccess(folder);
  ASSERT_TRUE(access);
  // The check itself succeeds: a link is a finding reported in `open`, whereas the repair below
  // fails on it.
  EXPECT_EQ(access->open, "a link stands in its place");
  LogCapture log;
  EXPECT_FALSE(KeepFolderPrivate(folder));
  EXPECT_TRUE(log.Has("Failed to make folder '" + folder + "' private")) << log.Text();
  EXPECT_EQ(ModeOf(target), 0755u);
}

TEST(PrivateFolderLinux, AMissingFolderIsUnknown) {
  TempDir dir;
  const std::string folder = dir.Sub("missing");
  auto access = CheckFolderAccess(folder);
  ASSERT_FALSE(access);
  EXPECT_TRUE(Is(access.error(), ErrNotExist()));
  // A folder that can't be examined is called neither private nor open; the description says
  // unknown and goes on in parentheses.
  EXPECT_TRUE(DescribeDataFolderAccess(folder).starts_with("data folder: unknown ("));
}

}  // namespace
}  // namespace dz::utils
