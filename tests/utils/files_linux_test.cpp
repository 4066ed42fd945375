// Atomic replacement under POSIX: exact modes despite the umask, and
// failures and kills of a real child process half-way.

#include "lib/utils/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::utils {
namespace {

using dz::testing::Eventually;
using dz::testing::FolderEntries;
using dz::testing::ReadText;
using dz::testing::TempDir;
using dz::testing::WriteText;

// A failed stat gives 0, which matches none of the modes expected here. The mask drops the file
// type but keeps the setuid, setgid and sticky bits.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs `body` in a child process and returns its exit status.
int RunInChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the stdio buffers copied from the parent, so the child does
  // not print the test output a second time.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status: callers need WIFEXITED and WEXITSTATUS to read it.
  return status;
}

TEST(ReplaceFile, NewFileGetsExactlyTheGivenMode) {
  TempDir dir;
  const std::string path = dir.Sub("device_status");
  // Under this umask a plain create with 0644 would end up as 0400, so the mode has to be set
  // apart from the open. The umask belongs to the whole process and is restored before the first
  // assertion can leave the test.
  mode_t old_umask = ::umask(0277);
  Status st = ReplaceFile(path, "approved", 0644);
  ::umask(old_umask);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadText(path), "approved");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"device_status"});
}

TEST(ReplaceFile, ReplacementKeepsTheModeOfTheOldFile) {
  TempDir dir;
  const std::string path = dir.Sub("tenant");
  WriteText(path, "a much longer old value");
  ::chmod(path.c_str(), 0640);
  // The 0600 passed here counts only for a new file; the existing 0640 wins. The shorter value
  // would also show any leftover tail of the old one.
  ASSERT_TRUE(ReplaceFile(path, "acme", 0600));
  EXPECT_EQ(ReadText(path), "acme");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tenant"});
}

// A write that fails half-way (here: the file size limit, as a full disk
// would) leaves the old content whole, and no temporary.
TEST(ReplaceFile, FailureHalfWayKeepsTheOldContent) {
  TempDir dir;
  const std::string path = dir.Sub("private.key");
  const std::string old_content(1000, 'o');
  WriteText(path, old_content);
  // The limit and the signal setting would stay with the process, so they are confined to a child.
  // Ignoring SIGXFSZ matters: by default it kills the process, whereas ignored it lets the write
  // fail with an error that ReplaceFile can report.
  int status = RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Only 4096 of the 100000 bytes fit, so the failure comes after some data may already be
    // written.
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto st = ReplaceFile(path, std::string(100000, 'n'), 0600);
    return st ? 0 : 3;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write reports its failure";
  EXPECT_EQ(ReadText(path), old_content);
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"private.key"});
}

// A process killed at any moment of a rewrite leaves one whole version.
TEST(ReplaceFile, KillDuringRewritesNeverLeavesAPartialFile) {
  TempDir dir;
  const std::string path = dir.Sub("device_signature");
  // The two versions differ in both length and letter, so a cut or mixed file equals neither.
  const std::string small(3000, 'a');
  const std::string large(300000, 'b');
  ASSERT_TRUE(ReplaceFile(path, small, 0600));
  std::mt19937 random(12345);
  for (int round = 0; round < 40; ++round) {
    const std::string marker = dir.Sub("started");
    // A marker left from the previous round would end the wait below before the new child has
    // started.
    std::filesystem::remove(marker);
    pid_t pid = ::fork();
    if (pid == 0) {
      WriteText(marker, "");
      // The loop has no exit, so the child cannot fall through into the parent's assertions. It
      // starts with the large version, as i is 0.
      for (unsigned i = 0;; ++i) (void)ReplaceFile(path, i % 2 ? small : large, 0600);
    }
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }));
    // Spreads the kills over the phases of a rewrite.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it is gone, so no late rename can change the file while it
    // is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string content = ReadText(path);
    ASSERT_TRUE(content == small || content == large)
        << "round " << round << ": " << content.size() << " bytes";
    ASSERT_EQ(ModeOf(path), 0600u);
  }
}

// Stale temporaries: links are judged as links, and a real killed rewrite.
TEST(RemoveStaleTemporaries, RemovesOnlyRegularFilesNamedLikeAReplacesTemporary) {
  // The link's target lives in a second folder, so it does not show up in the listing of the
  // folder being cleaned.
  TempDir dir, outside;
  const std::string target = outside.Sub("private.key");
  WriteText(target, "key");
  struct Entry {
    std::string name;
    enum { kFile, kFolder, kLink } kind;
    bool removed;
  };
  // A name qualifies with a leading dot, a non-empty base that may itself hold dots, exactly 16
  // lower-case hex digits and a final ".tmp". The near misses have 15 or 17 digits, capitals, no
  // leading dot, an empty base or a trailing "~". The folder and the link have fitting names and
  // are spared for their type alone.
  const Entry entries[] = {
      {".device_status.0123456789abcdef.tmp", Entry::kFile, true},
      {".k2.fedcba9876543210.tmp", Entry::kFile, true},
      {".a.b.0000000000000000.tmp", Entry::kFile, true},
      {"device_status", Entry::kFile, false},
      {".device_status.tmp", Entry::kFile, false},
      {".device_status.0123456789ABCDEF.tmp", Entry::kFile, false},
      {".device_status.0123456789abcde.tmp", Entry::kFile, false},
      {".device_status.0123456789abcdef0.tmp", Entry::kFile, false},
      {"device_status.0123456789abcdef.tmp", Entry::kFile, false},
      {"..0123456789abcdef.tmp", Entry::kFile, false},
      {".device_status.0123456789abcdef.tmp~", Entry::kFile, false},
      {".data.0123456789abcdef.tmp", Entry::kFolder, false},
      {".private.key.0123456789abcdef.tmp", Entry::kLink, false},
  };
  for (const auto& e : entries) {
    const std::filesystem::path path = dir.path() / e.name;
    if (e.kind == Entry::kFile) WriteText(path, "x");
    if (e.kind == Entry::kFolder) std::filesystem::create_directory(path);
    if (e.kind == Entry::kLink) std::filesystem::create_symlink(target, path);
  }

  auto removed = RemoveStaleTemporaries(dir.path().string());
  ASSERT_TRUE(removed) << removed.error().message();

  std::vector<std::string> want_removed, want_left;
  for (const auto& e : entries) {
    (e.removed ? want_removed : want_left).push_back(e.name);
    if (e.removed) {
      // Results are full paths in no promised order, so each is searched for; the size check below
      // then rules out extras.
      EXPECT_NE(std::find(removed->begin(), removed->end(), dir.Sub(e.name)), removed->end())
          << e.name;
    }
  }
  EXPECT_EQ(removed->size(), want_removed.size());
  std::sort(want_left.begin(), want_left.end());
  EXPECT_EQ(FolderEntries(dir.path()), want_left);
  EXPECT_EQ(ReadText(target), "key");  // the link was not followed
}

TEST(RemoveStaleTemporaries, AMissingFolderIsAnError) {
  TempDir dir;
  // An error here keeps a wrong path from looking like a folder with nothing to remove.
  EXPECT_FALSE(RemoveStaleTemporaries(dir.Sub("missing")));
}

// The temporary that a rewrite killed before its rename leaves behind.
TEST(RemoveStaleTemporaries, RemovesWhatAKilledRewriteLeft) {
  // The marker goes into its own folder because the loop below counts the entries of dir: one is
  // the target alone, two means a temporary was left.
  TempDir dir, work;
  const std::string path = dir.Sub("device_signature");
  // A megabyte stretches the time between creating the temporary and renaming it, which gives the
  // kill a better chance to land there.
  const std::string large(1 << 20, 'b');
  ASSERT_TRUE(ReplaceFile(path, "old", 0600));
  std::mt19937 random(54321);
  // Stops at the first round that leaves a temporary, and gives up after 100.
  for (int round = 0; round < 100 && FolderEntries(dir.path()).size() == 1; ++round) {
    const std::string marker = work.Sub("started");
    std::filesystem::remove(marker);
    pid_t pid = ::fork();
    if (pid == 0) {
      WriteText(marker, "");
      for (;;) (void)ReplaceFile(path, large, 0600);
    }
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  const auto before = FolderEntries(dir.path());
  ASSERT_EQ(before.size(), 2u) << "no kill landed between create and rename";
  // Either "old" or the large version may be in place by now; the cleanup just must not change it.
  const std::string content = ReadText(path);

  auto removed = RemoveStaleTemporaries(dir.path().string());
  ASSERT_TRUE(removed) << removed.error().message();
  // The temporary is entry 0 because its leading dot sorts before the "d" of the target.
  EXPECT_EQ(*removed, std::vector<std::string>{dir.Sub(before[0])});
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"device_signature"});
  EXPECT_EQ(ReadText(path), content);
}


}  // namespace
}  // namespace dz::utils
