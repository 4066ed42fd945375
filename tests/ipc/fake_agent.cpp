// fake_agent SOCKET PASSWORD RECORD: a stranger's sign-in server, as a local
// user could run one. It listens at SOCKET with the real handshake and
// claims every user name, with a verifier it makes from PASSWORD, so that a
// client that trusts it signs anyone in. Every step it sees is appended to RECORD:
// "listening" once, then "connection", "auth" (a request arrived) and
// "closed" per client. A client whose only frame is "settle" is the test's
// own marker: it is recorded as "settled" instead of "auth".

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "lib/base/file.h"
#include "lib/ipc/frame.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/records.h"
#include "lib/ipc/socket.h"
#include "lib/srp/password.h"

namespace {

constexpr char kHashMeta[] = "m=64,t=1,p=1";

void Record(const std::string& path, std::string_view line) {
  auto f = dz::File::Open(path, dz::kOpenWrite | dz::kOpenCreate | dz::kOpenAppend, 0644);
  if (f) (void)f->Write(std::string(line) + "\n");
}

// Answers every name with the same verifier.
class AnyUserBroker : public dz::ipc::LoginBroker {
 public:
  explicit AnyUserBroker(dz::srp::PasswordVerifier v) : v_(std::move(v)) {}
  dz::Result<dz::user_context::UserCtx> Request(std::string_view username, dz::Duration) override {
    dz::user_context::UserCtx u;
    u.UserID = "id-" + std::string(username);
    u.Username = std::string(username);
    u.HashType = std::string(dz::srp::kHashTypeArgon2id);
    u.HashMeta = kHashMeta;
    u.SrpSalt = v_.salt_hex;
    u.SrpVerifier = v_.verifier_hex;
    u.UserStatus = "Active";
    return u;
  }

 private:
  dz::srp::PasswordVerifier v_;
};

// One client: the handshake when it asks for it, then the end.
void Serve(dz::ipc::Connection& conn, dz::ipc::Handshake& handshake, const std::string& record) {
  dz::ipc::StringIpc framing(conn);
  dz::ipc::ChannelPipe pipe(framing);
  auto frame = pipe.Read();
  if (frame && *frame && **frame == "settle") {
    Record(record, "settled");
  } else if (frame && *frame) {
    Record(record, "auth");
    auto request = dz::ParseJson(**frame);
    const dz::Json* data = request ? dz::FindField(*request, "data") : nullptr;
    if (data != nullptr) (void)handshake.srpHandshake(*data, pipe);
  }
  Record(record, "closed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string socket = argv[1], record = argv[3];
  auto verifier = dz::srp::MakePasswordVerifier(dz::srp::kHashTypeArgon2id, kHashMeta, argv[2]);
  if (!verifier) return 1;
  AnyUserBroker broker(*verifier);
  dz::utils::FlagWatcher flags;
  dz::ipc::Handshake handshake(
      dz::ipc::HandshakeDeps{broker,
                             dz::ipc::BrokerErrors{dz::Error::Sentinel("login request timeout"),
                                                   dz::Error::Sentinel("user forbidden")},
                             flags, [] { return int64_t{5}; },
                             [](std::string_view) -> dz::Result<dz::user_context::UserCtx> {
                               return dz::Fail(dz::Error("user not found"));
                             }});
  auto listener = dz::ipc::Listen(socket);
  if (!listener) return 1;
  Record(record, "listening");
  while (true) {
    auto conn = (*listener)->Accept();
    if (!conn) return 1;
    Record(record, "connection");
    Serve(**conn, handshake, record);
  }
}
