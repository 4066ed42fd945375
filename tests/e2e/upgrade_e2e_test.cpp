// The real agent offered upgrades by the directory emulator: packages signed
// by a throw-away publisher the scratch system root trusts, an installer that
// only records what it was handed, and a download server of the test's own
// that drips.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/auto_update/auto_update.h"
#include "tests/auto_update/ar_writer.h"
#include "tests/support/enrolled_device.h"
#include "tests/support/loopback_server.h"
#include "tests/support/package_publisher.h"
#include "tools/directory_emulator/admin_client.h"

namespace dz::e2e {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::ReadText;
using dz::testing::WriteText;
using ::testing::HasSubstr;

// PutUser adds this to every user record it sends, even one that only changes the status.
constexpr char kCheapHash[] = "m=64,t=1,p=1";
// Used both for the directory's record and for SignIn's input, so the two agree.
constexpr char kPassword[] = "correct horse";

// Enrols a device on a fake machine with one local account, alice, and lets the agent receive
// upgrade offers from the directory emulator. A test calls StartSynced first, which returns once
// alice's directory data has reached the passwd file, and then publishes a package, sends an Offer
// and watches the log. The installer is a script that appends its arguments to a file, so
// Installed() shows what the agent would have installed. AliceExpiry and SignIn show whether a
// change to the user arrives meanwhile.
class UpgradeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.Enrol());
    // The local full name is "Alice" while the directory's is "Alice Liddell"; StartSynced relies
    // on this difference to see that the sync has happened.
    device_.machine.File("etc/passwd",
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n");
    device_.machine.File("etc/shadow", "root:!:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\n");
    device_.machine.File("etc/group", "root:x:0:\nusers:x:100:alice\nalice:x:1000:\n");
    device_.machine.File("etc/login.defs", "UID_MIN\t\t 1000\nUID_MAX\t\t60000\n");
    PutUser({{"user_id", "u-alice"},
             {"password", kPassword},
             {"display_name", "Alice Liddell"},
             {"privilege", "general"}});
    ASSERT_TRUE(publisher_.TrustIn(device_.machine.root()));
    // The output file does not exist until the first run. Each run then adds one line, whose
    // closing newline shows that echo has written it.
    WriteText(installer_, "#!/bin/sh\necho \"$@\" >> " + installed_ + "\n");
    std::filesystem::permissions(installer_, std::filesystem::perms::owner_all);
    device_.extra_env = {{"DZ_PUBLISHER_KEY", publisher_.key_id()},
                         {"DZ_INSTALLER_COMMAND", installer_},
                         {"INVOCATION_ID", ""}};  // never a real systemd-run
  }

  // Runs after every test but adds the emulator's output only to one that has already failed, so
  // it never changes a result.
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "emulator output:\n" << device_.directory.output();
  }

  // Serves for creating and for changing alice, hence both 200 and 201. `fields` may hold just the
  // changed part, such as the status.
  void PutUser(Json fields) {
    fields["hash_meta"] = kCheapHash;
    auto reply = device_.directory.Put("/v1/users/alice", fields);
    ASSERT_TRUE(reply.status == 200 || reply.status == 201) << reply.body;
  }
  void Publish(const std::string& name, const std::string& bytes) {
    auto put =
        emulator::AdminRequest(device_.directory.admin_url(), "PUT", "/v1/files/" + name, bytes);
    ASSERT_TRUE(put && put->status == 201) << name;
  }
  std::string FileUrl(const std::string& name) const {
    return fmt::format("https://localhost:{}/files/{}", device_.directory.port(), name);
  }
  // Each offer names version 1.0.1, build 00221, the version the test packages are built with, so
  // offers differ only in url and checksum.
  void Offer(const std::string& url, const std::string& checksum) {
    ASSERT_TRUE(device_.Notify({{"channel", "deviceUpgrade"},
                                {"data",
                                 {{"major", "1"},
                                  {"minor", "0"},
                                  {"hotfix", "1"},
                                  {"build_number", "00221"},
                                  {"url", url},
                                  {"checksum", checksum}}}}));
  }
  std::string Installed() const { return ReadText(installed_); }
  // Searches a single copy of the log, so lines written during the count do not disturb it. The
  // search resumes one character after each hit.
  size_t Count(const std::string& needle) const {
    const std::string log = device_.Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // alice's shadow expiry field: "1" disabled, "" enabled.
  std::string AliceExpiry() const {
    const std::string shadow = ReadText(device_.machine.path() / "etc/shadow");
    // The leading newline ties the match to the start of a line, so "malice:" would not match. It
    // also means that alice cannot be the first entry; root is.
    const size_t at = shadow.find("\nalice:");
    if (at == std::string::npos) return "?";
    std::string line = shadow.substr(at + 1, shadow.find('\n', at + 1) - at - 1);
    // Drops seven fields to reach the eighth: "alice:!:19000:0:99999:7::1:" becomes "1:", and the
    // cut at the next colon gives "1".
    for (int i = 0; i < 7; ++i) line = line.substr(line.find(':') + 1);
    return line.substr(0, line.find(':'));
  }
  // The colons on both sides demand the whole field. An empty result means that the directory's
  // name has not arrived yet.
  std::string AliceFullName() const {
    const std::string passwd = ReadText(device_.machine.path() / "etc/passwd");
    return passwd.find(":Alice Liddell:") != std::string::npos ? "Alice Liddell" : "";
  }

  // signin-client auth alice; the exit code, the output in `*out`.
  int SignIn(std::string* out) {
    const std::string input = (device_.folder.root() / "password.in").string();
    WriteText(input, std::string(kPassword) + "\n");
    // Each call gets its own numbered output file, so a second sign-in cannot be judged by the
    // output of the first.
    auto output = device_.folder.root() / ("signin-" + std::to_string(++signins_) + ".out");
    int rc = device_.Run({device_.Binary("tools/signin_client/signin-client"), "--socket",
                          device_.socket_path(), "auth", "alice"},
                         output, input);
    *out = ReadText(output);
    return rc;
  }

  // Being connected is not enough: the new full name shows that the user sync has reached the
  // account, and the last line that sign-ins can be verified.
  void StartSynced() {
    agent_ = device_.StartAgent("approved");
    ASSERT_TRUE(device_.directory.WaitConnected(device_.uuid)) << device_.Log();
    ASSERT_TRUE(Eventually([&] { return !AliceFullName().empty(); }, 90s)) << device_.Log();
    ASSERT_TRUE(device_.WaitLog("Verifier db ready"));
  }

  dz::testing::EnrolledDevice device_;
  dz::testing::PackagePublisher publisher_;
  // Declared before the two paths below, whose initialisers call it, and before agent_, which is
  // therefore destroyed while the directory still exists.
  dz::testing::TempDir tmp_;
  const std::string installer_ = tmp_.Sub("fake-dpkg");
  const std::string installed_ = tmp_.Sub("installed");
  std::unique_ptr<dz::testing::Subprocess> agent_;
  int signins_ = 0;
};

// The members of `package` by name (the first of each), through ar.
std::string Member(const std::string& package, const std::string& name,
                   const dz::testing::TempDir& tmp) {
  // The same path serves every call; the shell's redirection truncates it, and the bytes are
  // returned before the next call.
  const std::string out = tmp.Sub("member");
  dz::testing::Subprocess p(
      {"/bin/sh", "-c", fmt::format("ar p '{}' '{}' > '{}'", package, name, out)});
  EXPECT_EQ(p.Wait(60s).value_or(-1), 0);
  return ReadText(out);
}

// Two packages that debsig-verify accepts as the publisher's while dpkg
// would install an attacker's members, offered with their true MD5: refused,
// nothing started; the publisher's own package goes to the installer.
TEST_F(UpgradeE2eTest, OnlyThePublishersUntouchedPackageReachesTheInstaller) {
  const std::string signed_deb = tmp_.Sub("signed.deb");
  const std::string attack_deb = tmp_.Sub("attack.deb");
  ASSERT_TRUE(publisher_.Build(signed_deb, "1.0.1-00221", "the publisher's build\n"));
  ASSERT_TRUE(publisher_.Sign(signed_deb));
  // Compressed with xz so that its members are named differently from the publisher's .tar.gz ones
  // and both sets fit in one archive.
  ASSERT_TRUE(publisher_.Build(attack_deb, "1.0.1-00221", "the attacker's payload\n", "xz"));
  auto part = [&](const char* name, const std::string& from) {
    return dz::testing::ArPart{name, Member(from, name, tmp_)};
  };
  // Each archive meets a different rule. The first has the signature where the control archive
  // belongs; the second has its control archive in place, so it gets as far as the check for a
  // second data archive.
  const std::vector<std::pair<std::string, std::vector<dz::testing::ArPart>>> crafted = {
      {"control-xz-first.deb",
       {part("debian-binary", signed_deb), part("_gpgorigin", signed_deb),
        part("control.tar.xz", attack_deb), part("data.tar.xz", attack_deb),
        part("control.tar.gz", signed_deb), part("data.tar.gz", signed_deb)}},
      {"data-xz-first.deb",
       {part("debian-binary", signed_deb), part("control.tar.gz", signed_deb),
        part("data.tar.xz", attack_deb), part("data.tar.gz", signed_deb),
        part("_gpgorigin", signed_deb)}},
  };
  StartSynced();
  size_t refused = 0;
  for (const auto& [name, parts] : crafted) {
    SCOPED_TRACE(name);
    const std::string bytes = dz::testing::ArArchive(parts);
    WriteText(tmp_.Sub(name), bytes);
    Publish(name, bytes);
    Offer(FileUrl(name), auto_update::getMd5(tmp_.Sub(name)).value_or("?"));
    ++refused;
    // The log keeps earlier refusals, so the count has to reach 1 and then 2. Waiting for the text
    // alone would be satisfied by the first package during the second round.
    ASSERT_TRUE(Eventually([&] { return Count("Failed to update, package '") == refused; }, 60s))
        << device_.Log();
  }
  EXPECT_THAT(device_.Log(), HasSubstr("refused: the second member is '_gpgorigin', not the "
                                       "control archive"));
  EXPECT_THAT(device_.Log(), HasSubstr("refused: a second data archive 'data.tar.gz'"));
  EXPECT_FALSE(device_.LogHas("RunInstaller '"));
  // ReadText gives "<missing>" for a file that is not there. This has to be checked before the
  // good package is offered, which creates the file.
  EXPECT_EQ(Installed(), "<missing>");

  Publish("signed.deb", ReadText(signed_deb));
  Offer(FileUrl("signed.deb"), auto_update::getMd5(signed_deb).value_or("?"));
  // "<missing>" does not end in a newline, so this waits for a complete line from the installer
  // script.
  ASSERT_TRUE(Eventually([&] { return Installed().ends_with('\n'); }, 60s)) << device_.Log();
  EXPECT_THAT(Installed(),
              ::testing::MatchesRegex("-i .*/installers/installer-[0-9a-f]{8}\\.deb\n"));
  EXPECT_EQ(device_.StopAgent(*agent_), 0);
}

// A download server that drips keeps the offer running for hours; the
// directory's disable of a user must still reach the account and refuse the
// user's sign-in, and stopping the service must still end within its bound.
TEST_F(UpgradeE2eTest, ADisableReachesTheAccountWhileADownloadTrickles) {
  // One byte every 200 ms for 1,048,576 bytes is about 209,715 s, or 58 hours, far beyond every
  // wait in this test.
  dz::testing::StreamingServer dripping(
      {.total = 1 << 20, .piece = 1, .pause = 200ms, .announced = 1 << 20});
  StartSynced();
  std::string out;
  // Shows that the password works beforehand, so the later refusal can be put down to the disable.
  ASSERT_EQ(SignIn(&out), 0) << out << device_.Log();

  // The checksum matches nothing, which does not matter because the download never completes here.
  Offer(dripping.url(), "0123456789abcdef0123456789abcdef");
  // The request has to have reached the server first, so that the disable arrives with the
  // download under way.
  ASSERT_TRUE(Eventually([&] { return dripping.Requests().size() == 1; }, 60s)) << device_.Log();
  // The record is changed before the event is sent, because the event names the user but does not
  // carry the new status.
  PutUser({{"status", "Disabled"}});
  ASSERT_TRUE(device_.Notify({{"channel", "userChangedEvent"},
                              {"data",
                               {{"id", "u-alice"},
                                {"username", "alice"},
                                {"event", "updated"},
                                {"meta", ""},
                                {"version", 0}}}}));
  // Well short of the download's length, so passing means that the event was handled alongside it
  // and not after it.
  ASSERT_TRUE(Eventually([&] { return AliceExpiry() == "1"; }, 30s)) << device_.Log();
  EXPECT_NE(SignIn(&out), 0);
  EXPECT_THAT(out, HasSubstr("code 8"));
  EXPECT_FALSE(device_.LogHas("Failed to update")) << "the download is still dripping";

  EXPECT_EQ(device_.StopAgent(*agent_), 0);
  // Checked besides the exit code, so a stop that ran into its time limit fails the test even if
  // the process returned 0.
  EXPECT_FALSE(device_.LogHas("stopping service timeout")) << device_.Log();
}

}  // namespace
}  // namespace dz::e2e
