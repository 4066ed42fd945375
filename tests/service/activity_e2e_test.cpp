// The real agent against the directory emulator: activity upload, the status
// reporter and self-upgrade, end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "lib/auto_update/auto_update.h"
#include "lib/db/activity_db.h"
#include "tests/support/emulator.h"
#include "tests/support/fake_root.h"
#include "tests/support/package_publisher.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tools/directory_emulator/admin_client.h"

namespace dz::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dz::testing::BinaryDir;
using dz::testing::Emulator;
using dz::testing::Eventually;
using dz::testing::FakeRoot;
using dz::testing::ReadText;
using dz::testing::ScratchDataFolder;
using dz::testing::Subprocess;
using dz::testing::WriteText;

// Each test gets its own emulated directory, fake machine and data folder. SetUp provisions the
// device but starts no agent, so a test can first fill the cache, change the directory's behaviour
// or set a publisher key. Cache and Cached open the agent's own activity database file, and
// Batches reads back what arrived at the directory.
class AgentWithDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.started());
    // The machine's files must be in place before the provisioning tool runs, since the tool and
    // the agent are both pointed at this root and have to find the same hardware.
    machine_.VirtualMachine("5a1219c7c4c5404aaa1f6d2a48adfda4", "SERIAL-E2E");
    machine_.File("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n");
    machine_.File("sys/devices/system/cpu/online", "0\n");
    machine_.File("sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0\n");
    machine_.File("proc/meminfo", "MemTotal:       2048 kB\n");
    // btime comes back unchanged as the "uptime" the reporter test expects, 1797300699: a boot
    // time in epoch seconds, not a duration.
    machine_.File("proc/stat", "cpu 1\nbtime 1797300699\n");
    machine_.File("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nVERSION_ID=\"12\"\n");
    Subprocess ctl({(BinaryDir() / "tools/ctl/dedeza-zivodez-ctl").string(), "provision",
                    "--tenant", "acme", "--domain", dir_.domain(), "--enrol", dir_.admin_url()},
                   Env(), folder_.root() / "ctl.out");
    ASSERT_EQ(ctl.Wait(60s), 0) << ReadText(folder_.root() / "ctl.out");
    // As after the installation's reboot.
    WriteText(folder_.Path("device_status"), "init");
    // Provisioning has just written this signature file; its bios_uuid is the key under which the
    // directory knows the device, so it can be read only after the tool has succeeded.
    uuid_ = Json::parse(ReadText(folder_.Path("device_signature")))["bios_uuid"];
    ASSERT_EQ(dir_.Put("/v1/devices/" + uuid_ + "/status", {{"status", "updated"}}).status, 200);
    // Stands in for the package installer: each run appends its arguments as one line, so a second
    // run would show as a second line.
    WriteText(installer_,
              "#!/bin/sh\necho \"$@\" >> " + (folder_.root() / "installed").string() + "\n");
    fs::permissions(installer_, fs::perms::owner_all);
  }
  // Built afresh at each call, so a publisher_key_ set in a test reaches an agent started
  // afterwards, while the provisioning in SetUp still sees it empty.
  std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", folder_.root().string()},
            {"DZ_SYSTEM_ROOT", machine_.root()},
            {"DZ_SOCKET_PATH", (folder_.root() / "agent.sock").string()},
            {"SSL_CERT_FILE", dir_.ca_file().string()},
            {"DZ_INSTALLER_COMMAND", installer_},
            {"DZ_PUBLISHER_KEY", publisher_key_}};
  }
  std::unique_ptr<Subprocess> StartAgent() {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{(BinaryDir() / "main/dedeza-zivodez").string()}, Env(),
        folder_.root() / "agent.out");
  }
  std::string Log() const { return ReadText(folder_.Path("log/service.log")); }

  // Records as they wait in the cache, in one batch.
  void Cache(int from, int count, const std::string& event = "user_signed_out") {
    db::activityDb cache;
    ASSERT_TRUE(cache.InitWithPath(folder_.Path("activity.db")));
    std::vector<db::ActivityCtx> records;
    for (int i = from; i < from + count; ++i) {
      // The number in the name is the record's place in the cache: record 7 becomes "u7", which
      // Batches later returns as the first word of its sentence, so order and gaps can be checked.
      records.push_back({.LogTime = db::ZonedTime::Local(WallClock::now()),
                         .Actor = "system",
                         .Event = event,
                         .DisplayArgs = {"u" + std::to_string(i), "pc"}});
    }
    ASSERT_TRUE(cache.InsertActivityCache(records));
  }
  size_t Cached() const {
    db::activityDb cache;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(cache.InitWithPath(folder_.Path("activity.db")));
    // The limit lies far above the 150 or so records a test creates, so the row count is the full
    // size of the cache.
    return cache.ListActivityCache(100000).rows.size();
  }
  // Every "log" payload the directory received, as the first word of each
  // sentence ("u7", "Agent", ...).
  std::vector<std::vector<std::string>> Batches() const {
    std::vector<std::vector<std::string>> out;
    Json device = dir_.Device(uuid_);
    // A device that can't be read as an object counts as no batches yet, which lets callers keep
    // polling.
    if (!device.is_object()) return out;
    for (const auto& r : device["received"]) {
      if (r["channel"] != "log") continue;
      std::vector<std::string> batch;
      for (const auto& m : r["data"]) {
        std::string event = m["event"];
        // A sentence without a space is kept whole, as find then gives npos and substr runs to the
        // end.
        batch.push_back(event.substr(0, event.find(' ')));
      }
      out.push_back(batch);
    }
    return out;
  }
  // The first word of the approval sentence: the host name.
  static std::string HostSentence() {
    // Zero-filled and passed one byte short, so the name stays terminated even when gethostname
    // cuts it off.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }
  // The range excludes its end: Names(6, 100) gives u6 to u99, 94 names.
  static std::vector<std::string> Names(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("u" + std::to_string(i));
    return out;
  }

  Emulator dir_;
  FakeRoot machine_;
  ScratchDataFolder folder_;
  std::string uuid_;
  std::string publisher_key_;  // the key the agent trusts for packages (none by default)
  // Its initialiser reads folder_, so it must stay declared after it.
  const std::string installer_ = (folder_.root() / "fake-dpkg").string();
};

TEST_F(AgentWithDirectoryTest, CachedRecordsGoOutOldestHundredFirstAndTheRestAMinuteLater) {
  // The three calls make 5 + 1 + 144 = 150 records. The oldest hundred are u0 to u4, the unknown
  // event u5, and u6 to u99, so the first batch arrives with 99 sentences.
  Cache(0, 5);
  Cache(5, 1, "user_teleported");  // not in the event table: dropped with its batch
  Cache(6, 144);
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Batches().size() == 1; }, 60s)) << Log();
  std::vector<std::string> first = Names(0, 5);
  for (const auto& n : Names(6, 100)) first.push_back(n);
  EXPECT_EQ(Batches()[0], first);
  // Left: 50 of ours, this start's "agent_upgraded" and the "agent_approved"
  // of the first exchange.
  EXPECT_TRUE(Eventually([&] { return Cached() == 52; })) << "the whole batch leaves the cache";

  // The longer limit covers the minute between two uploads. The second batch holds u100 to u149
  // and then the two records the agent added itself.
  ASSERT_TRUE(Eventually([&] { return Batches().size() == 2; }, 120s)) << Log();
  std::vector<std::string> second = Names(100, 150);
  second.push_back("Agent");         // "Agent on <host> has been upgraded ..."
  second.push_back(HostSentence());  // "<host> has been taken over ..."
  EXPECT_EQ(Batches()[1], second);
  EXPECT_TRUE(Eventually([&] { return Cached() == 0; }));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
}

TEST_F(AgentWithDirectoryTest, RecordsWaitingWhenTheAgentIsKilledAreSentByTheNextRun) {
  // Set before the agent starts, so that its first run never gets a session and can upload
  // nothing.
  ASSERT_EQ(dir_.Put("/v1/behaviour", {{"refuse", "reject"}}).status, 200);
  Cache(0, 3);
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Cached() == 4; }, 30s)) << Log();  // + agent_upgraded
  // Waiting for a failed connection shows that the run tried to reach the directory before it is
  // killed.
  ASSERT_TRUE(
      Eventually([&] { return Log().find("create connection failed") != std::string::npos; }, 30s));
  // SIGKILL leaves no chance to flush at exit, so whatever the next run sends must already have
  // been in the database.
  agent->Signal(SIGKILL);
  agent->Wait(10s);
  ASSERT_EQ(dir_.Put("/v1/behaviour", {{"refuse", "none"}}).status, 200);

  agent = StartAgent();
  // Only one "Agent" sentence is expected: the second start of the same version adds no further
  // upgrade record.
  ASSERT_TRUE(Eventually([&] { return !Batches().empty(); }, 60s)) << Log();
  // The first run never met the directory; this one was approved by it.
  EXPECT_EQ(Batches()[0], (std::vector<std::string>{"u0", "u1", "u2", "Agent", HostSentence()}));
  EXPECT_TRUE(Eventually([&] { return Cached() == 0; }));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
}

TEST_F(AgentWithDirectoryTest, SessionsEndedByTheDirectoryLoseNothing) {
  Cache(0, 150);
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Batches().size() == 1; }, 60s)) << Log();
  // The session ends while the rest waits; the next session sends it.
  EXPECT_EQ(dir_.Post("/v1/devices/" + uuid_ + "/disconnect", Json::object()).status, 202);
  ASSERT_TRUE(Eventually(
      [&] {
        // A set hides repeats and order, so this checks that nothing is lost, not that each record
        // arrives once.
        std::set<std::string> seen;
        for (const auto& batch : Batches()) seen.insert(batch.begin(), batch.end());
        for (const auto& name : Names(0, 150))
          if (!seen.count(name)) return false;
        return seen.count("Agent") == 1;
      },
      120s))
      << Log();
  EXPECT_TRUE(Eventually([&] { return Cached() == 0; }));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
}

TEST_F(AgentWithDirectoryTest, TheReporterSendsThisPlatformsInformationAndStatus) {
  auto agent = StartAgent();
  ASSERT_TRUE(dir_.WaitForRecord(uuid_, "systemStatus")) << Log();
  Json device = dir_.Device(uuid_);
  EXPECT_EQ(device["system_info"]["platform"], "Linux");
  EXPECT_EQ(device["system_info"]["arch"], "amd64");
  EXPECT_EQ(device["system_info"]["agentVersion"], "1.0.0-00220");
  EXPECT_EQ(device["system_info"]["uuid"], "");  // the fixture machine has no DMI table
  EXPECT_EQ(device["system_info"]["cpuBrand"], "Test CPU");
  EXPECT_EQ(device["system_status"]["uptime"], 1797300699);
  EXPECT_GT(device["system_status"]["storageTotal"].get<int64_t>(), 0);
  EXPECT_NE(Log().find("Report system status start, period: 3600s"), std::string::npos);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
}

TEST_F(AgentWithDirectoryTest, AnUpgradeOfferDownloadsOverHttpsAndRunsTheInstallerOnce) {
  // A package signed by the publisher the machine trusts.
  dz::testing::PackagePublisher publisher;
  // Both halves of the trust are set before StartAgent: the key in the machine's root, and its id
  // in publisher_key_, which Env passes on.
  ASSERT_TRUE(publisher.TrustIn(machine_.root()));
  publisher_key_ = publisher.key_id();
  const fs::path deb = folder_.root() / "agent.deb";
  ASSERT_TRUE(publisher.Build(deb, "1.0.0-00221") && publisher.Sign(deb));
  // Read once signing has finished, so the bytes served, the checksum and the final comparison all
  // belong to the signed package.
  const std::string package = ReadText(deb);
  auto put = emulator::AdminRequest(dir_.admin_url(), "PUT", "/v1/files/agent.deb", package);
  ASSERT_TRUE(put && (put->status == 200 || put->status == 201)) << (put ? put->body : "");
  const std::string md5 = auto_update::getMd5(deb.string()).value();

  auto agent = StartAgent();
  ASSERT_TRUE(dir_.WaitConnected(uuid_)) << Log();
  ASSERT_TRUE(Eventually([&] { return Log().find("Sync period") != std::string::npos; }));
  // Build 221 is one above the running 1.0.0-00220, which makes this an upgrade.
  const Json offer = {{"channel", "deviceUpgrade"},
                      {"data",
                       {{"major", "1"},
                        {"minor", "0"},
                        {"hotfix", "0"},
                        {"build_number", "221"},
                        {"url", fmt::format("https://localhost:{}/files/agent.deb", dir_.port())},
                        {"checksum", md5}}}};
  // The fake installer's line, once whole: the shell creates the file before
  // it writes to it.
  auto installer_ran = [&] {
    const std::string text = ReadText(folder_.root() / "installed");
    return text != "<missing>" && text.ends_with('\n');
  };
  // Offered until the approved route table is in place.
  ASSERT_TRUE(Eventually(
      [&] {
        // Checked before each new offer, so none is sent once the installer has run; otherwise the
        // offer is repeated after a wait of up to 3 seconds.
        if (installer_ran()) return true;
        dir_.Post("/v1/devices/" + uuid_ + "/messages", offer);
        return Eventually(installer_ran, 3s);
      },
      60s))
      << Log();
  const std::string installed = ReadText(folder_.root() / "installed");
  std::smatch m;
  // The match must cover the whole text and "." stops at a newline, so a second installer line,
  // caused by a repeated offer, would fail here.
  ASSERT_TRUE(std::regex_match(installed, m, std::regex("-i (.*installer-[0-9a-f]{8}\\.deb)\n")))
      << installed;
  // The path handed to the installer must still hold the very bytes that were uploaded.
  EXPECT_EQ(ReadText(m[1].str()), package);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
}

}  // namespace
}  // namespace dz::service
