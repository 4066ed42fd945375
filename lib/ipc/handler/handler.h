// The actions of the sign-in socket other than "auth".
//
//   "get_random_key"             GetRandomKeyHandler            needs authentication
//   "check_websocket_connected"  CheckWebsocketConnectedHandler
//   "check_master_key"           CheckMasterKeyHandler
//   "set_connected"              SetConnectedHandler
//   "check_login"                CheckLoginHandler
//   "add_activity"               AddActivityHandler
//   "get_user_status"            GetUserStatusHandler           operator query
//
// Each handler takes its collaborators as constructor arguments; NewRouter
// builds the whole table from one HandlerDeps. Failures answer
// {"success":false,"data":{"code","reason"}} unless said otherwise.
//
// Thread safety: handlers run on many connection threads at once.
// GetRandomKeyHandler serialises Handle and AfterHandle with its own mutex;
// the other handlers keep no state.

#ifndef DZ_IPC_HANDLER_HANDLER_H_
#define DZ_IPC_HANDLER_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/crypto/protector.h"
#include "lib/db/activity_db.h"
#include "lib/ipc/server.h"
#include "lib/utils/flags.h"

namespace dz::ipc::handler {

// Reads the master row of the random-key database and decrypts it with the
// device master key: the r-key in protected memory.
using RandomKeyLoader = std::function<Result<std::unique_ptr<crypto::Protector>>()>;
Result<std::unique_ptr<crypto::Protector>> getMasterEncryptedKey();

// Holds the r-key while at least one request is between Handle and
// AfterHandle; the last AfterHandle destroys it.
class GetRandomKeyHandler : public IHandler {
 public:
  explicit GetRandomKeyHandler(RandomKeyLoader load = getMasterEncryptedKey)
      : load_(std::move(load)) {}

  Response Handle(const Json& data) override;
  void AfterHandle(Response& response) override;

  // For tests: whether a key is held, and the requests in flight.
  bool holdsKey();
  uint32_t refCnt();

 private:
  RandomKeyLoader load_;
  std::unique_ptr<crypto::Protector> randomKey_;
  std::mutex mux_;
  uint32_t refCnt_ = 0;
};

class CheckWebsocketConnectedHandler : public IHandler {
 public:
  explicit CheckWebsocketConnectedHandler(utils::FlagWatcher& flags) : flags_(flags) {}
  Response Handle(const Json& data) override;

 private:
  utils::FlagWatcher& flags_;
};

class CheckMasterKeyHandler : public IHandler {
 public:
  explicit CheckMasterKeyHandler(std::function<bool()> master_key_present)
      : present_(std::move(master_key_present)) {}
  Response Handle(const Json& data) override;

 private:
  std::function<bool()> present_;
};

// Simulates losing and regaining the cloud connection. Every wait ends at
// `bound` (login_timeout x 6 in the agent) or when `ctx` ends, answering code
// 1 "set connected timeout" rather than holding the connection for ever.
class SetConnectedHandler : public IHandler {
 public:
  SetConnectedHandler(utils::FlagWatcher& flags, std::function<void()> close_cloud_connection,
                      std::function<Duration()> bound, Context ctx)
      : flags_(flags),
        close_(std::move(close_cloud_connection)),
        bound_(std::move(bound)),
        ctx_(std::move(ctx)) {}
  Response Handle(const Json& data) override;

 private:
  utils::FlagWatcher& flags_;
  std::function<void()> close_;
  std::function<Duration()> bound_;
  Context ctx_;
};

class CheckLoginHandler : public IHandler {
 public:
  Response Handle(const Json& data) override;
};

// Hands each reported sign-in event to the activity cache. A record that
// could not be stored is answered code 1 with the store's reason: the
// sign-in component must not take a lost record for a cached one.
using ActivitySink = std::function<Status(const db::ActivityCtx&)>;
class AddActivityHandler : public IHandler {
 public:
  explicit AddActivityHandler(ActivitySink add_to_cache) : add_(std::move(add_to_cache)) {}
  Response Handle(const Json& data) override;

 private:
  ActivitySink add_;
};

// "log_time" (milliseconds since 1970, UTC) as a point in local time; a time
// the clock cannot hold (before 1678 or after 2262) is an error.
Result<db::ZonedTime> LogTimeFromMillis(int64_t millis);

// What the agent knows of one user, for the operator's status view. Holds
// no secret: the verifier, salt and keys never leave the stores.
struct UserStatusReport {
  std::optional<bool> verifier_row;   // unknown while the verifier database is not open
  std::string user_status;            // the row's status word
  int64_t version = 0;                // the directory's version of the row
  std::optional<WallTime> synced_at;  // the directory's record last applied, this run
  std::optional<bool> account_exists;
  std::optional<bool> account_enabled;
};
using UserStatusLookup = std::function<UserStatusReport(std::string_view username)>;

// Answers {"verifier_row", "user_status", "version", "synced_at",
// "account_exists", "account_enabled"} for {"username": text}; an unknown
// fact is null. The socket serves only root and the agent's own user, and
// nothing in the answer is secret, so no "auth" is asked for: the operator
// has no user's password to give.
class GetUserStatusHandler : public IHandler {
 public:
  explicit GetUserStatusHandler(UserStatusLookup lookup) : lookup_(std::move(lookup)) {}
  Response Handle(const Json& data) override;

 private:
  UserStatusLookup lookup_;
};

struct HandlerDeps {
  explicit HandlerDeps(utils::FlagWatcher& f) : flags(f) {}
  utils::FlagWatcher& flags;
  RandomKeyLoader load_random_key = getMasterEncryptedKey;
  std::function<bool()> master_key_present;
  std::function<void()> close_cloud_connection;
  std::function<Duration()> set_connected_bound;
  Context ctx = Context::Background();
  ActivitySink add_to_cache;
  UserStatusLookup user_status;
};

// The route table of the sign-in socket.
Router NewRouter(const HandlerDeps& deps);

}  // namespace dz::ipc::handler

#endif  // DZ_IPC_HANDLER_HANDLER_H_
