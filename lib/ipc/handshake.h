// The SRP-6a session handshake of the sign-in socket.
//
// Four steps on the connection that sent {"action":"auth","data":{...}}:
//   1 sync data        {"username"}  ->
//   {"success","error","s_base64","user_id","hash_type","hash_meta"} 2 partial key {"A_base64"}  ->
//   {"success","error","B_base64"} 3 challenge key    {"M_base64"}  ->
//   {"success","error","server_M_base64"} 4 double check     {"check"}     -> {"success","error"}
// Every step answers exactly once; the first failing step ends the handshake.
// Step 1 answers only for a plain local account name of this machine:
// before asking anyone it refuses "guest", the service account, every
// system account (root, daemon, Administrator, ... in any letter case), a
// name with a domain, machine or UPN part, and every name the machine's
// account-name rule refuses ("root ", "Administrator.", ...), as "user
// forbidden". A directory user never signs in to a name the agent cannot
// vouch for.
// The user's record comes from the login broker (the directory) and, when
// the directory does not answer in time and the verifier database is ready,
// from the local databases.
//
// Thread safety: one Handshake object serves every connection at once; its
// collaborators guard themselves.

#ifndef DZ_IPC_HANDSHAKE_H_
#define DZ_IPC_HANDSHAKE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/ipc/frame.h"
#include "lib/ipc/records.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/flags.h"

namespace dz::ipc {

// The login request broker as the handshake uses it: the user's current
// record from the directory within `timeout`.
class LoginBroker {
 public:
  virtual ~LoginBroker() = default;
  virtual Result<user_context::UserCtx> Request(std::string_view username, Duration timeout) = 0;
};

// The broker's well-known errors, recognised by identity.
struct BrokerErrors {
  Error timeout;    // "login request timeout"
  Error forbidden;  // "user forbidden"
};

// The error-code rule: none 0, forbidden 5, timeout 6, anything else 1.
int CodeOf(const Error* err, const BrokerErrors& errors);

// The local record of `username`: the random-key database gives its user id,
// the verifier database the record.
using LocalUserLookup = std::function<Result<user_context::UserCtx>(std::string_view username)>;
Result<user_context::UserCtx> getUserInfo(std::string_view username);

// Whether the sign-in may answer for `username`: Ok, an error wrapping
// user::platform::ErrNameRefused() for a name it never answers for, or
// another error when the machine's accounts cannot be read. The default is
// the process-wide account platform's CheckDirectoryUserName.
using SignInNameCheck = std::function<Status(std::string_view username)>;
Status checkSignInName(std::string_view username);

struct HandshakeDeps {
  LoginBroker& broker;
  BrokerErrors errors;
  utils::FlagWatcher& flags;
  // "login_timeout" in seconds.
  std::function<int64_t()> login_timeout_seconds;
  LocalUserLookup local_lookup = getUserInfo;
  SignInNameCheck check_name = checkSignInName;
};

class Handshake {
 public:
  explicit Handshake(HandshakeDeps deps) : deps_(std::move(deps)) {}

  // The 32-byte session key, or the error of the failing step (which has
  // already answered the client).
  Result<std::string> srpHandshake(const Json& data, IChannel& channel);

 private:
  Result<user_context::UserCtx> syncData(const Json& data, IChannel& channel);
  Result<user_context::UserCtx> lookup(std::string_view username);

  HandshakeDeps deps_;
};

// The code and reason for a user-status word other than "Active".
ErrorResult UserStatusError(std::string_view status);

}  // namespace dz::ipc

#endif  // DZ_IPC_HANDSHAKE_H_
