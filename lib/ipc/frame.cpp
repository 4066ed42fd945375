/*
 * Cuts a byte stream into delimited frames and can pass each one through transforming stages, such
 * as AES-GCM sealing, on its way in or out. An incoming frame is first found in the buffer
 * StringIpc keeps between calls, then ChannelPipe hands it from stage to stage; outgoing bytes
 * take the opposite path and get their delimiter last. An EncryptedChannel comes from New, which
 * loads the key into two cipher contexts that its later Read and Write calls reuse.
 */
#include "lib/ipc/frame.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/logger/logger.h"

namespace dz::ipc {

const Error& ErrFrameTooLong() {
  static const Error e = Error::Sentinel("frame too long");
  return e;
}

const Error& ErrFrameAuthentication() {
  static const Error e = Error::Sentinel("message authentication failed");
  return e;
}

StringIpc::StringIpc(Connection& conn, std::string_view delimiter, logger::Logger* log)
    : m_(conn), t_(delimiter), log_(log) {
  buf_.reserve(kInitialBufferSize);
}

std::optional<std::string> StringIpc::takeFrame() {
  // Only the tail that may complete a delimiter needs searching again.
  size_t from = scanned_ >= t_.size() ? scanned_ - (t_.size() - 1) : 0;
  size_t at = buf_.find(t_, from);
  if (at == std::string::npos) {
    scanned_ = buf_.size();
    return std::nullopt;
  }
  std::string frame = buf_.substr(0, at);
  buf_.erase(0, at + t_.size());
  scanned_ = 0;
  return frame;
}

Result<std::optional<std::string>> StringIpc::Read() {
  char chunk[kInitialBufferSize];
  while (true) {
    // Buffered frames go out before the connection is touched, since one chunk can hold several.
    if (auto frame = takeFrame()) return frame;
    if (ended_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string last = std::move(buf_);
      // A moved-from string has unspecified content; clearing it makes the next call report end of
      // stream.
      buf_.clear();
      scanned_ = 0;
      return std::optional<std::string>(std::move(last));
    }
    // No delimiter has been found here, so a full buffer cannot become a valid frame. The longest
    // that fits the default delimiter is 65,523 bytes, as 65,523 + 13 = 65,536.
    if (buf_.size() >= kMaxFrameSize) return Fail(ErrFrameTooLong());
    size_t room = std::min(sizeof(chunk), kMaxFrameSize - buf_.size());
    auto n = m_.Read(std::span<char>(chunk, room));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      ended_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

Status StringIpc::Write(std::string_view frame) {
  std::string out;
  out.reserve(frame.size() + t_.size());
  out.append(frame).append(t_);
  auto st = m_.Write(out);
  if (!st && log_ != nullptr) LOG_ERROR(*log_, "{}", st.error());
  return st;
}

Result<std::optional<std::string>> ChannelPipe::Read() {
  auto frame = c_.Read();
  // An error or end of stream skips the stages, but an empty frame still goes through them.
  if (!frame || !*frame) return frame;
  std::string bytes = std::move(**frame);
  for (auto& stage : d_) {
    auto next = stage->Read(bytes);
    if (!next) return Fail(next.error());
    bytes = std::move(*next);
  }
  return std::optional<std::string>(std::move(bytes));
}

Status ChannelPipe::Write(std::string_view frame) {
  std::string bytes(frame);
  for (auto it = d_.rbegin(); it != d_.rend(); ++it) {
    auto next = (*it)->Write(bytes);
    // The plaintext of a stage may be a secret; only ciphertext outlives it.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!next) return Fail(next.error());
    bytes = std::move(*next);
  }
  return c_.Write(bytes);
}

struct EncryptedChannel::Contexts {
  // Either allocation may yield null; New checks for that, and freeing null does nothing.
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  ~Contexts() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

EncryptedChannel::EncryptedChannel(std::unique_ptr<Contexts> block) : block_(std::move(block)) {}
EncryptedChannel::~EncryptedChannel() = default;

Result<std::unique_ptr<EncryptedChannel>> EncryptedChannel::New(std::string_view key) {
  // OpenSSL takes the key as a bare pointer and reads 32 bytes, so the length must be checked
  // first.
  if (key.size() != kSessionKeySize) {
    return Fail(Errorf("crypto/aes: invalid key size {}", key.size()));
  }
  auto block = std::make_unique<Contexts>();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (block->seal == nullptr || block->open == nullptr ||
      EVP_EncryptInit_ex(block->seal, EVP_aes_256_gcm(), nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(block->open, EVP_aes_256_gcm(), nullptr, k, nullptr) != 1) {
    return Fail(Error("crypto/aes: cannot create cipher"));
  }
  return std::unique_ptr<EncryptedChannel>(new EncryptedChannel(std::move(block)));
}

Result<std::string> EncryptedChannel::Write(std::string_view in) {
  // GCM adds no padding: 5 bytes of input give 33, with the nonce at 0, ciphertext at 12 and tag
  // at 17.
  std::string out(kFrameNonceSize + in.size() + kFrameTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kFrameNonceSize) != 1) {
    return Fail(Error("crypto/rand: cannot read random bytes"));
  }
  auto* body = nonce + kFrameNonceSize;
  int len = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = block_->seal;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_EncryptUpdate(ctx, body, &len, reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, body + len, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kFrameTagSize, body + in.size()) == 1;
  if (!ok) return Fail(Error("crypto/aes: seal failed"));
  return out;
}

Result<std::string> EncryptedChannel::Read(std::string_view in) {
  // This also keeps the subtraction below from wrapping; exactly 28 bytes is a valid size and
  // means an empty plaintext.
  if (in.size() < kFrameNonceSize + kFrameTagSize) return Fail(ErrFrameAuthentication());
  const auto* nonce = reinterpret_cast<const unsigned char*>(in.data());
  size_t body_size = in.size() - kFrameNonceSize - kFrameTagSize;
  std::string out(body_size, '\0');
  std::string tag(in.substr(kFrameNonceSize + body_size));
  int len = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = block_->open;
  // The tag must be set before the final call, which verifies it. Until that succeeds, the
  // decrypted bytes in out are unauthenticated, so a failure returns only the error.
  bool ok =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        nonce + kFrameNonceSize, static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kFrameTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  if (!ok) return Fail(ErrFrameAuthentication());
  return out;
}

}  // namespace dz::ipc
