#include "lib/utils/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/file.h"
#include "tests/support/temp_dir.h"

namespace dz::utils {
namespace {

using dz::testing::FolderEntries;
using dz::testing::ReadText;
using dz::testing::TempDir;
using dz::testing::WriteText;

TEST(ReplaceFile, NewContentWholeAndNoTemporaryLeft) {
  TempDir dir;
  const std::string path = dir.Sub("tenant");
  ASSERT_TRUE(ReplaceFile(path, "a much longer first value", 0600));
  EXPECT_EQ(ReadText(path), "a much longer first value");
  ASSERT_TRUE(ReplaceFile(path, "acme", 0600));
  EXPECT_EQ(ReadText(path), "acme");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tenant"});
}

TEST(ReplaceFile, RefusesWhatAWriteInPlaceWouldRefuse) {
  TempDir dir;
  std::filesystem::create_directory(dir.Sub("k2"));
  auto st = ReplaceFile(dir.Sub("k2"), "key", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("Failed to open file '" + dir.Sub("k2") + "' (open "))
      << st.error().message();
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"k2"});

  auto missing = ReplaceFile(dir.Sub("none/k2"), "key", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

// The temporary file is the writer's own business: every error names the
// file the operator knows, and still carries the system's error.
TEST(ReplaceFile, ErrorsNameTheTargetNeverTheTemporary) {
  TempDir dir;
  const std::string target = dir.Sub("none/device_status");
  auto st = ReplaceFile(target, "approved", 0644);
  ASSERT_FALSE(st);
  // The system's own wording for a missing folder differs between systems:
  // take it from a direct open of the target.
  auto direct = File::Open(target, kOpenWrite | kOpenCreate, 0644);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message().find("open " + target + ": "), 0u) << direct.error().message();
  EXPECT_EQ(st.error().message(),
            "Failed to open file '" + target + "' (" + direct.error().message() + ")");
  EXPECT_TRUE(Is(st.error(), ErrNotExist()));
  for (const Error* e = &st.error(); e != nullptr; e = e->cause()) {
    EXPECT_EQ(e->message().find(".tmp"), std::string::npos) << e->message();
  }
}

// Forwards every step to the real file system and writes down which step
// touched which path, in order: the flushes cannot be seen afterwards, only
// while they happen.
class RecordingEnv : public Env {
 public:
  Status SyncFile(File& file) override {
    steps.push_back("sync file " + file.path());
    return Env::Default().SyncFile(file);
  }
  Status RenameFile(const std::string& from, const std::string& to) override {
    steps.push_back("rename " + from + " -> " + to);
    return Env::Default().RenameFile(from, to);
  }
  Status SyncFolder(const std::string& path) override {
    steps.push_back("sync folder " + path);
    return Env::Default().SyncFolder(path);
  }

  std::vector<std::string> steps;
};

// What makes a replace survive a power cut: the new data is on the disk
// before the rename can make it the file, and the rename is on the disk
// before the call says done.
TEST(ReplaceFile, FlushesTheTemporaryThenRenamesThenFlushesTheFolder) {
  TempDir dir;
  const std::string path = dir.Sub("device_status");
  for (const char* content : {"init", "approved"}) {  // a new file, then a replaced one
    SCOPED_TRACE(content);
    RecordingEnv env;
    ASSERT_TRUE(ReplaceFile(path, content, 0600, env));
    EXPECT_EQ(ReadText(path), content);
    ASSERT_EQ(env.steps.size(), 3u) << ::testing::PrintToString(env.steps);
    const std::string sync = env.steps[0];
    ASSERT_TRUE(sync.starts_with("sync file ")) << sync;
    const std::string temp_path = sync.substr(std::string("sync file ").size());
    EXPECT_NE(temp_path, path) << "the target is never written in place";
    EXPECT_EQ(std::filesystem::path(temp_path).parent_path(), dir.path());
    EXPECT_EQ(env.steps[1], "rename " + temp_path + " -> " + path);
    EXPECT_EQ(env.steps[2], "sync folder " + dir.path().string());
  }
}

// A write that fails takes no further step: nothing is renamed over the
// old content.
TEST(ReplaceFile, NoRenameAfterAFailedStep) {
  class FailingSyncEnv : public RecordingEnv {
    Status SyncFile(File& file) override {
      (void)RecordingEnv::SyncFile(file);
      return Fail(Error("sync " + file.path() + ": input/output error"));
    }
  };
  TempDir dir;
  const std::string path = dir.Sub("tenant");
  ASSERT_TRUE(ReplaceFile(path, "acme", 0600));
  FailingSyncEnv env;
  auto st = ReplaceFile(path, "other", 0600, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync " + path + ": input/output error");
  EXPECT_EQ(env.steps.size(), 1u) << ::testing::PrintToString(env.steps);
  EXPECT_EQ(ReadText(path), "acme");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tenant"});
}

}  // namespace
}  // namespace dz::utils
