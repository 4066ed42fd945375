// ConnectionInterface: what the conversation needs of one WebSocket
// connection. The real one (dial.h) runs Boost.Beast; tests pass their own.
//
// Thread safety: an implementation must allow one ReadMessage on one thread
// while WriteMessage runs on another, and Close from any thread at any time;
// Close makes a blocked ReadMessage or WriteMessage return an error.

#ifndef DZ_WEBSOCKET_CONNECTION_H_
#define DZ_WEBSOCKET_CONNECTION_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace dz::websocket {

// WebSocket frame kinds as numbered by RFC 6455's opcodes.
enum class MessageType : int { kText = 1, kBinary = 2 };

struct WireMessage {
  MessageType type = MessageType::kText;
  std::string data;
};

class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  virtual Status Close() = 0;
  // Blocks until one whole message has arrived.
  virtual Result<WireMessage> ReadMessage() = 0;
  virtual Status WriteMessage(MessageType type, std::string_view data) = 0;
};

}  // namespace dz::websocket

#endif  // DZ_WEBSOCKET_CONNECTION_H_
