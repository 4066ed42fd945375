// Load and abuse for the agent's sign-in socket: waves of concurrent clients,
// each a well-behaved sign-in or one of the abusive kinds below, released
// together, with what each got back and how long it took. The socket load
// test (tests/fault, and bench/ipc/socket_load.sh over it) drives the real
// agent with it.
//
//   load::Target target{.socket_path = path, .users = {{"alice", "pw"}}};
//   auto wave = load::RunWave(target, {{load::Kind::kSignIn, 245},
//                                      {load::Kind::kOversize, 10}});
//   wave.Served(load::Kind::kSignIn);        // how many got what they should
//
// What each kind does and what counts as served:
//   kSignIn            the four handshake steps, then "get_random_key"
//                      (encrypted): both succeed, the key is not empty
//   kOversize          65,636 bytes without a delimiter: the agent ends the
//                      connection without a byte
//   kNotJson           a frame that is not JSON: code 2 "invalid request",
//                      and the connection still answers "check_master_key"
//   kUnknownAction     code 2 "unknown action"
//   kNoAuth            "get_random_key" in plaintext: code 4 "action requires"
//   kWrongProof        a sign-in with a wrong password: step 3 answers code 3
//                      "challenge failed"; the connection stays plaintext and
//                      still answers "check_master_key"
//   kGarbageEncrypted  a sign-in, then a frame that does not decrypt: the
//                      agent ends the connection without a byte
//   kSlowLoris         "check_master_key" trickled a byte at a time, then
//                      completed: answered with success
//
// Thread safety: RunWave runs its clients on threads of its own; the
// Target's password cache is shared by them and locks itself. The cache keeps
// x in ordinary memory: load tools only, never a real sign-in.

#ifndef DZ_TOOLS_SIGNIN_CLIENT_LOAD_H_
#define DZ_TOOLS_SIGNIN_CLIENT_LOAD_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/srp/bignum.h"
#include "tools/signin_client/client.h"

namespace dz::signin::load {

// A PasswordHash that runs the password hash once per (scheme, password,
// salt) and hands out the remembered x afterwards.
class CachedPasswordHash {
 public:
  Result<srp::BigNum> operator()(std::string_view hash_type, std::string_view hash_meta,
                                 std::string_view password, std::span<const uint8_t> salt);
  // How many times the real hash ran.
  size_t computed();

 private:
  std::mutex mu_;
  std::map<std::string, srp::BigNum> x_;  // guarded by mu_
};

enum class Kind {
  kSignIn,
  kOversize,
  kNotJson,
  kUnknownAction,
  kNoAuth,
  kWrongProof,
  kGarbageEncrypted,
  kSlowLoris,
};
std::string_view KindName(Kind kind);
// Every abusive kind, in declaration order.
std::vector<Kind> AbusiveKinds();

struct User {
  std::string name;
  std::string password;
};

struct Target {
  std::string socket_path;
  std::vector<User> users;  // sign-ins take them in turn
  // Slow-loris: this many bytes one by one, `trickle_interval` apart, then
  // the rest of the request at once.
  size_t trickle_bytes = 10;
  std::chrono::milliseconds trickle_interval{300};
  // Clients still running after this are cut off and count as not served.
  std::chrono::seconds bound{180};
  std::shared_ptr<CachedPasswordHash> hash = std::make_shared<CachedPasswordHash>();
};

struct ClientResult {
  Kind kind = Kind::kSignIn;
  bool served = false;  // got exactly what its kind should get
  std::string detail;   // what it got otherwise
  double ms = 0;        // from connecting to closing
};

struct WaveResult {
  std::vector<ClientResult> clients;
  double wall_ms = 0;  // from the release to the last client's end

  size_t Count(Kind kind) const;
  size_t Served(Kind kind) const;
  // Latencies of the served clients of `kind`, sorted.
  std::vector<double> Latencies(Kind kind) const;
  // "<kind>: <detail>" of up to `limit` clients of `kind` (of any kind
  // without one) that were not served.
  std::vector<std::string> Failures(std::optional<Kind> kind = std::nullopt,
                                    size_t limit = 10) const;
};

// Starts every client of `plan` ({kind, how many}) on a thread of its own,
// releases them together and waits for all (at most target.bound).
WaveResult RunWave(const Target& target, const std::vector<std::pair<Kind, size_t>>& plan);

// The q-quantile (0..1) of sorted values, nearest rank; 0 when empty.
double Quantile(const std::vector<double>& sorted, double q);

// Opens `n` connections and has each answer "check_master_key" once, so the
// agent has taken every one of them into service.
Result<std::vector<std::unique_ptr<Client>>> Hold(const std::string& socket_path, size_t n);

// True when a new client is closed without an answer: it sends
// "check_master_key" and reads end of stream (or a reset) instead.
Result<bool> RefusedAtOnce(const std::string& socket_path);

}  // namespace dz::signin::load

#endif  // DZ_TOOLS_SIGNIN_CLIENT_LOAD_H_
