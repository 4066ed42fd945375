// The login request broker: a sign-in handshake asks the directory for the
// current record of one user and waits; the user synchronisation completes
// the wait when the directory's answer has been applied.
//
//   Request("alice", 5s)  registers, queues {"users":[{"id":"alice",
//                         "version":0}],"idType":"Username"} on "user", waits
//   Done(record, false)   completes every pending request whose name is the
//                         record's Username ignoring case, and notes when
//                         the record's user was last synchronised
//
// A wait that runs out closes the cloud connection so that the supervisor
// reconnects; a query that cannot be queued does not.
//
// Thread safety: Request and Done may be called from any number of threads.
// The lock guarding the pending set is never held while waiting or sending.

#ifndef DZ_LOGIN_MANAGER_LOGIN_MANAGER_H_
#define DZ_LOGIN_MANAGER_LOGIN_MANAGER_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/channel.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/protocol/channels.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/flags.h"

namespace dz::login_manager {

// "login request timeout": no answer in time, the cloud session is not
// connected, or the query was not queued in time.
extern const Error ErrLoginRequestTimeout;
// "user forbidden": the answer says the user may not sign in.
extern const Error ErrUserForbidden;
// "Internal error": queueing the query failed for another reason.
extern const Error ErrInternal;

class ILoginManager {
 public:
  virtual ~ILoginManager() = default;
  // Completes every pending request for `ctx.Username`.
  virtual void Done(const user_context::UserCtx& ctx, bool forbidden) = 0;
  virtual Result<user_context::UserCtx> Request(std::string_view username, Duration timeout) = 0;
  // When a directory answer naming the user `user_id` (and not refusing it)
  // was last applied, since this process started; nullopt when never.
  virtual std::optional<WallTime> LastApplied(std::string_view /*user_id*/) { return std::nullopt; }
};

// The broker's view of the cloud session.
class CloudSession {
 public:
  virtual ~CloudSession() = default;
  // Queues one message on `channel`.
  virtual Status BufferResponse(std::string_view channel, const OrderedJson& payload) = 0;
  // True when `err` is the session's own queueing time-out.
  virtual bool IsQueueTimeout(const Error& err) const = 0;
  // Closes the current connection, if any.
  virtual void CloseConnection() = 0;
};

// The channel of user queries and answers.
inline constexpr std::string_view kUserChannel = protocol::kChannelUser;

class LoginManager : public ILoginManager {
 public:
  // `session` and `flags` (whose flag 3 tells whether the cloud session is
  // connected) must outlive the broker.
  LoginManager(CloudSession& session, utils::FlagWatcher& flags);

  void Done(const user_context::UserCtx& ctx, bool forbidden) override;
  Result<user_context::UserCtx> Request(std::string_view username, Duration timeout) override;
  std::optional<WallTime> LastApplied(std::string_view user_id) override;

  // How many requests are pending (for tests and diagnostics).
  size_t Pending();

 private:
  struct loginRequest {
    std::string Username;
    user_context::UserCtx Ctx;
    bool Forbidden = false;
    Channel<bool> Done{1};
  };

  std::shared_ptr<loginRequest> newRequest(std::string_view username);
  Result<user_context::UserCtx> waitRequest(const std::shared_ptr<loginRequest>& req,
                                            Duration timeout);
  void removeRequest(const std::shared_ptr<loginRequest>& req);

  CloudSession& session_;
  utils::FlagWatcher& flags_;
  std::mutex lock_;
  std::map<std::shared_ptr<loginRequest>, bool> requests_;  // guarded by lock_
  std::map<std::string, WallTime, std::less<>> applied_;    // by UserID; guarded by lock_
};

// The user query for one name, as Request sends it.
OrderedJson UsernameQuery(std::string_view username);

// The process-wide broker over the process-wide conversation and flags,
// created on first use.
ILoginManager& GetLoginManager();

}  // namespace dz::login_manager

#endif  // DZ_LOGIN_MANAGER_LOGIN_MANAGER_H_
