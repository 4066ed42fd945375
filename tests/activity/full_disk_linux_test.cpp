// What the agent answers and logs when the data folder's file system is
// full: a record that could not be cached is an error that names the cause,
// and a log line is kept whole or not at all. The disk is a small tmpfs
// (root may mount one; CI runs as root).

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/activity/activity.h"
#include "lib/db/activity_db.h"
#include "lib/ipc/handler/handler.h"
#include "lib/logger/rotate.h"
#include "tests/support/temp_dir.h"

namespace dz::activity {
namespace {

using dz::testing::ReadText;
using dz::testing::TempDir;

constexpr size_t kPage = 4096;

// A tmpfs of `bytes` on a scratch folder for the life of the object.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) : dir_(tmp_.path() / "disk") {
    std::filesystem::create_directories(dir_);
    std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // Writes a filler file until nothing more fits, then gives back `room`
  // bytes (whole pages) of it.
  void Fill(size_t room = 0) {
    const auto filler = dir_ / "filler";
    {
      std::ofstream out(filler, std::ios::binary);
      std::string block(kPage, 'x');
      while (out.write(block.data(), block.size()) && out.flush()) {
      }
    }
    const auto size = std::filesystem::file_size(filler);
    std::filesystem::resize_file(filler, size / kPage * kPage - room);
  }

 private:
  TempDir tmp_;
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

db::ActivityCtx SignIn(std::string actor) {
  return db::ActivityCtx{.Level = 0,
                         .LogTime = db::ZonedTime::Local(WallClock::now()),
                         .Actor = actor,
                         .Event = "user_login_succeeded",
                         .DisplayArgs = {actor, std::string(2 * kPage, 'p')}};
}

Json AddActivityData(const db::ActivityCtx& record) {
  return {{"level", record.Level},
          {"log_time", 1'700'000'000'000},
          {"actor", record.Actor},
          {"event", record.Event},
          {"display_args", record.DisplayArgs}};
}

TEST(FullDiskTest, AddActivityAnswersTheGeneralCodeWithTheReason) {
  SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mount -t tmpfs: " << disk.error();
  db::activityDb cache;
  ASSERT_TRUE(cache.InitWithPath(disk.Path("activity.db")));
  atomicSetter pending;
  Recorder recorder(cache, pending, "pc1");
  ipc::handler::AddActivityHandler handler(
      [&](const db::ActivityCtx& r) { return recorder.AddToCache(r); });

  ipc::Response stored = handler.Handle(AddActivityData(SignIn("alice")));
  EXPECT_EQ(ToJsonText(ipc::ToJson(stored)), R"({"success":true,"data":{}})");

  disk.Fill();
  for (int i = 0; i < 3; ++i) {
    ipc::Response lost = handler.Handle(AddActivityData(SignIn("bob")));
    Json answer = Json::parse(ToJsonText(ipc::ToJson(lost)));
    EXPECT_FALSE(answer["success"].get<bool>()) << answer.dump();
    EXPECT_EQ(answer["data"]["code"], 1) << answer.dump();
    EXPECT_NE(answer["data"]["reason"].get<std::string>().find("no space left on device"),
              std::string::npos)
        << answer.dump();
  }
  auto rows = cache.ListActivityCache(100);
  ASSERT_TRUE(rows.status);
  ASSERT_EQ(rows.rows.size(), 1u);  // only what was answered success
  EXPECT_EQ(rows.rows[0].Actor, "alice");
}

TEST(FullDiskTest, ALogLineIsWrittenWholeOrNotAtAll) {
  SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mount -t tmpfs: " << disk.error();
  logger::RotateLogWriter writer(disk.Path("service.log"));
  const std::string first = "time=1 level=info msg=first\r\n";
  ASSERT_TRUE(writer.Write(first));

  // Room for part of the next line only: the write fails part-way.
  disk.Fill(kPage);
  const std::string long_line =
      "time=2 level=error msg=\"" + std::string(3 * kPage, 'e') + "\"\r\n";
  Status st = writer.Write(long_line);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no space left on device"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(ReadText(disk.Path("service.log")), first);

  // A line that fits is written after the failure, whole.
  const std::string short_line = "time=3 level=info msg=short\r\n";
  ASSERT_TRUE(writer.Write(short_line));
  EXPECT_EQ(ReadText(disk.Path("service.log")), first + short_line);
}

}  // namespace
}  // namespace dz::activity
