// pam_dedeza_zivodez.so: directory passwords for Linux logins.
//
// The auth step runs the agent's sign-in handshake over its socket with the
// entered password and reports the attempt with "add_activity". Results:
//   success                                   PAM_SUCCESS
//   wrong password (3), status refused (7-11),
//   server proof rejected                     PAM_AUTH_ERR
//   user forbidden or unknown (5)             PAM_USER_UNKNOWN
//   no record in time (6), agent unreachable,
//   a server that is not root's, any other
//   failure                                   PAM_AUTHINFO_UNAVAIL
// Module argument: socket=PATH (default /run/dedeza-zivodez.sock). The
// password is never logged.
//
// The module runs inside programs such as su, with root's rights and the
// environment of the user being authenticated. So it takes nothing from that
// environment, talks only to a server that proves to run as root (ipc::Dial),
// and answers only for an existing normal account (uid UID_MIN..UID_MAX of
// /etc/login.defs) whose name is byte for byte the name it was given: never
// for root or a system account, never for "ALICE" on behalf of "alice".

#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/file.h"
#include "lib/base/uid_range.h"
#include "lib/ipc/records.h"
#include "lib/ipc/socket.h"
#include "tools/signin_client/client.h"

namespace {

using dz::signin::Outcome;

// The administrator's socket= argument, else the agent's fixed path; never
// the caller's environment, which belongs to the user being authenticated.
std::string SocketArg(int argc, const char** argv) {
  constexpr std::string_view kPrefix = "socket=";
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.starts_with(kPrefix)) return std::string(arg.substr(kPrefix.size()));
  }
  return dz::ipc::DefaultSocketPath();
}

// Longer than any account name Linux accepts (LOGIN_NAME_MAX counts 256
// with the terminator).
constexpr size_t kLongestName = 255;

// Text from outside (the name given to PAM, the server's words) as it may
// appear in a log line: printable ASCII, every other byte as \xNN, cut
// short, so that it cannot forge or flood lines.
std::string Printable(std::string_view text, size_t shown = 64) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  if (text.size() > shown) out += "...";
  return out;
}

constexpr size_t kShownMessage = 512;

// The range of normal accounts from the machine's own /etc/login.defs (the
// defaults when it cannot be read).
dz::UidRange NormalUids() {
  auto file = dz::File::Open("/etc/login.defs", dz::kOpenRead);
  if (!file) return {};
  auto text = file->ReadAll();
  return text ? dz::ParseUidRange(*text) : dz::UidRange{};
}

// Why the module will not answer for `user`, or "" when it is an existing
// normal account named exactly so.
std::string WhyNotANormalAccount(const char* user) {
  if (std::strlen(user) > kLongestName) return "name too long";
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int err = ::getpwnam_r(user, &pw, buf.data(), buf.size(), &found);
  if (err != 0 || found == nullptr) return "no such account";
  // Name services may match without regard to case; the account must carry
  // exactly the name that was typed.
  if (std::strcmp(found->pw_name, user) != 0) return "the account's name differs";
  dz::UidRange normal = NormalUids();
  if (!normal.Contains(found->pw_uid)) {
    return "uid " + std::to_string(found->pw_uid) + " is not a normal account's";
  }
  return "";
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
  // Checked before the password is asked for and before the agent hears of
  // the name.
  if (std::string why = WhyNotANormalAccount(user); !why.empty()) {
    pam_syslog(pamh, LOG_NOTICE, "not answering for %s: %s", Printable(user).c_str(), why.c_str());
    return PAM_USER_UNKNOWN;
  }
  const std::string shown = Printable(user);
  const char* password = nullptr;
  int got = pam_get_authtok(pamh, PAM_AUTHTOK, &password, nullptr);
  if (got != PAM_SUCCESS || password == nullptr) return got == PAM_SUCCESS ? PAM_AUTH_ERR : got;

  std::string path = SocketArg(argc, argv);
  // A relative path would be resolved in the caller's working folder, which
  // the user being authenticated chose.
  if (!path.starts_with('/')) {
    pam_syslog(pamh, LOG_ERR, "refusing the sign-in server: socket path %s is not absolute",
               Printable(path, kShownMessage).c_str());
    return PAM_AUTHINFO_UNAVAIL;
  }
  auto client = dz::signin::Client::Connect(path);
  if (!client) {
    bool untrusted = dz::Is(client.error(), dz::ipc::ErrUntrustedServer());
    pam_syslog(pamh, untrusted ? LOG_ERR : LOG_WARNING, "%s: %s",
               untrusted ? "refusing the sign-in server" : "cannot reach the sign-in agent",
               Printable(client.error().message(), kShownMessage).c_str());
    return PAM_AUTHINFO_UNAVAIL;
  }
  auto outcome = (*client)->Auth(user, password);
  int result = PamResult(outcome);
  if (!outcome) {
    pam_syslog(pamh, LOG_NOTICE, "sign-in of %s failed: %s", shown.c_str(),
               Printable(outcome.error().message(), kShownMessage).c_str());
  } else if (!outcome->success) {
    pam_syslog(pamh, LOG_NOTICE, "sign-in of %s refused, code %d: %s", shown.c_str(), outcome->code,
               Printable(outcome->reason, kShownMessage).c_str());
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
