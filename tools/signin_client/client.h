// The reference sign-in client: the socket protocol of the agent's sign-in
// channel from the sign-in component's side (framing, the SRP-6a client role,
// encrypted frames, every action). The `signin-client` command and the PAM
// module are built on it; docs/signin-protocol.md describes the wire format.
//
//   auto client = signin::Client::Connect(ipc::SocketPath());
//   auto outcome = (*client)->Auth("alice", password);   // 4 handshake steps
//   if (outcome && outcome->success) (*client)->GetRandomKey("alice");
//
// The client writes no log and keeps no secret beyond one call: x, the
// session key and the SRP state are wiped when the call returns (the session
// key lives on only as the cipher's key schedule).
//
// Thread safety: a Client belongs to one thread.

#ifndef DZ_TOOLS_SIGNIN_CLIENT_CLIENT_H_
#define DZ_TOOLS_SIGNIN_CLIENT_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/ipc/frame.h"
#include "lib/srp/bignum.h"

namespace dz::signin {

// What the server answered: "success", the code and reason of its error (0
// and "" on success) and, for actions, the "data" on success.
struct Outcome {
  bool success = false;
  int code = 0;
  std::string reason;
  Json data;
};

// What an error code of the agent means for the person signing in ("wrong
// password", "the directory did not answer in time"); where one code
// covers several causes the words say so. Empty for code 0.
std::string ReasonInWords(int code, std::string_view reason);

// A sign-in event for "add_activity".
struct Activity {
  int level = 0;
  int64_t log_time_ms = 0;
  std::string actor;
  std::string event;
  std::vector<std::string> display_args;
};

// Turns a password into SRP's x under the scheme that step 1 names
// (srp::PasswordX). Load tools pass one that remembers x per user, since the
// password hash is by far the dearest part of a sign-in.
using PasswordHash =
    std::function<Result<srp::BigNum>(std::string_view hash_type, std::string_view hash_meta,
                                      std::string_view password, std::span<const uint8_t> salt)>;

// The client refused the server's proof: the server does not hold the
// user's verifier.
const Error& ErrServerNotProved();

class Client {
 public:
  static Result<std::unique_ptr<Client>> Connect(const std::string& socket_path);
  explicit Client(std::unique_ptr<ipc::Connection> conn);

  // Runs the handshake for `username`. A refusal by the server is an Outcome
  // with its code; an error is a failure of the connection, of the password
  // scheme or of the server's proof (then the Outcome's code is the server's
  // answer to the client's rejection and the error is ErrServerNotProved).
  // On success every later frame is encrypted.
  Result<Outcome> Auth(std::string_view username, std::string_view password);
  // The same with x from `hash`.
  Result<Outcome> Auth(std::string_view username, std::string_view password,
                       const PasswordHash& hash);

  // One action: {"action","data"} out, {"success","data"} back.
  Result<Outcome> Call(std::string_view action, const OrderedJson& data = OrderedJson::object());

  Result<Outcome> GetRandomKey(std::string_view username);
  Result<Outcome> CheckWebsocketConnected();
  Result<Outcome> CheckMasterKey();
  Result<Outcome> SetConnected(bool connected);
  Result<Outcome> CheckLogin(uint64_t process_id);
  Result<Outcome> AddActivity(const Activity& activity);
  // The operator query: what the agent knows of one user (no secret).
  Result<Outcome> GetUserStatus(std::string_view username);

  bool authenticated() const { return pipe_.stages() > 0; }

  // Raw frames, for tests and benchmarks.
  ipc::IChannel& channel() { return pipe_; }
  ipc::Connection& connection() { return *conn_; }

 private:
  Result<Json> roundTrip(const OrderedJson& request);
  Result<Outcome> handshake(std::string_view username, std::string_view password,
                            const PasswordHash& hash);

  std::unique_ptr<ipc::Connection> conn_;
  ipc::StringIpc framing_;
  ipc::ChannelPipe pipe_;
};

// The Outcome of a handshake step's answer {"success","error":{"code","reason"},...}.
Outcome StepOutcome(const Json& answer);
// The Outcome of an action's answer {"success","data"}; the code and reason
// come from "data" when it is a refusal.
Result<Outcome> ActionOutcome(const Json& answer);

}  // namespace dz::signin

#endif  // DZ_TOOLS_SIGNIN_CLIENT_CLIENT_H_
