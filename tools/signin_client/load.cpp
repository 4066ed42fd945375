/*
 * Drives an agent's sign-in socket with many clients at once, well-behaved and abusive, and checks
 * that each gets the answer its kind expects. RunWave turns a plan into one thread per client,
 * releases them together and waits up to the target's bound. Each thread runs RunOne, which
 * connects, lets Exercise play the part and records the time and verdict. The threads share a
 * Wave, whose mutex guards the counters and the set of open connections used to cut off
 * stragglers. Hold and RefusedAtOnce work without a wave, to occupy connections and to probe for a
 * refusal.
 */
#include "tools/signin_client/load.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <set>
#include <thread>

#include "lib/ipc/socket.h"
#include "lib/srp/password.h"

namespace dz::signin::load {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCheckMasterKey = R"({"action":"check_master_key","data":{}})";

// The clients of one wave that are still connected, so that the bound can
// cut them off.
struct Wave {
  std::mutex mu;
  std::condition_variable cv;
  std::set<ipc::Connection*> open;  // guarded by mu
  size_t finished = 0;              // guarded by mu
  bool expired = false;             // guarded by mu
  // The start line: every client thread arrives, then all go at once. (Not
  // std::latch: its atomic wait can lose a wake-up under mingw-w64's GCC 12.)
  size_t arrived = 0;    // guarded by mu
  bool started = false;  // guarded by mu
};

// Keeps a connection in the wave's open set for exactly as long as this object lives. It must be
// destroyed before the connection, since RunWave calls Shutdown through the stored pointers.
class Registration {
 public:
  Registration(Wave& wave, ipc::Connection& conn) : wave_(wave), conn_(conn) {
    std::lock_guard guard(wave_.mu);
    wave_.open.insert(&conn_);
  }
  ~Registration() {
    std::lock_guard guard(wave_.mu);
    wave_.open.erase(&conn_);
  }

 private:
  Wave& wave_;
  ipc::Connection& conn_;
};

std::string Describe(const Result<Outcome>& o) {
  if (!o) return "error: " + o.error().message();
  return fmt::format("success {}, code {}, reason \"{}\"", o->success, o->code, o->reason);
}

// Passes only if success, code and reason all match exactly; otherwise the error shows what came
// instead, labelled with `what`.
Status Expect(const Result<Outcome>& o, bool success, int code, std::string_view reason,
              std::string_view what) {
  if (o && o->success == success && o->code == code && o->reason == reason) return Ok();
  return Fail(Errorf("{}: {}", what, Describe(o)));
}

// The server ended the connection without sending a byte: end of stream, or
// a reset when it closed with our bytes still unread.
Status EndedSilently(ipc::Connection& conn, std::string_view what) {
  char buf[256];
  // One read decides: an error or zero bytes counts as ended, a single byte counts as an answer.
  // The message quotes at most 80 bytes, so of 200 received the first 80 are shown.
  auto n = conn.Read(buf);
  if (!n || *n == 0) return Ok();
  return Fail(Errorf("{}: answered \"{}\"", what, std::string_view(buf, std::min<size_t>(*n, 80))));
}

// The answer to a frame sent by hand.
Result<Outcome> ReadAnswer(Client& c) {
  auto frame = c.channel().Read();
  if (!frame) return Fail(frame.error());
  if (!*frame) return Fail(Error("connection closed by the server"));
  auto answer = ParseJson(**frame);
  if (!answer) return Fail(answer.error());
  return ActionOutcome(*answer);
}

// Clients of one target go through the same cache, so a wave measures the agent and not the same
// password hash run once per client.
PasswordHash HashOf(const Target& t) {
  return [cache = t.hash](std::string_view type, std::string_view meta, std::string_view password,
                          std::span<const uint8_t> salt) {
    return (*cache)(type, meta, password, salt);
  };
}

// A sign-in counts only when the key fetched afterwards is a non-empty string, which also proves
// that the encrypted frames work in both directions.
Status SignIn(Client& c, const User& u, const PasswordHash& hash) {
  auto auth = c.Auth(u.name, u.password, hash);
  if (Status st = Expect(auth, true, 0, "", "auth"); !st) return st;
  auto key = c.GetRandomKey(u.name);
  if (Status st = Expect(key, true, 0, "", "get_random_key"); !st) return st;
  const Json* text = FindField(key->data, "key");
  if (text == nullptr || !text->is_string() || text->get<std::string>().empty()) {
    return Fail(Errorf("get_random_key: no key in {}", key->data.dump()));
  }
  return Ok();
}

Status Exercise(Kind kind, const Target& t, size_t index, Client& c) {
  // Indexes past the end wrap around: with 2 users, clients 0, 1 and 2 get users 0, 1 and 0. The
  // modulo is taken for every kind, so the target needs at least one user.
  const User& user = t.users[index % t.users.size()];
  PasswordHash hash = HashOf(t);
  switch (kind) {
    case Kind::kSignIn:
      return SignIn(c, user, hash);
    case Kind::kOversize: {
      // The agent stops reading at the limit; the rest may meet a closed
      // socket, so the write's own result does not matter.
      (void)c.connection().Write(std::string(ipc::kMaxFrameSize + 100, 'x'));
      return EndedSilently(c.connection(), "oversize frame");
    }
    case Kind::kNotJson: {
      // Sent through the raw channel because Call can only produce valid JSON. The request after
      // it checks that the agent kept the connection usable.
      if (Status st = c.channel().Write("this is not json"); !st) return st;
      if (Status st = Expect(ReadAnswer(c), false, 2, "invalid request", "not JSON"); !st) {
        return st;
      }
      return Expect(c.CheckMasterKey(), true, 0, "", "check_master_key after not JSON");
    }
    case Kind::kUnknownAction:
      return Expect(c.Call("no_such_action"), false, 2, "unknown action", "unknown action");
    case Kind::kNoAuth:
      return Expect(c.GetRandomKey(user.name), false, 4, "action requires", "get_random_key");
    case Kind::kWrongProof: {
      // The altered password has a cache entry of its own, because the password is part of the
      // cache key.
      auto auth = c.Auth(user.name, "not " + user.password, hash);
      if (Status st = Expect(auth, false, 3, "challenge failed", "wrong password"); !st) return st;
      if (c.authenticated()) return Fail(Error("wrong password: connection encrypted"));
      return Expect(c.CheckMasterKey(), true, 0, "", "check_master_key after a wrong password");
    }
    case Kind::kGarbageEncrypted: {
      if (Status st = Expect(c.Auth(user.name, user.password, hash), true, 0, "", "auth"); !st) {
        return st;
      }
      std::string garbage(64, 'G');
      // Written straight to the connection, so the bytes skip the client's cipher. The delimiter
      // completes the frame, so the agent has a whole one to reject instead of waiting for more.
      garbage += ipc::kDelimiter;
      if (Status st = c.connection().Write(garbage); !st) return st;
      return EndedSilently(c.connection(), "garbage encrypted frame");
    }
    case Kind::kSlowLoris: {
      std::string request = std::string(kCheckMasterKey) + std::string(ipc::kDelimiter);
      // Holds back at least one byte, so the final write is never empty even if trickle_bytes
      // exceeds the request. With trickle_bytes at 5, five single bytes go out, each followed by
      // the pause, and then the rest at once.
      size_t slow = std::min(t.trickle_bytes, request.size() - 1);
      for (size_t i = 0; i < slow; ++i) {
        if (Status st = c.connection().Write(request.substr(i, 1)); !st) return st;
        std::this_thread::sleep_for(t.trickle_interval);
      }
      if (Status st = c.connection().Write(request.substr(slow)); !st) return st;
      return Expect(ReadAnswer(c), true, 0, "", "slow check_master_key");
    }
  }
  return Fail(Error("unknown kind"));
}

// The measured time runs from before the connect until the client is destroyed. A failed connect
// returns early, with no time recorded.
ClientResult RunOne(Kind kind, const Target& t, size_t index, Wave& wave) {
  ClientResult r;
  r.kind = kind;
  auto t0 = Clock::now();
  auto client = Client::Connect(t.socket_path);
  if (!client) {
    r.detail = "connect: " + client.error().message();
    return r;
  }
  Status st = Ok();
  {
    // The inner scope takes the connection out of the open set before client->reset() destroys it.
    Registration reg(wave, (*client)->connection());
    st = Exercise(kind, t, index, **client);
  }
  client->reset();
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.served = static_cast<bool>(st);
  if (!st) r.detail = st.error().message();
  std::lock_guard guard(wave.mu);
  // Once the bound has passed, even a good verdict is overruled: a Shutdown by RunWave looks to
  // EndedSilently just like the agent closing the connection.
  if (wave.expired) {
    r.served = false;
    r.detail = "cut off after the bound";
  }
  return r;
}

}  // namespace

Result<srp::BigNum> CachedPasswordHash::operator()(std::string_view hash_type,
                                                   std::string_view hash_meta,
                                                   std::string_view password,
                                                   std::span<const uint8_t> salt) {
  // Everything that x depends on goes into the key, so a new salt or scheme for the same user
  // leads to a fresh computation.
  std::string key = fmt::format("{}\n{}\n{}\n", hash_type, hash_meta, password);
  key.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard guard(mu_);
  // Held while hashing: concurrent sign-ins of one user wait for the one
  // computation instead of each running it.
  if (auto it = x_.find(key); it != x_.end()) return it->second;
  auto x = srp::PasswordX(hash_type, hash_meta, password, salt);
  // Failures are not stored, so the next caller with the same input tries again.
  if (!x) return Fail(x.error());
  x_.emplace(std::move(key), *x);
  return x;
}

// Counts distinct inputs hashed with success, not calls: ten sign-ins of one user with one
// password and salt leave it at 1.
size_t CachedPasswordHash::computed() {
  std::lock_guard guard(mu_);
  return x_.size();
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kSignIn:
      return "sign-in";
    case Kind::kOversize:
      return "oversize";
    case Kind::kNotJson:
      return "not-json";
    case Kind::kUnknownAction:
      return "unknown-action";
    case Kind::kNoAuth:
      return "no-auth";
    case Kind::kWrongProof:
      return "wrong-proof";
    case Kind::kGarbageEncrypted:
      return "garbage-encrypted";
    case Kind::kSlowLoris:
      return "slow-loris";
  }
  return "?";
}

std::vector<Kind> AbusiveKinds() {
  return {Kind::kOversize,   Kind::kNotJson,          Kind::kUnknownAction, Kind::kNoAuth,
          Kind::kWrongProof, Kind::kGarbageEncrypted, Kind::kSlowLoris};
}

size_t WaveResult::Count(Kind kind) const {
  return std::ranges::count_if(clients, [&](const ClientResult& c) { return c.kind == kind; });
}

size_t WaveResult::Served(Kind kind) const {
  return std::ranges::count_if(clients,
                               [&](const ClientResult& c) { return c.kind == kind && c.served; });
}

// Only served clients count, since a failed one may have ended early or been cut off. The result
// is sorted, as Quantile requires.
std::vector<double> WaveResult::Latencies(Kind kind) const {
  std::vector<double> out;
  for (const ClientResult& c : clients)
    if (c.kind == kind && c.served) out.push_back(c.ms);
  std::ranges::sort(out);
  return out;
}

// Without a kind, failures of all kinds are listed, in the order of the wave's plan. The limit is
// tested before adding, so a limit of 0 gives an empty list.
std::vector<std::string> WaveResult::Failures(std::optional<Kind> kind, size_t limit) const {
  std::vector<std::string> out;
  for (const ClientResult& c : clients) {
    if (c.served || (kind && c.kind != *kind)) continue;
    if (out.size() == limit) break;
    out.push_back(fmt::format("{}: {}", KindName(c.kind), c.detail));
  }
  return out;
}

// Takes the nearest rank without interpolating, so the result is a value that was measured. For 10
// values, q = 0.95 gives ceil(9.5) = 10, the largest; q = 0 gives rank 0, which is raised to 1,
// the smallest. Empty input gives 0.
double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

WaveResult RunWave(const Target& target, const std::vector<std::pair<Kind, size_t>>& plan) {
  std::vector<std::pair<Kind, size_t>> jobs;  // kind, index within its kind
  for (const auto& [kind, count] : plan)
    for (size_t i = 0; i < count; ++i) jobs.emplace_back(kind, i);

  Wave wave;
  WaveResult result;
  // Sized before any thread starts: each thread writes only its own element, so no lock is needed
  // as long as the vector does not grow.
  result.clients.resize(jobs.size());
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (size_t j = 0; j < jobs.size(); ++j) {
    threads.emplace_back([&, j] {
      {
        std::unique_lock lock(wave.mu);
        ++wave.arrived;
        wave.cv.notify_all();
        wave.cv.wait(lock, [&] { return wave.started; });
      }
      result.clients[j] = RunOne(jobs[j].first, target, jobs[j].second, wave);
      std::lock_guard guard(wave.mu);
      ++wave.finished;
      wave.cv.notify_all();
    });
  }
  auto t0 = Clock::now();
  {
    std::unique_lock lock(wave.mu);
    // Waiting for every arrival keeps the cost of starting threads out of the clients' own times
    // and makes them connect together.
    wave.cv.wait(lock, [&] { return wave.arrived == jobs.size(); });
    wave.started = true;
    wave.cv.notify_all();
  }
  {
    std::unique_lock lock(wave.mu);
    // The bound starts only after the release. The lock is held again when the wait returns, so no
    // connection can leave the open set during the loop below.
    bool done = wave.cv.wait_for(lock, target.bound, [&] { return wave.finished == jobs.size(); });
    if (!done) {
      // Ending the stuck connections makes their blocked reads return.
      wave.expired = true;
      for (ipc::Connection* conn : wave.open) conn->Shutdown();
    }
  }
  // The threads use locals of this function by reference, so all must have ended before it
  // returns, also after a cut-off.
  for (auto& t : threads) t.join();
  result.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return result;
}

Result<std::vector<std::unique_ptr<Client>>> Hold(const std::string& socket_path, size_t n) {
  std::vector<std::unique_ptr<Client>> held;
  held.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto c = Client::Connect(socket_path);
    if (!c) return Fail(Wrapf(c.error(), "connection {}: {}", i, c.error()));
    // A connect can succeed before the server has accepted it, so each connection must answer a
    // request before it counts as held. On an error the connections made so far are closed with
    // the vector.
    auto answer = (*c)->CheckMasterKey();
    if (!answer || !answer->success) {
      return Fail(Errorf("connection {} not served: {}", i, Describe(answer)));
    }
    held.push_back(std::move(*c));
  }
  return held;
}

// True means that the server closed the connection without a byte, false that it answered; a
// failed dial is an error, not a refusal.
Result<bool> RefusedAtOnce(const std::string& socket_path) {
  auto conn = ipc::Dial(socket_path);
  if (!conn) return Fail(conn.error());
  std::string request = std::string(kCheckMasterKey) + std::string(ipc::kDelimiter);
  if (Status st = (*conn)->Write(request); !st) return true;  // already closed
  return static_cast<bool>(EndedSilently(**conn, "refused client"));
}

}  // namespace dz::signin::load
