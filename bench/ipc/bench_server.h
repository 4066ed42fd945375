// A real sign-in server for the benchmarks, in the benchmark's own process:
// the action table, the SRP handshake and the socket (named pipe on
// Windows) at `endpoint`, served by one accepting thread. The login broker
// answers at once from memory (the directory's time is not the channel's),
// with one active user "bench" whose password is "bench pw".

#ifndef DZ_BENCH_IPC_BENCH_SERVER_H_
#define DZ_BENCH_IPC_BENCH_SERVER_H_

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "lib/ipc/handler/handler.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/server.h"
#include "lib/srp/password.h"
#include "tools/signin_client/client.h"

namespace dz::bench {

inline const Error& ErrBenchTimeout() {
  static const Error e = Error::Sentinel("login request timeout");
  return e;
}
inline const Error& ErrBenchForbidden() {
  static const Error e = Error::Sentinel("user forbidden");
  return e;
}

class MemoryBroker : public ipc::LoginBroker {
 public:
  explicit MemoryBroker(user_context::UserCtx user) : user_(std::move(user)) {}
  Result<user_context::UserCtx> Request(std::string_view, Duration) override { return user_; }

 private:
  user_context::UserCtx user_;
};

// The user "bench" with a verifier for "bench pw" under the hash settings `meta`.
inline user_context::UserCtx MakeBenchUser(const std::string& meta) {
  auto v = srp::MakePasswordVerifier(srp::kHashTypeArgon2id, meta, "bench pw");
  user_context::UserCtx u;
  u.UserID = "id-bench";
  u.Username = "bench";
  u.HashType = std::string(srp::kHashTypeArgon2id);
  u.HashMeta = meta;
  u.SrpSalt = v->salt_hex;
  u.SrpVerifier = v->verifier_hex;
  u.UserStatus = "Active";
  return u;
}

[[noreturn]] inline void Die(const char* step, const std::string& why) {
  std::fprintf(stderr, "bench: %s failed: %s\n", step, why.c_str());
  std::exit(1);
}

struct BenchServer {
  BenchServer(std::string endpoint, const std::string& meta)
      : path(std::move(endpoint)), broker(MakeBenchUser(meta)), deps(flags) {
    deps.master_key_present = [] { return true; };
    routes = ipc::handler::NewRouter(deps);
    ipc::HandshakeDeps handshake_deps{broker,
                                      ipc::BrokerErrors{ErrBenchTimeout(), ErrBenchForbidden()},
                                      flags, [] { return int64_t{5}; }};
    // "bench" is no account of this machine; asking the account platform
    // would measure it (and the Windows one is not there yet), not the channel.
    handshake_deps.check_name = [](std::string_view) -> Status { return Ok(); };
    handshake = std::make_unique<ipc::Handshake>(std::move(handshake_deps));
    auto made = ipc::Server::New(path, routes, [this](const Json& d, ipc::IChannel& c) {
      return handshake->srpHandshake(d, c);
    });
    if (!made) Die("listen", made.error().message());
    server = std::move(*made);
    acceptor = std::thread([this] {
      while (server->Handle()) {
      }
    });
  }
  ~BenchServer() {
    (void)server->Close();
    acceptor.join();
  }
  // A client signed in as "bench".
  std::unique_ptr<signin::Client> Authenticated() {
    auto c = signin::Client::Connect(path);
    if (!c) Die("connect", c.error().message());
    auto o = (*c)->Auth("bench", "bench pw");
    if (!o) Die("sign-in", o.error().message());
    if (!o->success) Die("sign-in", o->reason);
    return std::move(*c);
  }

  std::string path;
  utils::FlagWatcher flags;
  MemoryBroker broker;
  ipc::handler::HandlerDeps deps;
  ipc::Router routes;
  std::unique_ptr<ipc::Handshake> handshake;
  std::unique_ptr<ipc::Server> server;
  std::thread acceptor;
};

}  // namespace dz::bench

#endif  // DZ_BENCH_IPC_BENCH_SERVER_H_
