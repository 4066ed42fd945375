/*
 * Runs the built PAM module through libpam against the fixture's live server and checks which PAM
 * code each sign-in ends in. Authenticate writes a service file naming the module and the socket,
 * then forks; the child does the sign-in and hands the code back as its exit status. The server
 * and the lists it fills stay in the parent, where the tests set them up and read them.
 */
#include <security/pam_appl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/ipc/ipc_fixture.h"

namespace dz::ipc::testing {
namespace {

struct Conversation {
  std::string password;
};

// libpam's caller releases the array and every resp with free, hence calloc and strdup. Zeroed
// memory leaves resp null for messages that are not hidden prompts.
int Converse(int n, const pam_message** msg, pam_response** resp, void* data) {
  auto* conv = static_cast<Conversation*>(data);
  auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF) out[i].resp = strdup(conv->password.c_str());
  }
  *resp = out;
  return PAM_SUCCESS;
}

class PamTest : public IpcServerTest {
 protected:
  int Authenticate(const std::string& user, const std::string& password) {
    std::string module = std::string(std::getenv("DZ_TEST_BINARY_DIR")) +
                         "/tools/signin_client/pam_dedeza_zivodez.so";
    dz::testing::WriteText(dir.path() / "pam.d" / "dz-test",
                           "auth required " + module + " socket=" + socket_path + "\n");
    std::string confdir = (dir.path() / "pam.d").string();
    // In a child, as a real PAM service runs it: libpam unloads the module at
    // pam_end, and the dangling thread-local entry it leaves would trip
    // LeakSanitizer's walk at this process's exit.
    pid_t pid = ::fork();
    if (pid == 0) {
      Conversation conv{password};
      pam_conv pc{Converse, &conv};
      pam_handle_t* pamh = nullptr;
      int rc = pam_start_confdir("dz-test", user.c_str(), &pc, confdir.c_str(), &pamh);
      // _exit skips destructors and exit handlers, so the child cannot tear down the fixture it
      // inherited from the parent.
      if (rc != PAM_SUCCESS) ::_exit(kPamStartFailed);
      rc = pam_authenticate(pamh, 0);
      pam_end(pamh, rc);
      ::_exit(rc);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_NE(WEXITSTATUS(status), kPamStartFailed);
    return WEXITSTATUS(status);
  }

  // Must fit the eight bits WEXITSTATUS returns and differ from the PAM codes, or a failed start
  // would pass for a result.
  static constexpr int kPamStartFailed = 200;
};

TEST_F(PamTest, OnlineRightAndWrongPasswordAndSignInsAreReported) {
  broker.Set("alice", MakeUser("alice", "pam pw"));
  EXPECT_EQ(Authenticate("alice", "pam pw"), PAM_SUCCESS);
  EXPECT_EQ(Authenticate("alice", "wrong"), PAM_AUTH_ERR);
  EXPECT_EQ(Authenticate("guest", "x"), PAM_USER_UNKNOWN);
  EXPECT_EQ(Authenticate("nobody-known", "x"), PAM_AUTHINFO_UNAVAIL);
  std::lock_guard guard(mu);
  // Four attempts leave two records: the ones for guest and nobody-known add none.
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

}  // namespace
}  // namespace dz::ipc::testing
