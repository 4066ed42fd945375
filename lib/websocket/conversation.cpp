/*
 * Carries text messages both ways over one connection at a time, keeping what belongs to that
 * connection in a Session. Arm installs a new Session and Run then drives three loops on it:
 * incoming text goes from ReadStep through requests to HandleStep and the routed handler, outgoing
 * envelopes from BufferResponse through responses to SendStep. The session's context ties the
 * loops together, since the first step to fail aborts it. Arm must come before Run, because no
 * step runs once the context is done.
 */
#include "lib/websocket/conversation.h"
#include "lib/logger/components.h"

#include <thread>
#include <utility>

#include "lib/protocol/channels.h"
#include "lib/websocket/envelope.h"
#include "lib/websocket/websocket_log.h"

namespace dz::websocket {

DZ_PACKAGE_LOGGER(Log, "lib_websocket")

const Error ErrWebsocketTimeout = Error::Sentinel("websocket timeout");

namespace {

constexpr std::string_view kMask = "******";

}  // namespace

Conversation::Conversation(Duration buffer_timeout) : buffer_timeout_(buffer_timeout) {
  // Gives session_ a value from the start, so the other methods can dereference CurrentSession()
  // without a null check; only the connection inside may be null.
  session_ = std::make_shared<Session>(nullptr, Context::WithCancel(Context::Background()));
  session_->abort();  // never armed counts as ended
}

void Conversation::SetRouteMap(MessageRoute routes) {
  std::lock_guard lock(route_mu_);
  routes_ = std::move(routes);
}

void Conversation::Arm(std::shared_ptr<ConnectionInterface> connection) {
  auto session =
      std::make_shared<Session>(std::move(connection), Context::WithCancel(Context::Background()));
  std::shared_ptr<Session> previous;
  {
    std::lock_guard lock(session_mu_);
    previous = std::exchange(session_, std::move(session));
  }
  // Abort comes before the buffer is closed: a BufferResponse whose Send then fails finds the
  // context done and reports a drop, not ErrWebsocketTimeout. Both calls run outside session_mu_,
  // so an on_done callback may queue again without deadlocking on it.
  previous->abort();
  DropQueued(*previous);
}

// Closing the buffer makes later queueing fail over to "dropped", so nothing
// can be left behind in a buffer nobody reads.
void Conversation::DropQueued(Session& session) {
  session.responses.Close();
  while (std::optional<Outgoing> outgoing = session.responses.TryReceive()) {
    if (outgoing->on_done) outgoing->on_done(false);
  }
}

std::shared_ptr<Conversation::Session> Conversation::CurrentSession() const {
  std::lock_guard lock(session_mu_);
  return session_;
}

void Conversation::Run() {
  // One snapshot serves all three loops, so an Arm during the run cannot move some of them onto
  // the new session.
  std::shared_ptr<Session> session = CurrentSession();
  std::jthread reader([&] { RunLoop(*session, "readConn thread done", &Conversation::ReadStep); });
  std::jthread handler(
      [&] { RunLoop(*session, "handle message thread done", &Conversation::HandleStep); });
  RunLoop(*session, "send response thread done", &Conversation::SendStep);
  reader.join();
  handler.join();
  DropQueued(*session);
}

void Conversation::RunLoop(Session& session, const char* done_line, Step step) {
  while (!session.ctx.Done()) {
    Status st = (this->*step)(session);
    if (!st) {
      LOG_WARNING(Log(), "{}", st.error());
      {
        std::lock_guard lock(session.end_mu);
        // Only the first failure is kept, and it is stored before abort and Close, so the read
        // error that Close provokes cannot take its place.
        if (session.end_reason.empty()) session.end_reason = st.error().message();
      }
      session.abort();
      // A read blocked on a silent directory would otherwise keep the ended
      // session (and the supervisor waiting on it) alive until the next message.
      if (session.connection) (void)session.connection->Close();
      break;
    }
  }
  LOG_INFO(Log(), "{}", done_line);
}

Status Conversation::ReadStep(Session& session) {
  auto message = session.connection->ReadMessage();
  if (!message) return Fail(message.error());
  if (message->type != MessageType::kText) return Fail(Error("Fail to get text message"));
  // Dropped when the session ends before the handle loop takes it.
  session.requests.Send(std::move(message->data), &session.ctx);
  return Ok();
}

Status Conversation::HandleStep(Session& session) {
  std::optional<std::string> bytes = session.requests.Receive(&session.ctx);
  // Nothing received means the session ended; Ok keeps that from being logged and recorded as a
  // failure, and RunLoop's context check then stops the loop.
  if (!bytes) return Ok();
  auto message = ParseEnvelope(*bytes);
  if (!message) {
    return Fail(Wrapf(message.error(), "Fail to load message json: {}", message.error()));
  }
  LOG_INFO(Log(), "<<< {}", filterOutSensitive(message->Channel, message->Data));
  // Holding its own reference lets the handler run with route_mu_ released: SetRouteMap may
  // replace the table meanwhile, even from inside the handler.
  std::shared_ptr<MessageHandlerInterface> handler;
  {
    std::lock_guard lock(route_mu_);
    if (auto it = routes_.find(message->Channel); it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    LOG_WARNING(Log(), "Unknown message '{}'", message->Channel);
    return Ok();
  }
  LOG_INFO(Log(), "Handle message '{}' start", message->Channel);
  handler->Handle(message->Data);
  LOG_INFO(Log(), "Handle message '{}' done", message->Channel);
  return Ok();
}

Status Conversation::SendStep(Session& session) {
  std::optional<Outgoing> outgoing = session.responses.Receive(&session.ctx);
  if (!outgoing) return Ok();
  if (auto message = ParseEnvelope(outgoing->envelope)) {
    LOG_INFO(Log(), ">>> [{}] {}", message->Channel, message->Data);
  }
  Status st = session.connection
                  ? session.connection->WriteMessage(MessageType::kText, outgoing->envelope)
                  : Fail(Error("no connection"));
  // Once received, the envelope is out of DropQueued's reach, so its outcome has to be reported
  // here, for a failed write too.
  if (outgoing->on_done) outgoing->on_done(st.has_value());
  return st;
}

Status Conversation::readConn() { return ReadStep(*CurrentSession()); }
Status Conversation::handleMessage() { return HandleStep(*CurrentSession()); }
Status Conversation::SendResponse() { return SendStep(*CurrentSession()); }

Status Conversation::BufferResponse(std::string_view channel, const OrderedJson& payload) {
  return BufferResponse(channel, payload, nullptr);
}

Status Conversation::BufferResponse(std::string_view channel, const OrderedJson& payload,
                                    DoneFn on_done) {
  // on_done is copied, not moved, because the drop path below still calls it after outgoing was
  // handed to Send.
  Outgoing outgoing{EncodeEnvelope(channel, payload), on_done};
  std::shared_ptr<Session> session = CurrentSession();
  if (!session->ctx.Done() &&
      session->responses.Send(std::move(outgoing), &session->ctx, buffer_timeout_)) {
    return Ok();
  }
  // Send fails on a time-out as well as on an ended session, and the context tells them apart.
  // With the default limit and a full buffer, 10 s without room on a live session gives
  // ErrWebsocketTimeout and no callback; if the session ends after 4 s, the result is Ok and
  // on_done gets false.
  if (!session->ctx.Done()) return Fail(ErrWebsocketTimeout);
  if (on_done) on_done(false);  // the session has ended: dropped, which is not a failure
  return Ok();
}

void Conversation::CloseConnection() {
  std::shared_ptr<Session> session = CurrentSession();
  if (session->connection) (void)session->connection->Close();
}

void Conversation::Abort() { CurrentSession()->abort(); }

std::string Conversation::EndReason() const {
  std::shared_ptr<Session> session = CurrentSession();
  std::lock_guard lock(session->end_mu);
  return session->end_reason;
}

std::string Conversation::filterOutSensitive(std::string_view channel, std::string_view payload) {
  std::string out = "[" + std::string(channel) + "] ";
  if (channel == protocol::kChannelDeviceMetaKey) return out;
  if (channel != protocol::kChannelUser) return out.append(payload);
  protocol::UserInfos infos;
  // A user payload that does not parse cannot be masked field by field, so only the channel prefix
  // is logged.
  if (!protocol::ParseRecord(payload, infos)) return out;
  for (protocol::UserInfo& user : infos.Users) {
    for (std::string* secret :
         {&user.HashMeta, &user.HashType, &user.SrpSalt, &user.SrpVerifier, &user.TOTPKey}) {
      *secret = kMask;
    }
  }
  return out.append(ToJsonText(protocol::ToJson(infos)));
}

Conversation& GetConversation() {
  static Conversation* instance = new Conversation();  // lives until exit
  return *instance;
}

}  // namespace dz::websocket
