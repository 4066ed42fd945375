// pam_dedeza_zivodez.so: directory passwords for Linux logins.
//
// The auth step runs the agent's sign-in handshake over its socket with the
// entered password and reports the attempt with "add_activity". Results:
//   success                                   PAM_SUCCESS
//   wrong password (3), status refused (7-11),
//   server proof rejected                     PAM_AUTH_ERR
//   user forbidden or unknown (5)             PAM_USER_UNKNOWN
//   no record in time (6), agent unreachable,
//   any other failure                         PAM_AUTHINFO_UNAVAIL
// Module argument: socket=PATH (default: $DZ_SOCKET_PATH, else
// /run/dedeza-zivodez.sock). The password is never logged.

#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/ipc/records.h"
#include "lib/ipc/socket.h"
#include "tools/signin_client/client.h"

namespace {

using dz::signin::Outcome;

std::string SocketArg(int argc, const char** argv) {
  constexpr std::string_view kPrefix = "socket=";
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.starts_with(kPrefix)) return std::string(arg.substr(kPrefix.size()));
  }
  return dz::ipc::SocketPath();
}

int PamResult(const dz::Result<Outcome>& outcome) {
  if (!outcome) {
    return dz::Is(outcome.error(), dz::signin::ErrServerNotProved()) ? PAM_AUTH_ERR
                                                                     : PAM_AUTHINFO_UNAVAIL;
  }
  if (outcome->success) return PAM_SUCCESS;
  switch (outcome->code) {
    case dz::ipc::kCodeChallengeFailed:
    case dz::ipc::kCodeUnknownStatus:
    case dz::ipc::kCodeUserDisabled:
    case dz::ipc::kCodeUserStaged:
    case dz::ipc::kCodePasswordPending:
    case dz::ipc::kCodePasswordExpired:
      return PAM_AUTH_ERR;
    case dz::ipc::kCodeUserForbidden:
      return PAM_USER_UNKNOWN;
    default:
      return PAM_AUTHINFO_UNAVAIL;
  }
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

// Sign-in events go to the directory's activity log; a failure to report
// does not change the sign-in's result.
void ReportSignIn(dz::signin::Client& client, const std::string& user, bool succeeded) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  dz::signin::Activity a{succeeded ? 0 : 1,
                         now.count(),
                         user,
                         succeeded ? "user_login_succeeded" : "user_login_failed",
                         {user, HostName()}};
  (void)client.AddActivity(a);
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)flags;
  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0') {
    return PAM_USER_UNKNOWN;
  }
  const char* password = nullptr;
  int got = pam_get_authtok(pamh, PAM_AUTHTOK, &password, nullptr);
  if (got != PAM_SUCCESS || password == nullptr) return got == PAM_SUCCESS ? PAM_AUTH_ERR : got;

  std::string path = SocketArg(argc, argv);
  auto client = dz::signin::Client::Connect(path);
  if (!client) {
    pam_syslog(pamh, LOG_WARNING, "cannot reach the sign-in agent: %s",
               client.error().message().c_str());
    return PAM_AUTHINFO_UNAVAIL;
  }
  auto outcome = (*client)->Auth(user, password);
  int result = PamResult(outcome);
  if (!outcome) {
    pam_syslog(pamh, LOG_NOTICE, "sign-in of %s failed: %s", user,
               outcome.error().message().c_str());
  } else if (!outcome->success) {
    pam_syslog(pamh, LOG_NOTICE, "sign-in of %s refused, code %d: %s", user, outcome->code,
               outcome->reason.c_str());
  }
  if (result == PAM_SUCCESS || result == PAM_AUTH_ERR) {
    ReportSignIn(**client, user, result == PAM_SUCCESS);
  }
  return result;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}

}  // extern "C"
