/*
 * Exercises Protector and its LockedMemoryPool on real memory pages: a secret goes in through Set,
 * comes out as plain, hex and Base64 views, and is wiped or given back. The tests check protection
 * through DescribePage, wiping by reading the bytes, and page use through the pool's FreeCount and
 * the captured log. FailingPages stands between the pool and the system to make single steps of
 * Set fail. Each pool is declared before the Protectors that use it, so it is destroyed after
 * them.
 */
#include "lib/crypto/protector.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/crypto/log_capture.h"
#include "tests/crypto/page_state.h"

namespace dz::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// EVP_EncodeBlock writes a terminating zero after the text and returns the length without it, so
// the buffer has one spare byte that resize cuts off: 40 input bytes need 4 * 14 = 56 characters,
// in a buffer of 57.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The bytes run 11, 48, 85, 122, 159 and so on, modulo 256. They include values above 127 and, at
// index 145, a zero, so a long secret shows up any copy that stops at a terminator.
std::string Secret(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
  return s;
}

TEST(Protector, SetCopiesTheSecretAndZeroesTheCallersBytes) {
  LockedMemoryPool pool;
  Protector p(&pool);
  std::string secret = Secret(40);
  const std::string original = secret;
  ASSERT_TRUE(p.Set(secret));
  EXPECT_EQ(secret, std::string(40, '\0'));
  EXPECT_FALSE(p.IsEmpty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.raw().data()), p.raw().size()), original);
}

TEST(Protector, EmptySecretIsRefusedAndTheOldOneKept) {
  LockedMemoryPool pool;
  Protector p(&pool);
  std::string empty;
  auto st = p.Set(empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "alloc without data");
  EXPECT_TRUE(p.IsEmpty());

  std::string secret = "kept";
  ASSERT_TRUE(p.Set(secret));
  // The refusal has to come before the old page is given up, or "kept" would be lost.
  ASSERT_FALSE(p.Set(empty));
  EXPECT_EQ(*p.NewString(), "kept");
}

TEST(Protector, LargestSecretFitsItsPageAndOneMoreIsRefusedUntouched) {
  // One page holds the secret and room for its three views: 768 raw, 768 plain, 1536 hex and 1024
  // Base64 bytes make 4096.
  ASSERT_EQ(ProtectedFootprint(768), 4096u);
  LockedMemoryPool pool;
  Protector p(&pool);
  std::string fits = Secret(768);
  ASSERT_TRUE(p.Set(fits));
  auto b64 = p.NewBase64String();  // the Base64 view ends on the page's last byte
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->size(), 1024u);
  EXPECT_EQ(*b64, Base64(Secret(768)));

  std::string too_big = Secret(769);
  auto st = p.Set(too_big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "secret too large (769 bytes, at most 768)");
  EXPECT_EQ(too_big, Secret(769));                       // nothing written to the caller's bytes
  EXPECT_EQ(*p.NewBase64String(), Base64(Secret(768)));  // nor to the Protector
}

TEST(Protector, ViewsHaveTheirSizesAndEncodings) {
  LockedMemoryPool pool;
  // Lengths 1 to 5 meet every remainder modulo 3, and so each padding: 1 byte ends in "==", 2
  // bytes in "=", 3 bytes in neither.
  for (size_t n : {1, 2, 3, 4, 5, 16, 32}) {
    SCOPED_TRACE(n);
    Protector p(&pool);
    std::string secret = Secret(n);
    const std::string original = secret;
    ASSERT_TRUE(p.Set(secret));

    auto plain = p.NewString();
    auto hex = p.NewHexString();
    auto b64 = p.NewBase64String();
    ASSERT_TRUE(plain && hex && b64);
    EXPECT_EQ(*plain, original);
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_EQ(*hex, [&] {
      std::string h;
      // As unsigned char, a byte such as 159 prints as "9f" and not as a negative number.
      for (unsigned char c : original) h += fmt::format("{:02x}", c);
      return h;
    }());
    EXPECT_EQ(b64->size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(*b64, Base64(original));
    EXPECT_EQ(b64->ends_with("=="), n % 3 == 1);
    EXPECT_EQ(b64->ends_with("=") && !b64->ends_with("=="), n % 3 == 2);
    EXPECT_EQ(p.ref(), 3u);
    // The views live in the secret's own page.
    const uint8_t* page = p.raw().data();
    for (std::string_view v : {*plain, *hex, *b64}) {
      auto* at = reinterpret_cast<const uint8_t*>(v.data());
      // Strictly above `page`, as the raw secret itself takes the page's start.
      EXPECT_TRUE(at > page && at < page + 4096);
    }
    // Destroy ends the views, not the secret: the count drops to 0 while the raw bytes stay.
    EXPECT_TRUE(p.Destroy());
    EXPECT_EQ(p.ref(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.raw().data()), n), original);
  }
}

TEST(Protector, ViewsAreCountedOnceAndWipedByTheirDestroyCall) {
  LockedMemoryPool pool;
  Protector p(&pool);
  std::string secret = "0123456789";
  ASSERT_TRUE(p.Set(secret));

  auto first = p.NewString();
  // A second request returns the same buffer without raising the count, so one DestroyString ends
  // both `first` and `second`.
  auto second = p.NewString();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data(), second->data());
  EXPECT_EQ(p.ref(), 1u);
  EXPECT_EQ(DescribePage(first->data()).access, PageAccess::kReadOnly);

  EXPECT_TRUE(p.DestroyHexString());  // never produced: nothing changes
  EXPECT_EQ(p.ref(), 1u);

  // Wiping one view while another is out leaves the page read-only too.
  ASSERT_TRUE(p.NewHexString());
  EXPECT_EQ(p.ref(), 2u);
  EXPECT_TRUE(p.DestroyHexString());
  EXPECT_EQ(p.ref(), 1u);
  EXPECT_EQ(DescribePage(first->data()).access, PageAccess::kReadOnly);

  // Saved because the view is about to end. Reading through it stays valid, as the Protector still
  // holds the page.
  const char* where = first->data();
  EXPECT_TRUE(p.DestroyString());
  EXPECT_EQ(p.ref(), 0u);
  EXPECT_EQ(std::string(where, 10), std::string(10, '\0'));
  EXPECT_EQ(DescribePage(where).access, PageAccess::kReadOnly);
}

TEST(Protector, PageIsReadOnlyOutsideAllowAccess) {
  LockedMemoryPool pool;
  Protector p(&pool);
  std::string secret = "page check";
  ASSERT_TRUE(p.Set(secret));
  // Producing a view writes to the page, so this checks that the page is closed again afterwards.
  ASSERT_TRUE(p.NewHexString());
  EXPECT_EQ(DescribePage(p.raw().data()).access, PageAccess::kReadOnly);
  ASSERT_TRUE(p.allowAccess());
  EXPECT_EQ(DescribePage(p.raw().data()).access, PageAccess::kReadWrite);
  ASSERT_TRUE(p.denyAccess());
  EXPECT_EQ(DescribePage(p.raw().data()).access, PageAccess::kReadOnly);
}

TEST(Protector, PageIsLockedInMemory) {
  LockedMemoryPool pool;
  Protector p(&pool);
  std::string secret = "page check";
  ASSERT_TRUE(p.Set(secret));
  PageState state = DescribePage(p.raw().data());
  // An empty `locked` means the system gives no answer, which skips the test; a known false fails
  // it.
  if (!state.locked) GTEST_SKIP() << "cannot see page locks here: " << state.why_unknown;
  EXPECT_TRUE(*state.locked);
}

TEST(ProtectorDeathTest, WritingTheSecretPageFaults) {
  LockedMemoryPool pool;
  Protector p(&pool);
  std::string secret = "read only";
  ASSERT_TRUE(p.Set(secret));
  // volatile keeps the compiler from dropping a store whose result nobody reads. EXPECT_DEATH runs
  // it in a child process, so the test itself survives the fault.
  auto* page = const_cast<volatile uint8_t*>(p.raw().data());
  EXPECT_DEATH(page[0] = 'X', "");
}

TEST(Protector, EmptyProtectorRefusesAccessChanges) {
  Protector p;
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.allowAccess().error().message(), "credential is empty");
  EXPECT_EQ(p.denyAccess().error().message(), "credential is empty");
  EXPECT_EQ(p.NewString().error().message(), "credential is empty");
  EXPECT_TRUE(p.Destroy());
}

TEST(Protector, PagesReturnToThePool) {
  LockedMemoryPool pool;
  ASSERT_EQ(pool.FreeCount(), 10u);
  {
    Protector p(&pool);
    std::string a = "first", b = "second";
    ASSERT_TRUE(p.Set(a));
    EXPECT_EQ(pool.FreeCount(), 9u);
    ASSERT_TRUE(p.Set(b));  // the old page goes back before a new one is taken
    EXPECT_EQ(pool.FreeCount(), 9u);
    EXPECT_EQ(*p.NewString(), "second");
    DestroyProtector(p);
    EXPECT_TRUE(p.IsEmpty());
    EXPECT_EQ(pool.FreeCount(), 10u);
    // A Protector can be filled again after DestroyProtector; this one is left full so that its
    // destructor has a page to return.
    ASSERT_TRUE(p.Set(a = "third"));
  }
  EXPECT_EQ(pool.FreeCount(), 10u);  // released when discarded
}

TEST(Protector, EleventhSecretTakesAnExtraPageAndGivesItBack) {
  LockedMemoryPool pool;
  // Starts before the inner scope, so it also catches what is logged while the Protectors are
  // destroyed.
  LogCapture log;
  {
    std::vector<std::unique_ptr<Protector>> held;
    for (int i = 0; i < 10; ++i) {
      held.push_back(std::make_unique<Protector>(&pool));
      std::string s = "secret";
      ASSERT_TRUE(held.back()->Set(s));
    }
    EXPECT_THAT(log.Text(), Not(HasSubstr("acquire additional memory")));
    held.push_back(std::make_unique<Protector>(&pool));
    std::string s = "eleventh";
    ASSERT_TRUE(held.back()->Set(s));
    EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"acquire additional memory\""));
    EXPECT_EQ(pool.FreeCount(), 0u);
  }
  // Eleven pages come back but the pool keeps ten, so exactly one is released: the search after
  // the first message must find no second.
  EXPECT_EQ(pool.FreeCount(), 10u);
  std::string text = log.Text();
  size_t first = text.find("release additional memory");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("release additional memory", first + 1), std::string::npos);
}

// Real pages whose protection changes fail on request.
class FailingPages : public PageSystem {
 public:
  size_t PageSize() const override { return SystemPages().PageSize(); }
  int Alloc(size_t size, uint8_t** out) override {
    return fail_alloc ? ENOMEM : SystemPages().Alloc(size, out);
  }
  int Free(uint8_t* start, size_t size) override { return SystemPages().Free(start, size); }
  int Lock(uint8_t* start, size_t size) override {
    return fail_lock ? EPERM : SystemPages().Lock(start, size);
  }
  int Unlock(uint8_t* start, size_t size) override { return SystemPages().Unlock(start, size); }
  int Protect(uint8_t* start, size_t size, PageProtection protection) override {
    if (protection == PageProtection::kReadWrite && fail_read_write) return EACCES;
    if (protection == PageProtection::kReadOnly && fail_read_only) return EACCES;
    return SystemPages().Protect(start, size, protection);
  }

  bool fail_alloc = false;
  bool fail_lock = false;
  bool fail_read_write = false;
  bool fail_read_only = false;
};

TEST(Protector, PlatformFailuresInSet) {
  struct Case {
    const char* name;
    // Pointer to member, so that a table row can name the switch it turns on.
    bool FailingPages::*knob;
    // With 0 the pool has no page ready and Set must allocate and lock one; with 10 those steps
    // are already done, and only the protection changes remain to fail.
    size_t pool_fill;
    // "{}" stands for the system's text of the failing code.
    const char* message;
    int code;
    size_t free_after;
    // Only the last step fails after the caller's copy has been wiped.
    bool caller_wiped;
  };
  for (const Case& c : std::vector<Case>{
           {"writable", &FailingPages::fail_read_write, 10,
            "allowAccess (protect memory failed ({}))", EACCES, 9, false},
           {"read-only", &FailingPages::fail_read_only, 10,
            "denyAccess: (protect memory failed ({}))", EACCES, 10, true},
           {"no page", &FailingPages::fail_alloc, 0, "getBuffer (allocate memory failed ({}))",
            ENOMEM, 0, false},
           {"no lock", &FailingPages::fail_lock, 0, "getBuffer (memLock: {})", EPERM, 0, false},
       }) {
    SCOPED_TRACE(c.name);
    FailingPages pages;
    LockedMemoryPool pool(pages, c.pool_fill);
    // Switched on only after the pool has been filled, so the fault strikes Set and not the
    // constructor.
    pages.*c.knob = true;
    Protector p(&pool);
    std::string secret = "s3cret";
    auto st = p.Set(secret);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format(fmt::runtime(c.message), SysError(c.code)));
    EXPECT_TRUE(p.IsEmpty());
    EXPECT_TRUE(p.raw().empty());
    EXPECT_EQ(secret, c.caller_wiped ? std::string(6, '\0') : std::string("s3cret"));
    pages.*c.knob = false;
    // A page that could not be made writable again cannot be zeroed, so it is
    // freed instead of queued.
    EXPECT_EQ(pool.FreeCount(), c.free_after);
  }
}

}  // namespace
}  // namespace dz::crypto
