// The conversation: one WebSocket session with the directory at a time.
//
// After every successful dial the cloud supervisor arms the conversation with
// the new connection and calls Run, which runs three loops until one of them
// fails or the session is aborted:
//   read    takes whole text messages off the connection and hands each one
//           over to the handle loop (no buffering beyond that hand-over);
//   handle  parses the envelope, logs it (secrets masked) and calls the handler
//           the current route table names for its channel, one at a time;
//   send    writes the envelopes queued with BufferResponse (room for one).
// Any thread queues with BufferResponse and may end the session with
// CloseConnection. Until the first Arm the conversation counts as ended:
// queueing drops with success and closing does nothing.
//
//   Conversation& c = GetConversation();
//   c.SetRouteMap(routes);
//   c.Arm(connection);
//   c.Run();   // returns when all three loops are out
//
// Thread safety: every member may be called from any thread. Run is meant to
// be called by one thread at a time, once per Arm.

#ifndef DZ_WEBSOCKET_CONVERSATION_H_
#define DZ_WEBSOCKET_CONVERSATION_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/channel.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/protocol/messages.h"
#include "lib/websocket/connection.h"

namespace dz::websocket {

// Every cloud message handler. Handle runs on the handle loop and reports its
// own failures; nothing it does can end the session except CloseConnection.
class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  virtual void Handle(std::string_view payload) = 0;
};

// Channel name to handler; installed whole.
using MessageRoute = std::map<std::string, std::shared_ptr<MessageHandlerInterface>, std::less<>>;

// BufferResponse could not queue within its limit: "websocket timeout".
extern const Error ErrWebsocketTimeout;

class Conversation {
 public:
  static constexpr Duration kDefaultBufferTimeout = std::chrono::seconds(10);

  explicit Conversation(Duration buffer_timeout = kDefaultBufferTimeout);
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Replaces the route table; the next message looked up uses it.
  void SetRouteMap(MessageRoute routes);

  // Starts a session on `connection`: fresh buffers and a fresh context of its
  // own (not a child of the service's). The route table is kept. Anything
  // still queued for the previous session is dropped with it.
  void Arm(std::shared_ptr<ConnectionInterface> connection);

  // Runs the read, handle and send loops on three threads; returns when all
  // three have ended. Each loop logs its failure at warning level, aborts the
  // session and closes the connection, which ends the other two (a read
  // blocked on a silent peer included).
  void Run();

  // Queues one envelope. Waits at most the buffer time-out (10 s) for room and
  // then fails with ErrWebsocketTimeout; succeeds without sending when the
  // session has ended or was never armed.
  Status BufferResponse(std::string_view channel, const OrderedJson& payload);
  template <typename Record>
  Status BufferResponse(std::string_view channel, const Record& record) {
    return BufferResponse(channel, protocol::ToJson(record));
  }

  // As above, and tells `on_done` what became of the envelope: true once the
  // send loop wrote it to the connection, false when it was dropped unsent
  // (session ended or never armed, write failed, still queued when the
  // session ended). Not called when the result is an error (time-out).
  // Lets a sender delete its copy only after the envelope left.
  using DoneFn = std::function<void(bool written)>;
  Status BufferResponse(std::string_view channel, const OrderedJson& payload, DoneFn on_done);

  // One step of the send loop: writes the next queued envelope as a text
  // message. Success without writing once the session has ended. Also used on
  // its own to flush single reports when no loops run.
  Status SendResponse();

  // Closes the current connection; nothing when there is none.
  void CloseConnection();

  // Ends the current session's loops without touching the connection.
  void Abort();

  // The failure that ended the current session's loops ("Fail to get text
  // message", the connection's read error, ...): the first loop's, which the
  // others only followed. Empty while the session runs, and for a session
  // ended by Abort or by a new Arm.
  std::string EndReason() const;

  // One step of the read and handle loops (exposed for the loops and tests).
  Status readConn();
  Status handleMessage();

  // The log form of an incoming message: "[channel] payload", with the secret
  // fields of "user" records masked and "deviceMetaKey" payloads left out.
  static std::string filterOutSensitive(std::string_view channel, std::string_view payload);

 private:
  struct Outgoing {
    std::string envelope;
    DoneFn on_done;  // may be empty
  };
  struct Session {
    Session(std::shared_ptr<ConnectionInterface> conn, std::pair<Context, CancelFunc> cancel)
        : connection(std::move(conn)), ctx(cancel.first), abort(std::move(cancel.second)) {}
    std::shared_ptr<ConnectionInterface> connection;
    Channel<std::string> requests{0};
    Channel<Outgoing> responses{1};
    Context ctx;
    CancelFunc abort;
    std::mutex end_mu;
    std::string end_reason;  // guarded by end_mu
  };

  using Step = Status (Conversation::*)(Session&);

  std::shared_ptr<Session> CurrentSession() const;
  void RunLoop(Session& session, const char* done_line, Step step);
  Status ReadStep(Session& session);
  Status HandleStep(Session& session);
  Status SendStep(Session& session);
  static void DropQueued(Session& session);

  const Duration buffer_timeout_;
  std::mutex route_mu_;  // guards routes_ only
  MessageRoute routes_;
  mutable std::mutex session_mu_;  // guards session_ (the pointer, not its contents)
  std::shared_ptr<Session> session_;
};

// The process-wide conversation, created on first use.
Conversation& GetConversation();

}  // namespace dz::websocket

#endif  // DZ_WEBSOCKET_CONVERSATION_H_
