/*
 * Lays out one secret and its three encodings on a single locked page and moves that page between
 * read-only and writable around each write. Set fills the page, newView encodes into a region on
 * first request, clearData wipes that region, and release hands the page back to the pool. The
 * lock order is secret_mu_ first, then m_: the first keeps the page in place, the second
 * serialises work on its contents. An engaged buf_ is the mark that a secret is stored.
 */
#include "lib/crypto/protector.h"

#include <cstring>

#include <openssl/crypto.h>

#include "lib/crypto/crypto_log.h"
#include "lib/crypto/encoding.h"

namespace dz::crypto {
namespace {

// The largest secret whose regions fit a page of `page_size` bytes.
size_t MaxSecretFor(size_t page_size) {
  // The four plain bytes per secret byte alone cap n at a quarter page; the loop then makes room
  // for Base64. For 4096 bytes it starts at 1024 and stops at 768, where 3072 + 1024 = 4096; 769
  // would need 4104.
  size_t n = page_size / 4;
  while (n > 0 && ProtectedFootprint(n) > page_size) --n;
  return n;
}

}  // namespace

// Start and capacity survive, so the same region can be filled again later. OPENSSL_cleanse is
// used because a compiler may drop a plain memset.
void VolatileData::Clear() {
  if (length_ > 0) OPENSSL_cleanse(start_, length_);
  length_ = 0;
}

Protector::Protector(LockedMemoryPool* pool) : pool_(pool != nullptr ? pool : &MemoryPool()) {}

Protector::~Protector() { DestroyProtector(*this); }

Status Protector::Set(std::string& secret) {
  return Set(std::span<uint8_t>(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
}

Status Protector::Set(std::span<uint8_t> secret) {
  const size_t n = secret.size();
  if (n == 0) return Fail(Errorf("alloc without data"));
  const size_t max = MaxSecretFor(pool_->pages().PageSize());
  if (n > max) return Fail(Errorf("secret too large ({} bytes, at most {})", n, max));

  // Both size checks are already done, so a refused secret leaves the stored one in place. A
  // failure after release() leaves the Protector empty.
  std::unique_lock exclusive(secret_mu_);
  release();

  auto acquired = pool_->Acquire();
  if (!acquired) return Fail(Wrapf(acquired.error(), "getBuffer ({})", acquired.error()));
  Buffer buf = *acquired;
  if (Status st = buf.allowAccess(); !st) {
    pool_->Release(buf);
    return Fail(Wrapf(st.error(), "allowAccess ({})", st.error()));
  }

  uint8_t* page = buf.data.data();
  std::memcpy(page, secret.data(), n);
  base_ = VolatileData(page, n);
  base_.ExpandToCapacity();
  OPENSSL_cleanse(secret.data(), n);

  if (Status st = buf.denyAccess(); !st) {
    pool_->Release(buf);
    base_ = VolatileData();
    return Fail(Wrapf(st.error(), "denyAccess: ({})", st.error()));
  }

  // The regions follow each other without gaps. For n = 32 the copy starts at 32, hex at 64 and
  // Base64 at 128 with 44 bytes, ending at 172, which equals ProtectedFootprint(32). Their lengths
  // start at 0, which newView takes as not yet encoded.
  copy_ = VolatileData(page + n, n);
  hexEncode_ = VolatileData(page + 2 * n, 2 * n);
  base64Encode_ = VolatileData(page + 4 * n, Base64Length(n));
  ref_ = 0;
  buf_ = buf;
  return Ok();
}

Result<std::string_view> Protector::NewString() { return newView(copy_, Encoding::kPlain); }
Result<std::string_view> Protector::NewHexString() { return newView(hexEncode_, Encoding::kHex); }
Result<std::string_view> Protector::NewBase64String() {
  return newView(base64Encode_, Encoding::kBase64);
}

Result<std::string_view> Protector::newView(VolatileData& view, Encoding encoding) {
  std::shared_lock shared(secret_mu_);
  std::lock_guard lock(m_);
  if (!buf_) return Fail(Errorf("credential is empty"));
  // A populated view is returned before ref_ is touched, so repeated calls need only one destroy
  // call.
  if (!view.IsEmpty()) return view.String();

  if (Status st = buf_->allowAccess(); !st) {
    return Fail(
        Wrapf(st.error(), "failed to new bytes when un-protecting memory ({})", st.error()));
  }
  std::span<const uint8_t> secret(base_.start(), base_.size());
  switch (encoding) {
    case Encoding::kPlain:
      std::memcpy(view.start(), secret.data(), secret.size());
      break;
    case Encoding::kHex:
      HexEncodeTo(secret, reinterpret_cast<char*>(view.start()));
      break;
    case Encoding::kBase64:
      Base64EncodeTo(secret, reinterpret_cast<char*>(view.start()));
      break;
  }
  // The length is set only after the bytes are written, since a non-zero length makes later calls
  // skip the encoding.
  view.ExpandToCapacity();
  ++ref_;
  if (Status st = buf_->allowReadAccess(); !st) {
    LOG_ERROR(Log(), "failed to new bytes when un-protecting read-only memory ({})", st.error());
    return Fail(st.error());
  }
  return view.String();
}

void Protector::clearData(VolatileData& view) {
  std::shared_lock shared(secret_mu_);
  std::lock_guard lock(m_);
  // Returning here for an unpopulated view keeps a repeated destroy call from lowering ref_ twice.
  if (!buf_ || view.IsEmpty()) return;
  if (Status st = buf_->allowAccess(); !st) {
    LOG_ERROR(Log(), "allowAccess: {}", st.error());
  } else {
    view.Clear();
  }
  if (ref_ > 0) --ref_;
  // Read-only again at once, whether or not other views are out: the page is
  // writable only while this code writes to it.
  if (Status st = buf_->denyAccess(); !st) {
    LOG_ERROR(Log(), "failed to clear bytes when protecting memory ({})", st.error());
  }
}

Status Protector::DestroyString() {
  clearData(copy_);
  return Ok();
}

Status Protector::DestroyHexString() {
  clearData(hexEncode_);
  return Ok();
}

Status Protector::DestroyBase64String() {
  clearData(base64Encode_);
  return Ok();
}

// Each call takes and drops the locks by itself, so another thread may populate a view between two
// of them.
Status Protector::Destroy() {
  clearData(copy_);
  clearData(base64Encode_);
  clearData(hexEncode_);
  return Ok();
}

bool Protector::IsEmpty() const {
  std::shared_lock shared(secret_mu_);
  return !buf_.has_value();
}

uint64_t Protector::ref() const {
  std::lock_guard lock(m_);
  return ref_;
}

// Takes only m_; the caller must already hold secret_mu_, at least shared, so that buf_ cannot
// change meanwhile.
Status Protector::protect(bool writable) {
  std::lock_guard lock(m_);
  if (!buf_) return Fail(Errorf("credential is empty"));
  return writable ? buf_->allowAccess() : buf_->denyAccess();
}

Status Protector::allowAccess() {
  std::shared_lock shared(secret_mu_);
  return protect(true);
}

Status Protector::denyAccess() {
  std::shared_lock shared(secret_mu_);
  return protect(false);
}

// Goes straight to protect() because the Reader already holds secret_mu_ shared, and locking it
// again on the same thread is undefined.
Status Protector::Reader::allowAccess() { return p_.protect(true); }
Status Protector::Reader::denyAccess() { return p_.protect(false); }

// Does nothing without a page, so it can run repeatedly. The positions are dropped first because
// the pool may give the page to another owner.
void Protector::release() {
  if (!buf_) return;
  base_ = VolatileData();
  copy_ = VolatileData();
  hexEncode_ = VolatileData();
  base64Encode_ = VolatileData();
  ref_ = 0;
  pool_->Release(*buf_);  // zeroes the page
  buf_.reset();
}

void DestroyProtector(Protector& p) {
  std::unique_lock exclusive(p.secret_mu_);
  p.release();
}

}  // namespace dz::crypto
