// The cloud supervisor against a scripted directory on in-memory connections:
// every path of the dialling loop without the network.

#include "lib/service/cloud.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/handler/device_handlers.h"
#include "lib/websocket/envelope.h"
#include "tests/crypto/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/websocket/fake_connection.h"

namespace dz::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using websocket::FakeConnection;
using websocket::MessageType;

// Polls every 20 ms, 50 times per second asked for, so the default is 1500 looks in about 30 s.
// The whole captured text is searched each time, so a line logged before the call counts too.
bool WaitForLog(const crypto::LogCapture& log, std::string_view needle, int seconds = 30) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (log.Text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Plays the directory on every connection the supervisor dials.
class ScriptedDirectory {
 public:
  // These switches are atomic because the serving threads read them while a test may set them.
  // With one off, the request is still recorded in sent but gets no reply, which is how tests
  // provoke a timeout.
  std::atomic<bool> answer_key{true};
  std::atomic<bool> answer_status{true};
  void SetStatusWord(std::string word) {
    std::lock_guard lock(mu);
    status_word_ = std::move(word);
  }
  std::string StatusWord() {
    std::lock_guard lock(mu);
    return status_word_;
  }
  // Guards sent, connections and status_word_, which the test thread, the dialling thread and the
  // serving threads share. It is not recursive, so nothing that holds it may call StatusWord, Sent
  // or Connection.
  std::mutex mu;
  std::vector<std::string> sent;  // "<connection>:<channel>"
  std::vector<std::shared_ptr<FakeConnection>> connections;

  // Called once per successful dial. It registers a new connection, starts a thread that answers
  // on it, and returns at once so that the supervisor can begin its exchange.
  std::shared_ptr<FakeConnection> Serve() {
    auto conn = std::make_shared<FakeConnection>();
    int index;
    {
      std::lock_guard lock(mu);
      // The index is taken under the same lock as the push, so it equals the position in
      // connections and the prefix in sent: the second dial served records "1:deviceStatus".
      index = static_cast<int>(connections.size());
      connections.push_back(conn);
    }
    // The thread holds its own reference to the connection, so the object outlives the
    // supervisor's use of it. The 50 ms limit on each read brings the loop back to check closed()
    // even when nothing is written.
    threads_.emplace_back([this, conn, index] {
      while (!conn->closed()) {
        auto text = conn->NextWritten(std::chrono::milliseconds(50));
        if (!text) continue;
        auto message = websocket::ParseEnvelope(*text);
        if (!message) continue;
        {
          // Recorded before any reply is pushed, so a test that sees the effect of an answer also
          // finds its request in Sent(). The inner scope releases the lock before StatusWord takes
          // it again below.
          std::lock_guard lock(mu);
          sent.push_back(std::to_string(index) + ":" + message->Channel);
        }
        if (message->Channel == "deviceMetaKey" && answer_key) {
          conn->Push(MessageType::kText, R"({"channel":"deviceMetaKey","data":{"key":"good"}})");
        }
        // The status word is read when the request arrives, not when the connection is made, so a
        // test can change it between two sessions.
        if (message->Channel == "deviceStatus" && answer_status) {
          conn->Push(MessageType::kText,
                     R"({"channel":"deviceStatus","data":{"status":")" + StatusWord() + R"("}})");
        }
      }
    });
    return conn;
  }
  // Gives null until that connection has been dialled, which lets tests poll for it. Copying the
  // pointer under the lock keeps it valid while a later dial grows the vector.
  std::shared_ptr<FakeConnection> Connection(size_t i) {
    std::lock_guard lock(mu);
    return i < connections.size() ? connections[i] : nullptr;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Closing the connections ends the serving loops; without it the joins that follow in the
  // members' destruction would never return for a connection left open.
  ~ScriptedDirectory() {
    for (auto& c : connections) c->Close();
  }

 private:
  std::string status_word_ = "updated";
  // Declared last so that it is destroyed, and its threads joined, first, while the mutex, the
  // lists and the status word they use still exist.
  std::vector<std::jthread> threads_;
};

// Counts synchronisations instead of doing them, and fails the test if one is asked to run
// locally. The counter is atomic because the supervisor's side calls it while the test polls.
class RecordingSync : public handler::ISyncService {
 public:
  Status SyncUser(bool locally) override {
    calls.fetch_add(1);
    EXPECT_FALSE(locally);
    return Ok();
  }
  std::atomic<int> calls{0};
};

// Joins a real supervisor, status store, flag watcher and conversation to scripted surroundings. A
// test adjusts env and the stored status, calls Run, waits for a log line, flag or count, then
// calls Stop and checks what was recorded.
class CloudTest : public ::testing::Test {
 protected:
  // Fills env with defaults for a session that succeeds. The hooks read the fixture's members when
  // called, so flipping tenant_present or master_held needs no new hook, while replacing a hook
  // must happen before Run hands env to the supervisor.
  CloudTest() {
    env.status = &store;
    env.flags = &flags;
    env.conversation = &conversation;
    env.get_config = [this](const std::string& key) -> Result<std::string> {
      if (key == "tenant" && !tenant_present) return Fail(Error("open tenant: no such file"));
      return key == "tenant" ? std::string("t1") : std::string("directory.test");
    };
    env.get_private_key = [] { return Result<std::string>("PRIVATE"); };
    env.device_id = [] { return std::string("U-1"); };
    // Checks that each value from the hooks above arrives in its own argument; a swap of tenant
    // and domain, for example, would fail here. Each successful call adds one connection to the
    // directory.
    env.dial = [this](std::string_view device, std::string_view tenant, std::string_view domain,
                      std::string_view key,
                      const Context&) -> Result<std::shared_ptr<websocket::ConnectionInterface>> {
      EXPECT_EQ(device, "U-1");
      EXPECT_EQ(tenant, "t1");
      EXPECT_EQ(domain, "directory.test");
      EXPECT_EQ(key, "PRIVATE");
      return std::shared_ptr<websocket::ConnectionInterface>(directory.Serve());
    };
    env.master_key_held = [this] { return master_held.load(); };
    env.initialize_verifier_db = [this] {
      verifier_inits++;
      return Status(Ok());
    };
    auto device = std::make_shared<handler::DeviceEnv>();
    device->status = &store;
    device->flags = &flags;
    device->close_connection = [this] { conversation.CloseConnection(); };
    // The key "good" is what ScriptedDirectory answers with. Accepting it turns master_key_held
    // true, so the next dial in the same test skips the key request and asks for the status alone.
    device->decrypt_master_key = [this](std::string_view key) {
      master_held = key == "good";
      return Status(Ok());
    };
    env.device_env = device;
    env.sync_service = sync;
    env.report_system_status = [this] { return Queue("systemStatus"); };
    env.report_system_info = [this] { return Queue("systemInfo"); };
    // Every draw is the largest, so each wait is its bound.
    env.random_fraction = [] { return 1.0; };
    // Records the wait that was asked for but waits just 1 ms, so a back-off of 31 s passes in
    // milliseconds. Waiting on the context, not the clock, still lets a stop be noticed.
    env.sleep = [this](const Context& ctx, Duration d) {
      {
        std::lock_guard lock(sleeps_mu);
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      }
      return ctx.WaitFor(std::chrono::milliseconds(1));
    };
  }

  ~CloudTest() override { stop(); }  // a failed assertion must not leave the runner waiting

  // Queues an empty report on `channel`, as the reporter does.
  Result<bool> Queue(std::string_view channel) {
    // A report that cannot be queued is passed on as an error; true tells the caller that an
    // envelope was queued, and false is kept for a report with nothing new to send.
    if (Status st = conversation.BufferResponse(channel, OrderedJson::object()); !st) {
      return Fail(st.error());
    }
    return true;
  }
  // Starts the loop on its own thread, since it returns only when the service stops or the loop
  // ends by itself. Everything in env and the stored status must be set by now.
  void Run() {
    runner = std::jthread([this] { CloudSupervisor(env).startWebsocketThreads(service); });
  }
  // Cancels and then joins, so after it returns the supervisor adds no more waits or log lines and
  // the checks see a final state. It needs a joinable runner, so call it once after Run. The
  // destructor cancels again, so a repeated cancel must be harmless.
  void Stop() {
    stop();
    runner.join();
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard lock(sleeps_mu);
    return sleeps;
  }

  dz::testing::TempDir dir;
  // Maps each name to a file in the test's own temporary folder, so stored statuses do not leak
  // between tests. The folder is declared before the store and therefore outlives it.
  utils::DeviceStatusStore store{[this](std::string_view name) -> Result<std::string> {
    return (dir.path() / name).string();
  }};
  utils::FlagWatcher flags;
  websocket::Conversation conversation{std::chrono::seconds(10)};
  ScriptedDirectory directory;
  std::shared_ptr<RecordingSync> sync = std::make_shared<RecordingSync>();
  std::atomic<bool> master_held{false};
  std::atomic<bool> tenant_present{true};
  std::atomic<int> verifier_inits{0};
  CloudEnv env;
  // Must stay above service and stop, which are copied from it: members are initialised in the
  // order of declaration.
  std::pair<Context, CancelFunc> stop_pair = Context::WithCancel(Context::Background());
  Context service = stop_pair.first;
  CancelFunc stop = stop_pair.second;
  std::mutex sleeps_mu;
  std::vector<int64_t> sleeps;  // milliseconds
  crypto::LogCapture log;
  // Last on purpose: it is destroyed first, and its join ends the supervisor before the
  // environment, the recorded waits and the log it uses go away. The destructor's cancel has run
  // by then.
  std::jthread runner;
};

TEST_F(CloudTest, MissingTenantBacksOff) {
  tenant_present = false;
  ASSERT_TRUE(store.SetDeviceStatus("staged"));
  Run();
  for (int i = 0; i < 1000 && Sleeps().size() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  auto s = Sleeps();
  // Must be an assertion that ends the test, as taking begin() + 6 of a shorter vector is
  // undefined. More than six waits are normal, because the loop goes on until Stop.
  ASSERT_GE(s.size(), 6u);
  EXPECT_THAT(std::vector<int64_t>(s.begin(), s.begin() + 6),
              ElementsAre(0, 1000, 3000, 7000, 10000, 10000));
  EXPECT_THAT(log.Text(), HasSubstr("GetConfig for tenant failed open tenant: no such file"));
  EXPECT_THAT(log.Text(), HasSubstr("collectConnectionInfo failed: open tenant"));
  EXPECT_THAT(log.Text(), HasSubstr("sleep 10s"));
}

TEST_F(CloudTest, StagedToApprovedThroughApproveNotification) {
  ASSERT_TRUE(store.SetDeviceStatus("staged"));
  directory.SetStatusWord("staged");
  Run();
  ASSERT_TRUE(WaitForLog(log, "Verifier db ready"));
  // The verifier line comes before the session is up, so the test waits for the connected flag as
  // well before it looks at what was sent.
  ASSERT_TRUE(flags.Wait(utils::kFlagConnected, true, nullptr, std::chrono::seconds(30)));
  EXPECT_TRUE(flags.Get(utils::kFlagVerifierDbReady));
  EXPECT_EQ(verifier_inits, 1);
  EXPECT_EQ(sync->calls, 0);  // staged: no user synchronisation
  EXPECT_THAT(directory.Sent(), ElementsAre("0:deviceMetaKey", "0:deviceStatus"));

  // The directory approves: the handler closes the connection and the next
  // dial follows within the 3 s of a redial after a session.
  directory.SetStatusWord("updated");
  // The word had to change before this push: the redial it causes may ask for the status at once
  // and would otherwise read "staged" again.
  directory.Connection(0)->Push(MessageType::kText,
                                R"({"channel":"notifyDevice","data":{"action":"approve"}})");
  for (int i = 0; i < 1500 && sync->calls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sync->calls, 1);
  EXPECT_EQ(store.GetDeviceStatus(), "approved");
  // The second connection carries no key request because the key accepted in the first session is
  // still held.
  EXPECT_THAT(directory.Sent(), ElementsAre("0:deviceMetaKey", "0:deviceStatus", "1:deviceStatus"));
  Stop();
  EXPECT_THAT(Sleeps(), ElementsAre(0, 3000));
  EXPECT_FALSE(flags.Get(utils::kFlagConnected));
  EXPECT_THAT(log.Text(), HasSubstr("[websocketThreads] stopped"));
}

// The master key is already held, so the turn goes straight to the status request, and the
// shortened wait lets it time out after 300 ms instead of the usual limit.
TEST_F(CloudTest, UnansweredStatusRequestFailsAndBacksOffOneSecond) {
  master_held = true;
  directory.answer_status = false;
  env.init_wait = std::chrono::milliseconds(300);
  ASSERT_TRUE(store.SetDeviceStatus("approved"));
  Run();
  ASSERT_TRUE(WaitForLog(log, "getInitInfo failed: device status is not ready in time"));
  // The failure is logged before the next wait is recorded, so seeing the log line is not enough;
  // stopping right then could leave a single entry.
  for (int i = 0; i < 1000 && Sleeps().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  auto s = Sleeps();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 1000);
  EXPECT_TRUE(directory.Connection(0)->closed());
  EXPECT_THAT(log.Text(), HasSubstr("level=error msg=\"getInitInfo failed"));
}

// The key exchange unanswered: the turn fails before the verifier database
// is touched and before the status is asked for.
TEST_F(CloudTest, UnansweredKeyRequestFailsTheTurnBeforeTheVerifierBringUp) {
  // The master key is not held in this test, so the exchange is required and its silence is what
  // fails the turn.
  directory.answer_key = false;
  env.init_wait = std::chrono::milliseconds(300);
  ASSERT_TRUE(store.SetDeviceStatus("approved"));
  Run();
  ASSERT_TRUE(
      WaitForLog(log, "level=error msg=\"getInitInfo failed: master key is not ready in time\""))
      << log.Text();
  Stop();
  EXPECT_EQ(verifier_inits, 0);
  EXPECT_FALSE(flags.Get(utils::kFlagVerifierDbReady));
  EXPECT_FALSE(flags.Get(utils::kFlagConnected));
  ASSERT_TRUE(directory.Connection(0));
  EXPECT_TRUE(directory.Connection(0)->closed());
  for (const std::string& sent : directory.Sent()) EXPECT_NE(sent, "0:deviceStatus");
}

// The failure count restarts after a session that ran: three failed dials
// raise the bound to 7 s, and the redial after the session is again below
// the 3 s of a first redial, not 7 or 10 s.
TEST_F(CloudTest, ASessionThatRanResetsTheBackOff) {
  master_held = true;
  ASSERT_TRUE(store.SetDeviceStatus("approved"));
  std::atomic<int> refused{0};
  // A copy of the fixture's dial, captured by value below. Calling env.dial from the replacement
  // would call the replacement itself.
  auto serve = env.dial;
  env.dial = [&, serve](
                 std::string_view device, std::string_view tenant, std::string_view domain,
                 std::string_view key,
                 const Context& ctx) -> Result<std::shared_ptr<websocket::ConnectionInterface>> {
    // fetch_add returns the count before this call, so calls 0, 1 and 2 are refused and the fourth
    // is served. Refused dials never reach the directory, which makes the served one
    // Connection(0).
    if (refused.fetch_add(1) < 3) return Fail(Error("503 Service Unavailable"));
    return serve(device, tenant, domain, key, ctx);
  };
  Run();
  ASSERT_TRUE(flags.Wait(utils::kFlagConnected, true, nullptr, std::chrono::seconds(30)));
  directory.Connection(0)->Close();  // the directory drops the session
  // The fifth wait is the one after the dropped session; the first four come before the dials,
  // three refused and one served.
  for (int i = 0; i < 1500 && Sleeps().size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  auto s = Sleeps();
  ASSERT_GE(s.size(), 5u);
  EXPECT_THAT(std::vector<int64_t>(s.begin(), s.begin() + 4), ElementsAre(0, 1000, 3000, 7000));
  EXPECT_LE(s[4], 3000) << "the first redial after a session";
}

// The same silence that ends the turn for "approved" is tolerated here: it is logged as a warning,
// and the connection stays open and counts as connected.
TEST_F(CloudTest, RestrictedGoesOnWithAWarning) {
  master_held = true;
  directory.answer_status = false;
  env.init_wait = std::chrono::milliseconds(300);
  ASSERT_TRUE(store.SetDeviceStatus("restricted"));
  Run();
  ASSERT_TRUE(flags.Wait(utils::kFlagConnected, true, nullptr, std::chrono::seconds(30)));
  EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"getInitInfo failed"));
  EXPECT_FALSE(directory.Connection(0)->closed());
  Stop();
}

// The status request is left unanswered, so the error message reaches a session that is still in
// its exchange. Code 3 must store "removed" and end the loop without help from Stop.
TEST_F(CloudTest, ErrorCodeThreeEndsTheLoop) {
  master_held = true;
  directory.answer_status = false;
  ASSERT_TRUE(store.SetDeviceStatus("approved"));
  Run();
  for (int i = 0; i < 1500 && !directory.Connection(0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(directory.Connection(0));
  directory.Connection(0)->Push(MessageType::kText, R"({"channel":"error","data":{"code":3}})");
  ASSERT_TRUE(WaitForLog(log, "deviceStatus go into removed, break"));
  EXPECT_EQ(store.GetDeviceStatus(), "removed");
  Stop();
}

TEST_F(CloudTest, RebootNeededReportsOnceAndStays) {
  master_held = true;
  ASSERT_TRUE(store.SetDeviceStatus("reboot_needed"));
  Run();
  for (int i = 0; i < 1500 && directory.Sent().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // No status request appears in the list: with this status the supervisor sends its two reports,
  // in this order, and skips the exchange.
  EXPECT_THAT(directory.Sent(), ElementsAre("0:systemStatus", "0:systemInfo"));
  EXPECT_FALSE(directory.Connection(0)->closed());
  Stop();
  EXPECT_TRUE(directory.Connection(0)->closed());
  // A single wait, the one of 0 before the first dial, proves that the loop neither redialled nor
  // backed off while the connection stood.
  EXPECT_THAT(Sleeps(), ElementsAre(0));
}

// A status that has not changed since the last report queues nothing; the
// flush must then not wait for an envelope that never comes, and the
// information report still goes out.
TEST_F(CloudTest, RebootNeededWithAnUnchangedStatusSendsTheInformationAlone) {
  master_held = true;
  ASSERT_TRUE(store.SetDeviceStatus("reboot_needed"));
  env.report_system_status = [] { return Result<bool>(false); };  // nothing changed
  Run();
  for (int i = 0; i < 1500 && directory.Sent().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first envelope seen must already be the information report, which shows that the status
  // report was passed over and not merely late.
  EXPECT_THAT(directory.Sent(), ElementsAre("0:systemInfo"));
  EXPECT_FALSE(log.Has("SendResponse for"));
  Stop();
}

// The service stops while a report is on the wire: the stop closes the
// connection under it, which is the stop's doing and no error, and the
// report after it is not started.
TEST_F(CloudTest, RebootNeededStoppedMidReportLogsNoError) {
  master_held = true;
  ASSERT_TRUE(store.SetDeviceStatus("reboot_needed"));
  std::atomic<int> info_reports{0};
  // Runs on the supervisor's thread. Writes are blocked and the service cancelled before the
  // report is queued, so the flush is sure to meet a write that cannot finish and a stop already
  // under way.
  env.report_system_status = [this] {
    directory.Connection(0)->BlockWrites();  // the write waits for the stop's close
    stop();
    return Queue("systemStatus");
  };
  env.report_system_info = [&] {
    info_reports++;
    return Queue("systemInfo");
  };
  Run();
  // Joins without Stop, because the hook above has already cancelled the service; this returns
  // only if the stop frees the blocked write.
  runner.join();
  EXPECT_TRUE(log.Has("reportSystemStatus not sent: the service is stopping"));
  EXPECT_FALSE(log.Has("SendResponse for"));
  EXPECT_EQ(info_reports.load(), 0);
  EXPECT_TRUE(directory.Sent().empty());
}

// Marks where the user side of the "approved" table was added.
class UserSideHandler : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view) override {}
};

// Which handler answers each of the ten channels in every phase and status:
// a handler left in or missing from a table shows up here.
TEST_F(CloudTest, EveryRouteTableRoutesEachChannelToItsHandler) {
  // Must be set before the supervisor is built from env. It fills the four channels that read X in
  // the "approved" row and, as the other rows expect, touches no other table.
  env.add_user_routes = [](websocket::MessageRoute& approved) {
    for (const char* channel : {"user", "userChangedEvent", "groupChangedEvent", "licenseChanged"})
      approved[channel] = std::make_shared<UserSideHandler>();
  };
  // No loop is started; the tables are asked for directly on the test's thread, so no dial or wait
  // takes part.
  CloudSupervisor cloud(env);
  // D Dummy, N NotifyDevice (n: without sync service), S DeviceStatus,
  // K DeviceMetaKey, E Error, C Command, U DeviceUpgrade, X the user side.
  const std::vector<std::string> channels = {
      "notifyDevice",      "deviceStatus", "deviceMetaKey", "user",          "userChangedEvent",
      "groupChangedEvent", "command",      "error",         "deviceUpgrade", "licenseChanged"};
  struct Case {
    std::string table;
    websocket::MessageRoute routes;
    std::string want;  // one letter per channel above
  };
  // Read each string by position: in "nDKDDDDEDD" the third letter says deviceMetaKey goes to
  // DeviceMetaKey and the eighth that error goes to Error, while the rest but the first are
  // dummies.
  const Case cases[] = {
      {"base", cloud.getDummyRouteMap(), "DDDDDDDDDD"},
      {"key exchange", cloud.keyExchangeRoutes(), "nDKDDDDEDD"},
      {"status exchange", cloud.statusExchangeRoutes(), "nSDDDDDEDD"},
      {"staged", cloud.statusRoutes("staged"), "NDDDDDDEUD"},
      {"restricted", cloud.statusRoutes("restricted"), "NDDDDDDEDD"},
      {"approved", cloud.statusRoutes("approved"), "NDDXXXCEUX"},
  };
  flags.Set(true, {utils::kFlagVerifierDbReady});  // a full sync may run where it is routed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Catches a surplus channel, which the letters cannot show because they are built from the
    // known list alone.
    EXPECT_EQ(c.routes.size(), channels.size());
    std::string got;
    for (const std::string& channel : channels) {
      auto it = c.routes.find(channel);
      const websocket::MessageHandlerInterface* h =
          it == c.routes.end() ? nullptr : it->second.get();
      if (dynamic_cast<const handler::NotifyDevice*>(h) != nullptr) {
        // Only the status tables carry the sync service: ask for a full sync.
        const int before = sync->calls.load();
        it->second->Handle(R"({"action":"fullsync"})");
        // The type alone cannot tell the two kinds apart, so the letter depends on whether the
        // count rose during Handle.
        got += sync->calls.load() > before ? 'N' : 'n';
      } else {
        // A cast from null gives null, so a channel missing from the table falls through to '?'
        // and fails the comparison, as does a handler of an unlisted type.
        got += dynamic_cast<const handler::Dummy*>(h)           ? 'D'
               : dynamic_cast<const handler::DeviceStatus*>(h)  ? 'S'
               : dynamic_cast<const handler::DeviceMetaKey*>(h) ? 'K'
               : dynamic_cast<const handler::Error*>(h)         ? 'E'
               : dynamic_cast<const handler::Command*>(h)       ? 'C'
               : dynamic_cast<const handler::DeviceUpgrade*>(h) ? 'U'
               : dynamic_cast<const UserSideHandler*>(h)        ? 'X'
                                                                : '?';
      }
    }
    EXPECT_EQ(got, c.want);
  }
  // These statuses have no table of their own, and the empty string stands in for an unknown one;
  // all must give an empty table, not the dummy one.
  for (const char* status : {"reboot_needed", "removed", "init", "newly_installed", "updated", ""})
    EXPECT_TRUE(cloud.statusRoutes(status).empty()) << status;
}

TEST_F(CloudTest, SuppressedConnectingTicks) {
  // Set before Run so that the first turn already sees it; the null connection at the end proves
  // that no dial was made.
  flags.Set(true, {utils::kFlagDisconnectedMock});
  Run();
  ASSERT_TRUE(WaitForLog(log, "DisconnectedMock set, don't connect"));
  Stop();
  EXPECT_EQ(directory.Connection(0), nullptr);
}

TEST_F(CloudTest, StopDuringDialReturnsPromptly) {
  ASSERT_TRUE(store.SetDeviceStatus("approved"));
  std::atomic<bool> dialling{false};
  // Replaces the dial with one that returns only when its context is cancelled, so the test passes
  // only if the stop reaches the context handed to the dial.
  env.dial = [&](auto, auto, auto, auto,
                 const Context& ctx) -> Result<std::shared_ptr<websocket::ConnectionInterface>> {
    dialling = true;
    ctx.Wait();  // a dial that hangs until the service stops
    return Fail(Error("dial cancelled"));
  };
  Run();
  for (int i = 0; i < 1500 && !dialling; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Without this check a dial that never began would make the timing below meaningless, since Stop
  // would then interrupt something else.
  ASSERT_TRUE(dialling);
  auto start = Clock::now();
  Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace dz::service
