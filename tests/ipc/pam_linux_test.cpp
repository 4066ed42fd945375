// The PAM module through a real PAM stack: pam_start_confdir in a separate
// login program (tests/ipc/pam_driver) with a scratch PAM folder naming the
// module built in this tree, and a scratch account database handed to it by
// nss_wrapper, so the machine's own accounts are never read or changed. In
// that database a name service that ignores letter case comes first
// (tests/ipc/nss_any_case.cpp: "ALICE" finds alice), as winbind or SSSD may.

#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "tests/ipc/ipc_fixture.h"
#include "tests/ipc/stranger_server_linux.h"

namespace dz::ipc::testing {
namespace {

constexpr int kPamStartFailed = 200;

// root, daemon, a system service (999), normal accounts (1000..), nobody.
constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "svc:x:999:999:service:/var/lib/svc:/usr/sbin/nologin\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n"
    "nobody-known:x:1002:1002::/home/nobody-known:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
constexpr char kGroup[] =
    "root:x:0:\ndaemon:x:1:\nsvc:x:999:\nalice:x:1000:\nbob:x:1001:\n"
    "nobody-known:x:1002:\nnogroup:x:65534:\n";

class PamTest : public IpcServerTest {
 protected:
  void SetUp() override {
    IpcServerTest::SetUp();
    dz::testing::WriteText(dir.path() / "passwd", kPasswd);
    dz::testing::WriteText(dir.path() / "group", kGroup);
  }

  // pam_authenticate's result for `user` typing `password`, the module
  // talking to the test's agent.
  int Authenticate(const std::string& user, const std::string& password) {
    return AuthenticateWith("socket=" + socket_path, user, password, {});
  }

  // The same with the module given `module_args` and the login program run
  // with `env` added to its environment.
  int AuthenticateWith(const std::string& module_args, const std::string& user,
                       const std::string& password, std::map<std::string, std::string> env) {
    std::string module = std::string(std::getenv("DZ_TEST_BINARY_DIR")) +
                         "/tools/signin_client/pam_dedeza_zivodez.so";
    dz::testing::WriteText(dir.path() / "pam.d" / "dz-test",
                           "auth required " + module + " " + module_args + "\n");
    dz::testing::WriteText(dir.path() / "password", password + "\n");
    dz::testing::Subprocess driver(
        {dz::testing::BuiltProgram("tests/ipc/pam_driver").string(), dir.Sub("pam.d"), user},
        WithAccounts(std::move(env)), dir.Sub("driver.out"), dir.Sub("password"));
    auto rc = driver.Wait(std::chrono::seconds(60));
    EXPECT_TRUE(rc.has_value()) << "the login program did not finish";
    EXPECT_NE(rc.value_or(-1), kPamStartFailed) << dz::testing::ReadText(dir.Sub("driver.out"));
    return rc.value_or(-1);
  }

  // `env` plus the scratch account database.
  std::map<std::string, std::string> WithAccounts(std::map<std::string, std::string> env) const {
    env["LD_PRELOAD"] = "libnss_wrapper.so";
    env["NSS_WRAPPER_PASSWD"] = dir.Sub("passwd");
    env["NSS_WRAPPER_GROUP"] = dir.Sub("group");
    env["NSS_WRAPPER_MODULE_SO_PATH"] =
        dz::testing::BuiltProgram("tests/ipc/libnss_dzanycase.so").string();
    env["NSS_WRAPPER_MODULE_FN_PREFIX"] = "dzanycase";
    // nss_wrapper loads libc with RTLD_DEEPBIND, which the sanitizers'
    // runtimes refuse; it is not needed to read the scratch files.
    env["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1";
    // Under AddressSanitizer its runtime would insist on coming first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    // Under ThreadSanitizer nss_wrapper's own locking (taken and released
    // across its fork handlers) reads as misuse; only its lines are hushed.
    dz::testing::WriteText(dir.path() / "tsan.supp", "mutex:libnss_wrapper.so\n");
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":suppressions=" + dir.Sub("tsan.supp");
    return env;
  }

  // What the scratch database's name services find under `name`
  // ("getent passwd"), "" when nothing.
  std::string Lookup(const std::string& name) {
    dz::testing::Subprocess getent({"/usr/bin/getent", "passwd", name}, WithAccounts({}),
                                   dir.Sub("getent-" + name));
    (void)getent.Wait(std::chrono::seconds(30));
    std::string found = dz::testing::ReadText(dir.Sub("getent-" + name));
    return found == "<missing>" ? "" : found;
  }
};

TEST_F(PamTest, OnlineRightAndWrongPasswordAndSignInsAreReported) {
  broker.Set("alice", MakeUser("alice", "pam pw"));
  EXPECT_EQ(Authenticate("alice", "pam pw"), PAM_SUCCESS);
  EXPECT_EQ(Authenticate("alice", "wrong"), PAM_AUTH_ERR);
  EXPECT_EQ(Authenticate("guest", "x"), PAM_USER_UNKNOWN);
  EXPECT_EQ(Authenticate("nobody-known", "x"), PAM_AUTHINFO_UNAVAIL);
  std::lock_guard guard(mu);
  ASSERT_EQ(activities.size(), 2u);
  EXPECT_EQ(activities[0].Event, "user_login_succeeded");
  EXPECT_EQ(activities[1].Event, "user_login_failed");
  EXPECT_EQ(activities[1].Actor, "alice");
}

TEST_F(PamTest, OfflineRightAndWrongPassword) {
  AddLocalUser(MakeUser("bob", "offline"));
  flags.Set(true, {utils::kFlagVerifierDbReady});
  EXPECT_EQ(Authenticate("bob", "offline"), PAM_SUCCESS);
  EXPECT_EQ(Authenticate("bob", "online"), PAM_AUTH_ERR);
}

TEST_F(PamTest, AgentNotRunningIsAuthinfoUnavailable) {
  StopServer();
  EXPECT_EQ(Authenticate("alice", "pw"), PAM_AUTHINFO_UNAVAIL);
}

// The directory knows every name below with the password "pw", so only the
// module's own look-up stands between these names and a sign-in.
TEST_F(PamTest, AnswersOnlyForAnExistingNormalAccountNamedExactly) {
  struct Case {
    std::string user;
    int want;
  };
  const Case cases[] = {
      {"root", PAM_USER_UNKNOWN},
      {"ROOT", PAM_USER_UNKNOWN},
      {"daemon", PAM_USER_UNKNOWN},
      {"svc", PAM_USER_UNKNOWN},
      {"nobody", PAM_USER_UNKNOWN},
      {"ghost", PAM_USER_UNKNOWN},
      {"ALICE", PAM_USER_UNKNOWN},
      {"Alice", PAM_USER_UNKNOWN},
      {std::string(300, 'a'), PAM_USER_UNKNOWN},
      {"alice", PAM_SUCCESS},
  };
  ASSERT_TRUE(Lookup("ALICE").starts_with("alice:x:1000:")) << "the name service ignores case";
  ASSERT_TRUE(Lookup("daemon").starts_with("daemon:x:1:"));
  for (const Case& c : cases) broker.Set(c.user, MakeUser(c.user, "pw"));
  for (const Case& c : cases) {
    EXPECT_EQ(Authenticate(c.user, "pw"), c.want) << c.user.substr(0, 20);
  }
  // The agent never even heard of the others.
  EXPECT_EQ(broker.Asked(), std::vector<std::string>{"alice"});
}

// The attack: a local user runs a sign-in server of their own that proves
// any name with their password, points DZ_SOCKET_PATH at it and runs a
// setuid program (su) that keeps the variable and loads the module as root.
// The module takes no path from its environment, so it never reaches the
// stranger, whatever the name.
TEST_F(PamTest, HostileEnvironmentUnderRootNeverReachesAStrangersServer) {
  // The login program runs as root, as su's module does.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the stranger's server as nobody";
  StrangerServer stranger(dir, "attacker pw");
  std::map<std::string, std::string> hostile = {{"DZ_SOCKET_PATH", stranger.socket()}};
  // No socket= argument: the module's only other choice is the agent's
  // fixed path, where no agent of this test listens.
  EXPECT_NE(AuthenticateWith("", "root", "attacker pw", hostile), PAM_SUCCESS);
  EXPECT_NE(AuthenticateWith("", "alice", "attacker pw", hostile), PAM_SUCCESS);
  stranger.Settle();
  EXPECT_EQ(stranger.Count("connection"), 1u) << "only the test's own settling connection";
  EXPECT_EQ(stranger.Count("auth"), 0u);
}

// Even named by the administrator's socket= argument, a server that is not
// root's is refused before it hears anything: first by its folder, then,
// in a folder of root's, by its own credentials.
TEST_F(PamTest, StrangersServerNamedBySocketArgumentIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the stranger's server as nobody";
  StrangerServer stranger(dir, "attacker pw");
  std::string args = "socket=" + stranger.socket();
  EXPECT_EQ(AuthenticateWith(args, "alice", "attacker pw", {}), PAM_AUTHINFO_UNAVAIL);
  stranger.Settle();
  EXPECT_EQ(stranger.Count("connection"), 1u) << "its folder is nobody's: no connection";

  stranger.HandFolderToRoot();
  EXPECT_EQ(AuthenticateWith(args, "alice", "attacker pw", {}), PAM_AUTHINFO_UNAVAIL);
  stranger.Settle();
  EXPECT_EQ(stranger.Count("connection"), 3u);
  EXPECT_EQ(stranger.Count("auth"), 0u) << "the module sent nothing to it";
}

}  // namespace
}  // namespace dz::ipc::testing
