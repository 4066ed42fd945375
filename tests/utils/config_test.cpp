/*
 * Exercises the data folder lookup, the config and device status stores and the plain file writer
 * against real files. The store tests make a scratch data folder first, because the stores take no
 * path and find it themselves. Tests then change files directly with WriteText and look at them
 * with ReadText, which tells what is on disk from what a store holds in memory. Config values
 * stick after the first successful read, while a device status follows the file only on an
 * explicit reload.
 */
#include "lib/utils/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/utils/data_folder.h"
#include "lib/utils/files.h"
#include "tests/support/temp_dir.h"

namespace dz::utils {
namespace {

using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::ScratchDataFolder;
using dz::testing::WriteText;

TEST(DataFolder, FromProgramDataWithoutTouchingDisk) {
  ScopedEnv env("PROGRAMDATA", "/nonexistent/pd");
  // In the platform's own separators.
  auto native = [](const char* path) {
    // Turns slashes into backslashes on Windows and changes nothing on POSIX.
    return std::filesystem::path(path).make_preferred().string();
  };
  EXPECT_EQ(GetDataFolder().value(), native("/nonexistent/pd/Brevane/DizaVezereraDered"));
  EXPECT_EQ(GetDataFolder("data/verifier.db").value(),
            native("/nonexistent/pd/Brevane/DizaVezereraDered/data/verifier.db"));
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/pd"));
}

TEST(ConfigStore, ValuesByteForByteAndCachedForever) {
  ScratchDataFolder folder;
  ConfigStore config;
  EXPECT_FALSE(config.GetConfig("tenant")) << "a missing key is a read error";
  // The failed read above must not be cached, or this new file would go unnoticed.
  WriteText(folder.Path("tenant"), " acme\r\n");
  EXPECT_EQ(config.GetConfig("tenant").value(), " acme\r\n");

  WriteText(folder.Path("tenant"), "edited by hand");
  EXPECT_EQ(config.GetConfig("tenant").value(), " acme\r\n") << "the cache keeps its value";

  // A set has to refresh the cached value along with the file; otherwise the last read here would
  // still give the old text.
  ASSERT_TRUE(config.SetConfig("tenant", "beta"));
  EXPECT_EQ(ReadText(folder.Path("tenant")), "beta");
  EXPECT_EQ(config.GetConfig("tenant").value(), "beta");
}

TEST(ConfigStore, IntegerKeysFallBackToTheDefault) {
  ScratchDataFolder folder;
  ConfigStore config;
  WriteText(folder.Path("report_status_period"), "3600\n");
  WriteText(folder.Path("login_timeout"), "0");
  WriteText(folder.Path("2way_sync_period"), "abc");
  // The whole text must be a number: the trailing newline in "3600\n" is enough to get the default
  // 42. A stored 0 is a real value and does not count as missing.
  EXPECT_EQ(config.GetIntConfig("report_status_period", 42), 42);
  EXPECT_EQ(config.GetIntConfig("login_timeout", 5), 0);
  EXPECT_EQ(config.GetIntConfig("2way_sync_period", 43200), 43200);
  EXPECT_EQ(config.GetIntConfig("missing", 7), 7);
}

// Six times the key in nanoseconds is a wait of the agent: whatever the file
// holds, the value taken keeps that a 64-bit number.
TEST(ConfigStore, LoginTimeoutIsBounded) {
  struct Case {
    const char* text;  // nullptr: no file
    int64_t want;
  };
  // Text that does not parse gives the default 5, and a parsed number is then clamped to 0..3600.
  // So 9223372036854775807 becomes 3600, while one more no longer parses and gives 5.
  const Case cases[] = {
      {nullptr, 5},
      {"abc", 5},
      {"0", 0},
      {"7", 7},
      {"3600", 3600},
      {"3601", 3600},
      {"1537228672809129302", 3600},  // six times it overflows 64 bits
      {"9223372036854775807", 3600},
      {"9223372036854775808", 5},  // not a 64-bit integer at all
      {"-1", 0},
      {"-9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    // Each case needs its own folder and store, since a leftover file or cached value would decide
    // the next case.
    ScratchDataFolder folder;
    if (c.text != nullptr) WriteText(folder.Path("login_timeout"), c.text);
    ConfigStore config;
    EXPECT_EQ(config.LoginTimeoutSeconds(), c.want) << (c.text ? c.text : "(missing)");
  }
}

TEST(DeviceStatusStore, StoresReloadsAndKeepsOldValueOnFailure) {
  ScratchDataFolder folder;
  DeviceStatusStore store;
  EXPECT_EQ(store.GetDeviceStatus(), "init");
  EXPECT_FALSE(store.ReloadDeviceStatus());

  ASSERT_TRUE(store.SetDeviceStatus("staged"));
  EXPECT_EQ(ReadText(folder.Path("device_status")), "staged");

  WriteText(folder.Path("device_status"), "approved\n");
  ASSERT_TRUE(store.ReloadDeviceStatus());
  EXPECT_EQ(store.GetDeviceStatus(), "approved\n") << "taken as it is: matches no status word";

  // With the folder gone the write cannot open its file, and the status in memory must stay at the
  // last value loaded.
  std::filesystem::remove_all(folder.data());
  auto st2 = store.SetDeviceStatus("removed");
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().message().starts_with("Failed to open file '" +
                                                folder.Path("device_status") + "' (open "))
      << st2.error().message();
  EXPECT_TRUE(Is(st2.error(), ErrNotExist()));
  EXPECT_EQ(store.GetDeviceStatus(), "approved\n");
}

TEST(WriteFile, FlagsAndModeAsGiven) {
  ScratchDataFolder folder;
  std::string path = folder.Path("f");
  ASSERT_TRUE(WriteFile(path, "abc", kOpenWrite | kOpenCreate, 0644));
  ASSERT_TRUE(WriteFile(path, "X", kOpenWrite, 0600));  // no truncate: overwrites in place
  EXPECT_EQ(ReadText(path), "Xbc");
  auto err = WriteFile(folder.Path("none/f"), "x", kOpenWrite, 0600);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("Failed to open file '"));
}

}  // namespace
}  // namespace dz::utils
