/*
 * Feeds JSON payloads to the handlers of device messages and checks what they store, flag, log and
 * set off. The fixture builds an environment whose callbacks append to one event list, so a test
 * compares which actions ran and in what order. The status store resolves its path in a scratch
 * folder, or in a folder that does not exist when a test wants the write to fail. Results are read
 * as soon as Handle returns, with no waiting.
 */
#include "lib/handler/device_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/crypto/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::handler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the `locally` argument of each call, so a test sees both whether a synchronisation was
// asked for and of which kind.
class RecordingSync : public ISyncService {
 public:
  Status SyncUser(bool locally) override {
    calls.push_back(locally);
    return Ok();
  }
  std::vector<bool> calls;
};

// The environment points into the fixture's own members, so `env` is declared after the store,
// flags and events it uses and is destroyed before them.
class DeviceHandlersTest : public ::testing::Test {
 protected:
  DeviceHandlersTest() {
    auto e = std::make_shared<DeviceEnv>();
    e->status = &store;
    e->flags = &flags;
    e->close_connection = [this] { events.push_back("close"); };
    e->decrypt_master_key = [this](std::string_view key) -> Status {
      if (key != "good") return Fail(dz::Error("Failed to decrypt"));
      events.push_back("key");
      return Ok();
    };
    // Records the status as it stands at the moment of quitting, which shows whether the new
    // status was stored before or after the quit.
    e->do_quit = [this] { events.push_back("quit with status " + store.GetDeviceStatus()); };
    e->track = [this] {
      events.push_back("track");
      return Ok();
    };
    e->add_agent_approved = [this] { events.push_back("agent_approved"); };
    e->update = [this](auto major, auto minor, auto hotfix, auto build, auto url, auto sum,
                       UpdateDoneFn done) {
      events.push_back(
          fmt::format("update {} {} {} {} {} {}", major, minor, hotfix, build, url, sum));
      // Reports failure before the callback returns, so the handler's log line can be checked
      // right after Handle.
      done(Fail(dz::Error("no space left on device")));
    };
    env = e;
  }
  // A failed ASSERT here leaves this helper but not the calling test.
  void Start(const std::string& status) { ASSERT_TRUE(store.SetDeviceStatus(status)); }

  dz::testing::TempDir dir;
  bool unwritable = false;
  // The path function reads `unwritable` when called, so a test can store a first status normally
  // and make later writes fail.
  utils::DeviceStatusStore store{[this](std::string_view name) -> Result<std::string> {
    if (unwritable) return (dir.path() / "missing" / name).string();
    return (dir.path() / name).string();
  }};
  utils::FlagWatcher flags;
  std::vector<std::string> events;
  std::shared_ptr<const DeviceEnv> env;
  crypto::LogCapture log;
};

TEST_F(DeviceHandlersTest, DeviceStatusTranslatesWords) {
  // A removal quits before storing: the event still says approved while the store ends as removed.
  // A payload without a status stores the empty string and still sets the flag.
  struct Case {
    const char* before;
    const char* payload;
    const char* after;
    std::vector<std::string> events;
  } cases[] = {
      {"approved", R"({"status":"non-updated"})", "approved", {"track"}},
      {"staged", R"({"status":"updated"})", "approved", {"agent_approved", "track"}},
      {"approved", R"({"status":"console-removed"})", "removed", {"quit with status approved"}},
      {"staged", R"({"status":"restricted"})", "restricted", {}},
      {"staged", R"({})", "", {}},
  };
  for (const auto& c : cases) {
    Start(c.before);
    events.clear();
    // Cleared for each case, or a flag left by the previous one would hide a handler that did not
    // set it.
    flags.Set(false, {utils::kFlagDeviceStatusSet});
    DeviceStatus(env).Handle(c.payload);
    EXPECT_EQ(store.GetDeviceStatus(), c.after) << c.payload;
    EXPECT_EQ(events, c.events) << c.payload;
    EXPECT_TRUE(flags.Get(utils::kFlagDeviceStatusSet)) << c.payload;
  }
}

TEST_F(DeviceHandlersTest, DeviceStatusThatDoesNotParseChangesNothing) {
  Start("staged");
  DeviceStatus(env).Handle(R"({"status":3})");
  EXPECT_EQ(store.GetDeviceStatus(), "staged");
  EXPECT_FALSE(flags.Get(utils::kFlagDeviceStatusSet));
  EXPECT_THAT(log.Text(), HasSubstr("Fail to parse device status: "));
}

TEST_F(DeviceHandlersTest, ErrorCodes) {
  // Codes 3 and 4 store, quit, then close; code 5 stores and quits without closing. The unknown 7
  // and the non-integer 3.5 leave the status alone.
  struct Case {
    const char* payload;
    const char* after;
    std::vector<std::string> events;
  } cases[] = {
      {R"({"code":3})", "removed", {"quit with status removed", "close"}},
      {R"({"code":4})",
       "device_uuid_duplicated",
       {"quit with status device_uuid_duplicated", "close"}},
      {R"({"code":5})", "restricted", {"quit with status restricted"}},
      {R"({"code":7})", "approved", {}},
      {R"({"code":3.5})", "approved", {}},
  };
  for (const auto& c : cases) {
    Start("approved");
    events.clear();
    Error(env).Handle(c.payload);
    EXPECT_EQ(store.GetDeviceStatus(), c.after) << c.payload;
    EXPECT_EQ(events, c.events) << c.payload;
  }
  EXPECT_THAT(log.Text(), HasSubstr("Unknown error code: 7"));
  EXPECT_THAT(log.Text(), HasSubstr("Fail to parse error: "));
}

// A failed write is logged and leaves the flag clear, but the quit still runs, with the earlier
// status in place.
TEST_F(DeviceHandlersTest, RestrictedWithUnwritableFolderStillRemoves) {
  Start("approved");
  unwritable = true;
  Error(env).Handle(R"({"code":5})");
  EXPECT_THAT(log.Text(), HasSubstr("SetDeviceStatus: "));
  EXPECT_FALSE(flags.Get(utils::kFlagDeviceStatusSet));
  EXPECT_THAT(events, ElementsAre("quit with status approved"));
}

TEST_F(DeviceHandlersTest, Notifications) {
  auto sync = std::make_shared<RecordingSync>();
  for (const char* action : {"remove", "approve", "restrict", "unrestrict"}) {
    events.clear();
    // Doubled braces are literal to fmt, so "remove" gives {"action":"remove"}.
    NotifyDevice(env, nullptr).Handle(fmt::format(R"({{"action":"{}"}})", action));
    EXPECT_THAT(events, ElementsAre("close")) << action;
  }
  NotifyDevice(env, nullptr).Handle(R"({"action":"fullsync"})");
  EXPECT_THAT(log.Text(), HasSubstr("verifier DB not ready, no fullsync"));
  NotifyDevice(env, sync).Handle(R"({"action":"fullsync"})");
  EXPECT_TRUE(sync->calls.empty());  // flag 0 still clear
  flags.Set(true, {utils::kFlagVerifierDbReady});
  NotifyDevice(env, sync).Handle(R"({"action":"fullsync"})");
  EXPECT_THAT(sync->calls, ElementsAre(false));
  NotifyDevice(env, sync).Handle(R"({"action":"dance"})");
  EXPECT_THAT(log.Text(), HasSubstr("Unknown notify action: dance"));
}

// The bad key comes first because nothing clears the flag once the good one has set it.
TEST_F(DeviceHandlersTest, MetaKeySetsFlagOnlyWhenDecrypted) {
  DeviceMetaKey(env).Handle(R"({"key":"bad"})");
  EXPECT_FALSE(flags.Get(utils::kFlagMasterKeyReady));
  EXPECT_THAT(log.Text(), HasSubstr("DecryptMasterKey failed: "));
  DeviceMetaKey(env).Handle(R"({"key":"good"})");
  EXPECT_TRUE(flags.Get(utils::kFlagMasterKeyReady));
  EXPECT_THAT(log.Text(), HasSubstr("master key ready"));
}

TEST_F(DeviceHandlersTest, UpgradeOfferAndCommandAndDummy) {
  DeviceUpgrade(env).Handle(
      R"({"major":"1","minor":"0","hotfix":"2","build_number":"00221","url":"https://h/p","checksum":"ab"})");
  EXPECT_THAT(events, ElementsAre("update 1 0 2 00221 https://h/p ab"));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to update, no space left on device"));
  // The shared environment is const, so the update callback is removed from a copy.
  auto no_update = std::make_shared<DeviceEnv>(*env);
  no_update->update = nullptr;
  DeviceUpgrade(no_update).Handle(R"({"build_number":"1"})");
  EXPECT_THAT(log.Text(), HasSubstr("Failed to update, self-upgrade is not available"));
  Command().Handle(R"({"uuid":1})");
  EXPECT_THAT(log.Text(), HasSubstr("Fail to parse command: "));
  events.clear();
  Dummy().Handle("anything");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace dz::handler
