// Protected secret memory.
//
// A Protector keeps one secret (at most kMaxSecretSize bytes) in one page of
// memory that is locked into RAM (never swapped, left out of core dumps) and
// read-only except while this package writes to it. Pages come from a small
// pool of pre-locked pages (MemoryPool()).
//
// Encoded forms of the secret (plain copy, lower-case hexadecimal, padded
// standard Base64) are produced into further regions of the same page and
// handed out as views, never as copies in ordinary memory:
//
//   crypto::Protector key;
//   key.Set(bytes);                       // `bytes` is zeroed
//   auto hex = key.NewHexString();        // a view into the page
//   ... use *hex ...
//   key.DestroyHexString();               // wipes the view
//
// A view stays valid until its destroy call, Destroy(), DestroyProtector() or
// a new Set() on the same Protector. A second New* call while its view is
// populated returns the same view without counting it again.
//
// Thread safety: every operation may run from any thread. Storing a secret
// (Set) and destroying it (DestroyProtector) take the secret exclusively: they
// wait until no other operation and no Reader is using it. Producing views,
// wiping them, the page-protection calls, IsEmpty and Readers share it, and
// their changes to the page are serialised among themselves. Only raw() is
// unguarded: it is for a single owner, such as a test.

#ifndef DZ_CRYPTO_PROTECTOR_H_
#define DZ_CRYPTO_PROTECTOR_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/memory_pool.h"

namespace dz::crypto {

// The largest secret whose four regions (secret, copy, hex, Base64) fit in one
// 4096-byte page: 4n + 4*ceil(n/3) <= 4096.
inline constexpr size_t kMaxSecretSize = 768;

// Bytes a secret of `n` bytes occupies on its page with all its views.
constexpr size_t ProtectedFootprint(size_t n) { return 4 * n + 4 * ((n + 2) / 3); }

// A view into a page: start and capacity fixed when the secret is stored; the
// length is 0 while empty and the capacity while it holds its encoding.
class VolatileData {
 public:
  VolatileData() = default;
  VolatileData(uint8_t* start, size_t capacity) : start_(start), capacity_(capacity) {}

  // Zeroes the bytes of the current length, then sets the length to 0. The
  // page must be writable.
  void Clear();
  void ExpandToCapacity() { length_ = capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  // The bytes of the current length as text, without copying.
  std::string_view String() const { return {reinterpret_cast<const char*>(start_), length_}; }
  std::span<uint8_t> Bytes() const { return {start_, length_}; }

  uint8_t* start() const { return start_; }
  size_t size() const { return length_; }
  size_t capacity() const { return capacity_; }
  void set_length(size_t length) { length_ = length; }

 private:
  uint8_t* start_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

class Protector {
 public:
  // Pages come from `pool`; nullptr means the process-wide MemoryPool().
  explicit Protector(LockedMemoryPool* pool = nullptr);
  // Release-on-discard: a Protector still holding a page is destroyed with
  // DestroyProtector.
  ~Protector();
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Stores a copy of `secret` and overwrites the caller's bytes with zeros.
  // A Protector that already holds a secret returns its page first.
  // Errors: "alloc without data" (empty secret, nothing changes),
  // "secret too large (<n> bytes, at most 768)" (refused before anything is
  // written), "getBuffer (<cause>)", "allowAccess (<cause>)",
  // "denyAccess: (<cause>)". On the last failure the caller's bytes have
  // already been wiped; on every other failure they are left as they were
  // (the caller still owns and must wipe them).
  Status Set(std::span<uint8_t> secret);
  // The same for a byte string; its bytes (not its length) are zeroed.
  Status Set(std::string& secret);

  // The encoded views. Error: "failed to new bytes when un-protecting memory
  // (<cause>)", "credential is empty" on an empty Protector.
  Result<std::string_view> NewString();
  Result<std::string_view> NewHexString();
  Result<std::string_view> NewBase64String();
  Result<std::string_view> NewRandomKeyString() { return NewBase64String(); }

  // Wipe one view (nothing happens when it is not populated). Always Ok().
  Status DestroyString();
  Status DestroyHexString();
  Status DestroyBase64String();
  Status DestroyRandomKeyString() { return DestroyBase64String(); }
  // Wipes the copy, Base64 and hex views, in that order; the secret stays.
  Status Destroy();

  // True when no page is held.
  bool IsEmpty() const;

  // How many views are populated (0 to 3).
  uint64_t ref() const;

  // Page protection of the held page (read-write / read-only).
  // Error: "credential is empty" when empty.
  Status allowAccess();
  Status denyAccess();

  // The secret bytes in place (the page may be read-only). Empty when the
  // Protector is empty. Unguarded: for a single owner such as a test; code
  // that may meet a concurrent Set reads through a Reader.
  std::span<const uint8_t> raw() const { return {base_.start(), base_.size()}; }

  // Reads the secret in place while holding it against replacement: a Set or
  // DestroyProtector on another thread waits until the Reader is gone. Any
  // number of Readers may exist at once. Do not call other methods of the same
  // Protector from the thread that holds a Reader (they would wait on it).
  class Reader {
   public:
    explicit Reader(Protector& p) : p_(p), lock_(p.secret_mu_) {}
    // The secret bytes; empty when the Protector is empty.
    std::span<const uint8_t> bytes() const { return p_.raw(); }
    // As Protector::allowAccess() and denyAccess().
    Status allowAccess();
    Status denyAccess();

   private:
    Protector& p_;
    std::shared_lock<std::shared_mutex> lock_;
  };

 private:
  friend void DestroyProtector(Protector& p);

  enum class Encoding { kPlain, kHex, kBase64 };
  Result<std::string_view> newView(VolatileData& view, Encoding encoding);
  void clearData(VolatileData& view);
  // Changes the held page's protection; `m_` is taken here.
  Status protect(bool writable);
  // Returns the page to the pool; the caller holds `secret_mu_` exclusively.
  void release();

  LockedMemoryPool* pool_;
  // Exclusive while the page itself is taken or returned (buf_ and the view
  // positions change); shared for everything that only uses the page.
  mutable std::shared_mutex secret_mu_;
  std::optional<Buffer> buf_;
  // Serialises changes to the views and to the page's protection.
  mutable std::mutex m_;
  uint64_t ref_ = 0;
  VolatileData base_;
  VolatileData copy_;
  VolatileData hexEncode_;
  VolatileData base64Encode_;
};

// If `p` holds a page: clears all four views, sets the count to 0, returns the
// zeroed page to its pool and marks `p` empty.
void DestroyProtector(Protector& p);

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_PROTECTOR_H_
