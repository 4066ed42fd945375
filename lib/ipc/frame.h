// Frames of the sign-in socket.
//
// A frame is a run of bytes followed by the 13-byte delimiter "^^2552*1814^^";
// nothing is escaped. A frame plus its delimiter must fit in 65,536 bytes. At
// end of stream, bytes after the last delimiter count as a final frame. Once a
// connection has authenticated, every frame is nonce (12) | ciphertext | tag
// (16) of AES-256-GCM under the session key, without additional data.
//
// The layers:
//   Connection      one end of a byte stream (a socket), platform code
//   StringIpc       an IChannel that cuts the stream into frames
//   ChannelPipe     an IChannel over another, with IPipe stages applied to
//                   every frame (incoming in list order, outgoing reversed)
//   EncryptedChannel  the AES-GCM stage
//
// Thread safety: a Connection's Shutdown may be called from any thread; every
// other object here belongs to one connection task and is not locked.

#ifndef DZ_IPC_FRAME_H_
#define DZ_IPC_FRAME_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace dz::logger {
class Logger;
}

namespace dz::ipc {

inline constexpr std::string_view kDelimiter = "^^2552*1814^^";
// The largest frame including its delimiter.
inline constexpr size_t kMaxFrameSize = 65536;
inline constexpr size_t kInitialBufferSize = 4096;
inline constexpr size_t kSessionKeySize = 32;
inline constexpr size_t kFrameNonceSize = 12;
inline constexpr size_t kFrameTagSize = 16;

// "frame too long": a frame that does not fit in kMaxFrameSize.
const Error& ErrFrameTooLong();
// "message authentication failed": an encrypted frame that does not open.
const Error& ErrFrameAuthentication();

// One end of a byte stream.
class Connection {
 public:
  virtual ~Connection() = default;
  // Up to out.size() bytes; 0 at end of stream.
  virtual Result<size_t> Read(std::span<char> out) = 0;
  // Writes all of `bytes`.
  virtual Status Write(std::string_view bytes) = 0;
  // Ends both directions: a blocked Read returns end of stream and later
  // writes fail. Safe from any thread, any number of times.
  virtual void Shutdown() = 0;
};

// A channel of whole frames.
class IChannel {
 public:
  virtual ~IChannel() = default;
  // The next frame; nullopt at end of stream. An empty frame is an empty
  // string, not the end.
  virtual Result<std::optional<std::string>> Read() = 0;
  virtual Status Write(std::string_view frame) = 0;
};

// One transforming stage of a ChannelPipe.
class IPipe {
 public:
  virtual ~IPipe() = default;
  virtual Result<std::string> Read(std::string_view in) = 0;   // incoming
  virtual Result<std::string> Write(std::string_view in) = 0;  // outgoing
};

// The framing channel over a connection. Write failures are logged at error
// to `log` when one is given (the server does; clients stay silent).
class StringIpc : public IChannel {
 public:
  explicit StringIpc(Connection& conn, std::string_view delimiter = kDelimiter,
                     logger::Logger* log = nullptr);

  Result<std::optional<std::string>> Read() override;
  Status Write(std::string_view frame) override;

 private:
  // The frame ending at the first delimiter in the buffer, if any.
  std::optional<std::string> takeFrame();

  Connection& m_;
  std::string t_;
  logger::Logger* log_;
  std::string buf_;     // buffered bytes not yet returned
  size_t scanned_ = 0;  // bytes of buf_ already searched for the delimiter
  bool ended_ = false;  // end of stream seen
};

class ChannelPipe : public IChannel {
 public:
  explicit ChannelPipe(IChannel& channel) : c_(channel) {}

  void AddPipe(std::unique_ptr<IPipe> stage) { d_.push_back(std::move(stage)); }
  size_t stages() const { return d_.size(); }

  Result<std::optional<std::string>> Read() override;
  Status Write(std::string_view frame) override;

 private:
  IChannel& c_;
  std::vector<std::unique_ptr<IPipe>> d_;
};

// AES-256-GCM with a fresh random 12-byte nonce per outgoing frame. The key
// schedule lives in OpenSSL's cipher contexts (wiped when they are freed); the
// raw key is not kept.
class EncryptedChannel : public IPipe {
 public:
  // `key` must be 32 bytes; the caller wipes its copy.
  static Result<std::unique_ptr<EncryptedChannel>> New(std::string_view key);
  ~EncryptedChannel() override;

  Result<std::string> Read(std::string_view in) override;
  Result<std::string> Write(std::string_view in) override;

 private:
  struct Contexts;
  explicit EncryptedChannel(std::unique_ptr<Contexts> block);
  std::unique_ptr<Contexts> block_;
};

}  // namespace dz::ipc

#endif  // DZ_IPC_FRAME_H_
