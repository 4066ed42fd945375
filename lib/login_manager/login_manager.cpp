/*
 * Turns an asynchronous directory query into a blocking call. Request puts an entry in the pending
 * set, queues the query on the session and sleeps on the entry's one-slot channel; Done, running
 * on another thread, matches entries by username, fills in the answer and wakes their waiters.
 * Entries are shared pointers, so a waiter keeps its own alive after Done has dropped it from the
 * set.
 */
#include "lib/login_manager/login_manager.h"
#include "lib/logger/components.h"

#include "lib/logger/logger.h"
#include "lib/protocol/messages.h"
#include "lib/user/user.h"
#include "lib/websocket/conversation.h"

namespace dz::login_manager {

namespace {
DZ_PACKAGE_LOGGER(Log, "lib_login_manager")
}  // namespace

const Error ErrLoginRequestTimeout = Error::Sentinel("login request timeout");
const Error ErrUserForbidden = Error::Sentinel("user forbidden");
const Error ErrInternal = Error::Sentinel("Internal error");

OrderedJson UsernameQuery(std::string_view username) {
  return protocol::ToJson(protocol::GetUsers{
      .Users = {protocol::GetSingleUser{.Id = std::string(username), .Version = 0}},
      .IdType = std::string(protocol::kIdTypeUsername)});
}

namespace {

// The process-wide conversation as the broker's cloud session.
class ConversationSession : public CloudSession {
 public:
  Status BufferResponse(std::string_view channel, const OrderedJson& payload) override {
    return websocket::GetConversation().BufferResponse(channel, payload);
  }
  bool IsQueueTimeout(const Error& err) const override {
    return Is(err, websocket::ErrWebsocketTimeout);
  }
  void CloseConnection() override { websocket::GetConversation().CloseConnection(); }
};

}  // namespace

ILoginManager& GetLoginManager() {
  // Declared before the broker, which keeps a reference to it: statics are destroyed in reverse
  // order, so the session outlives its user.
  static ConversationSession session;
  static LoginManager instance(session, utils::Flags());
  return instance;
}

LoginManager::LoginManager(CloudSession& session, utils::FlagWatcher& flags)
    : session_(session), flags_(flags) {}

Result<user_context::UserCtx> LoginManager::Request(std::string_view username, Duration timeout) {
  // Without a connection the caller gets the time-out error at once, with nothing registered and
  // no connection closed.
  if (!flags_.Get(utils::kFlagConnected)) return Fail(ErrLoginRequestTimeout);

  // Registered before the query leaves, so an answer that comes back at
  // once finds its request.
  std::shared_ptr<loginRequest> req = newRequest(username);
  if (Status queued = session_.BufferResponse(kUserChannel, UsernameQuery(username)); !queued) {
    // waitRequest, which otherwise removes the entry, is not reached on this path.
    removeRequest(req);
    if (session_.IsQueueTimeout(queued.error())) return Fail(ErrLoginRequestTimeout);
    LOG_ERROR(Log(), "failed to buffer response {}", queued.error());
    return Fail(ErrInternal);
  }
  Result<user_context::UserCtx> result = waitRequest(req, timeout);
  // A refusal is an error too, but it proves that answers still arrive, so the connection stays
  // open.
  if (!result && Is(result.error(), ErrLoginRequestTimeout)) session_.CloseConnection();
  return result;
}

void LoginManager::Done(const user_context::UserCtx& ctx, bool forbidden) {
  std::lock_guard lock(lock_);
  // Noted even when no request is pending; a refusal or a record without a UserID leaves the
  // earlier time as it was.
  if (!forbidden && !ctx.UserID.empty()) applied_[ctx.UserID] = WallClock::now();
  // Goes through the whole set, since several handshakes may wait for the same name. The iterator
  // advances by hand because erase already returns the next one.
  for (auto it = requests_.begin(); it != requests_.end();) {
    loginRequest& req = *it->first;
    if (!user::SameUsername(req.Username, ctx.Username)) {
      ++it;
      continue;
    }
    req.Ctx = ctx;
    req.Forbidden = forbidden;
    req.Done.TrySend(true);  // one slot, never taken before: does not block
    it = requests_.erase(it);
  }
}

std::optional<WallTime> LoginManager::LastApplied(std::string_view user_id) {
  std::lock_guard lock(lock_);
  auto it = applied_.find(user_id);
  if (it == applied_.end()) return std::nullopt;
  return it->second;
}

size_t LoginManager::Pending() {
  std::lock_guard lock(lock_);
  return requests_.size();
}

std::shared_ptr<LoginManager::loginRequest> LoginManager::newRequest(std::string_view username) {
  auto req = std::make_shared<loginRequest>();
  req->Username = std::string(username);
  std::lock_guard lock(lock_);
  LOG_DEBUG(Log(), "loginManager newRequest {}", username);
  // The key is the pointer, not the name, so two requests for one user stay separate entries.
  requests_.emplace(req, false);
  return req;
}

Result<user_context::UserCtx> LoginManager::waitRequest(const std::shared_ptr<loginRequest>& req,
                                                        Duration timeout) {
  // The channel hands Done's writes of Ctx and Forbidden over with the value.
  std::optional<bool> done = req->Done.Receive(nullptr, timeout);
  // Finds nothing when Done has already erased the entry; after a time-out it keeps the set from
  // growing. An answer landing between the time-out and this call still counts as a time-out.
  removeRequest(req);
  if (!done) {
    LOG_DEBUG(Log(), "loginManager wait {} timeout", req->Username);
    return Fail(ErrLoginRequestTimeout);
  }
  LOG_DEBUG(Log(), "loginManager wait {} done", req->Username);
  if (req->Forbidden) return Fail(ErrUserForbidden);
  return req->Ctx;
}

void LoginManager::removeRequest(const std::shared_ptr<loginRequest>& req) {
  std::lock_guard lock(lock_);
  requests_.erase(req);
}

}  // namespace dz::login_manager
