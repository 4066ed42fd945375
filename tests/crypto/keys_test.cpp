/*
 * Checks how a chain of keys is built and used. Encrypt and Decrypt are pinned first, since the
 * rest stands on them. GetKey2 takes the file key from the k2 file or derives it from the volume
 * id; that key seals the private key file and opens the master key, which then opens random keys
 * through MasterDecrypt. DecryptMasterKey therefore has to come before MasterDecrypt on the same
 * Protector. The KeyChain tests run on a temporary folder and a fake volume id, so nothing of the
 * machine enters the derived key.
 */
#include "lib/crypto/keys.h"

#include <atomic>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/crypto/encoding.h"
#include "lib/utils/config.h"
#include "tests/crypto/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives a fixed volume id. The uuid field can be set to an error to make the call fail, and calls
// shows whether and how often the id was asked for.
struct FakeVolume : ISystemVolumeUuid {
  Result<std::string> uuid = std::string("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  int calls = 0;
  Result<std::string> GetSystemVolumeUuid() override {
    ++calls;
    return uuid;
  }
};

// The raw 16 bytes of the digest and not its hex text, because they serve directly as a cipher key
// of 16 bytes.
std::string Md5(std::string_view text) {
  std::string out(16, '\0');
  EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr,
             EVP_md5(), nullptr);
  return out;
}

std::string View(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(Aead, RoundTripForEveryKeySize) {
  for (size_t key_size : {16, 24, 32}) {
    std::string key(key_size, 'k');
    for (std::string plain : {std::string(), std::string("x"), std::string(1000, 'p')}) {
      auto sealed = Encrypt(plain, key);
      ASSERT_TRUE(sealed) << sealed.error().message();
      // 28 bytes are added whatever the length: an empty text seals to 28 bytes, "x" to 29 and
      // 1000 bytes to 1028.
      EXPECT_EQ(sealed->size(), plain.size() + 28);
      auto opened = Decrypt(*sealed, key);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, plain);
    }
  }
  // A fresh nonce every time.
  EXPECT_NE(*Encrypt("same", std::string(16, 'k')), *Encrypt("same", std::string(16, 'k')));
}

TEST(Aead, AnySingleChangedByteFails) {
  std::string key(32, '\x42');
  auto sealed = Encrypt("attack at dawn", key);
  ASSERT_TRUE(sealed);
  // Covers the whole sealed value and not only the text: 14 characters plus 28 make 42 positions,
  // and one flipped bit at each must be noticed.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string altered = *sealed;
    altered[i] ^= 0x01;
    auto opened = Decrypt(altered, key);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().message(), "Failed to decrypt (message authentication failed)");
  }
  auto wrong_key = Decrypt(*sealed, std::string(32, '\x43'));
  ASSERT_FALSE(wrong_key);
  EXPECT_THAT(wrong_key.error().message(), HasSubstr("Failed to decrypt ("));
}

TEST(Aead, ShortValuesFailAsDecryptionFailures) {
  std::string key(16, 'k');
  // 28 is left out of the loop because that length is already valid, as the sealed form of an
  // empty text.
  for (size_t n = 0; n < 28; ++n) {
    auto opened = Decrypt(std::string(n, '\0'), key);
    ASSERT_FALSE(opened) << n;
    EXPECT_EQ(opened.error().message(), "Failed to decrypt (ciphertext too short)");
  }
}

TEST(Aead, KeyOfAWrongSizeFailsTheCipher) {
  for (size_t key_size : {0, 5, 15, 17, 31, 33}) {
    std::string key(key_size, 'k');
    auto sealed = Encrypt("x", key);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(),
              fmt::format("Failed to new cipher (invalid key size {})", key_size));
    // 40 bytes are above the minimum of 28, so the error can only be about the key size and not
    // about a short ciphertext.
    auto opened = Decrypt(std::string(40, '\0'), key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), sealed.error().message());
  }
}

class KeyChainTest : public ::testing::Test {
 protected:
  KeyChainOptions Options() const {
    KeyChainOptions o;
    o.private_key_path = dir_.Sub("private.key");
    o.k2_path = dir_.Sub("k2");
    return o;
  }
  testing::TempDir dir_;
  FakeVolume volume_;
};

TEST_F(KeyChainTest, DerivedFileKeyIsMd5OfPrefixGuidSuffix) {
  KeyChain keys(volume_, Options());
  auto key = keys.GetKey2();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, Md5("Brevane-VoriVuruduvu-DZ-3f2504e0-4f89-11d3-9a0c-0305e82c3301-20190614"));
  EXPECT_EQ(*keys.GetKey2(), *key);
  EXPECT_EQ(volume_.calls, 2);  // computed on every call, never kept
  // With the 36 characters of the id, 24 + 36 + 9 = 69 characters go into the digest. A changed
  // length would change the key and leave files sealed earlier unreadable.
  EXPECT_EQ(std::string_view(kDefaultFileKeyPrefix).size(), 24u);
  EXPECT_EQ(std::string_view(kDefaultFileKeySuffix).size(), 9u);

  KeyChainOptions other = Options();
  other.file_key_prefix = "Another-Product-Name-XY-";
  EXPECT_EQ(*KeyChain(volume_, other).GetKey2(),
            Md5("Another-Product-Name-XY-3f2504e0-4f89-11d3-9a0c-0305e82c3301-20190614"));
}

TEST_F(KeyChainTest, K2FileIsUsedAsItIs) {
  // The content becomes the key without a digest or a check of its size, and the volume is not
  // asked. Five bytes thus pass GetKey2, and the cipher rejects them when SetPrivateKey first uses
  // them.
  testing::WriteText(dir_.Sub("k2"), "five!");
  KeyChain keys(volume_, Options());
  auto key = keys.GetKey2();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "five!");
  EXPECT_EQ(volume_.calls, 0);
  auto st = keys.SetPrivateKey("pem");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Failed to new cipher (invalid key size 5)");
}

TEST_F(KeyChainTest, VolumeFailureIsLoggedAndReturned) {
  LogCapture log;
  volume_.uuid = Fail(Errorf("no system volume"));
  auto key = KeyChain(volume_, Options()).GetKey2();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "no system volume");
  EXPECT_THAT(log.Text(), HasSubstr("GetSystemVolumeUuid failed, no system volume"));
}

TEST_F(KeyChainTest, PrivateKeyRoundTripThroughTheFile) {
  KeyChain keys(volume_, Options());
  const std::string pem_b64 = "TUlJRW93SUJBQUtDQVFFQXJhbmRvbQ==";
  ASSERT_TRUE(keys.SetPrivateKey(pem_b64));
  std::string stored = testing::ReadText(dir_.Sub("private.key"));
  // The base64 text is sealed as it stands, not decoded first: 32 characters give a file of 60
  // bytes.
  EXPECT_EQ(stored.size(), pem_b64.size() + 28);
  EXPECT_EQ(*Decrypt(stored, *keys.GetKey2()), pem_b64);
  auto back = keys.GetPrivateKey();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pem_b64);

  KeyChainOptions no_folder = Options();
  no_folder.private_key_path.clear();
  EXPECT_FALSE(KeyChain(volume_, no_folder).GetPrivateKey());
  EXPECT_FALSE(KeyChain(volume_, no_folder).SetPrivateKey(pem_b64));
}

TEST_F(KeyChainTest, DefaultOptionsComeFromTheDataFolderAndConfiguration) {
  testing::ScratchDataFolder data;
  // A setting is read from a file of its name in the data folder. Only the suffix is written here,
  // so the prefix has to be the built-in one.
  testing::WriteText(data.Path("file_key_suffix"), "-00000001");
  KeyChainOptions o = DefaultKeyChainOptions();
  EXPECT_EQ(o.private_key_path, data.Path("private.key"));
  EXPECT_EQ(o.k2_path, data.Path("k2"));
  EXPECT_EQ(o.file_key_prefix, kDefaultFileKeyPrefix);
  EXPECT_EQ(o.file_key_suffix, "-00000001");
}

// A setting that does not have its form would derive another key and lock
// "private.key" away: it is refused with an error line and the built-in value
// is used instead.
TEST_F(KeyChainTest, FileKeySettingsWithoutTheirFormAreRefused) {
  struct Case {
    const char* key;
    std::string value;
    bool used;
  };
  // Each refused value breaks one point of the form: a newline at the end, 24 characters without
  // the closing hyphen, only 6 characters, a letter among the digits, the hyphen at the wrong end.
  const Case cases[] = {
      {"file_key_prefix", "Another-Product-Name-XY-", true},
      {"file_key_prefix", "Another-Product-Name-XY-\n", false},
      {"file_key_prefix", "Another-Product-Name-XYZ", false},
      {"file_key_prefix", "Short-", false},
      {"file_key_suffix", "-20240101", true},
      {"file_key_suffix", "-20240101\n", false},
      {"file_key_suffix", "-2024010a", false},
      {"file_key_suffix", "20240101-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + (": " + ::testing::PrintToString(c.value)));
    testing::TempDir settings;
    testing::WriteText(settings.Sub(c.key), c.value);
    utils::ConfigStore config(
        [&](std::string_view name) -> Result<std::string> { return settings.Sub(name); });
    LogCapture log;
    KeyChainOptions o = DefaultKeyChainOptions(config);
    const bool prefix = std::string_view(c.key) == "file_key_prefix";
    const std::string& got = prefix ? o.file_key_prefix : o.file_key_suffix;
    const char* builtin = prefix ? kDefaultFileKeyPrefix : kDefaultFileKeySuffix;
    EXPECT_EQ(got, c.used ? c.value : std::string(builtin));
    if (c.used) {
      EXPECT_THAT(log.Text(), Not(HasSubstr(" ignored")));
    } else {
      EXPECT_THAT(log.Text(), HasSubstr(std::string(c.key) + " ignored"));
      EXPECT_THAT(log.Text(), Not(HasSubstr("Another")));  // never the value itself
    }
  }
}

TEST_F(KeyChainTest, MasterKeyArrivesAndDecryptsTheRandomKey) {
  LockedMemoryPool pool;
  Protector master(&pool);
  KeyChain keys(volume_, Options(), master);
  const std::string master_key(32, '\x5a');
  auto in_transit = Encrypt(master_key, *keys.GetKey2());
  ASSERT_TRUE(in_transit);
  ASSERT_TRUE(keys.DecryptMasterKey(Base64Encode(*in_transit)));
  EXPECT_EQ(View(master.raw()), master_key);

  const std::string r_key = "the random key";
  auto row = Encrypt(r_key, master_key);
  auto protector = MasterDecrypt(*row, master);
  ASSERT_TRUE(protector) << protector.error().message();
  EXPECT_EQ(View((*protector)->raw()), r_key);
  EXPECT_EQ(*(*protector)->NewBase64String(), Base64Encode(r_key));

  auto bad = MasterDecrypt(std::string(40, '\0'), master);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to decrypt (message authentication failed)");

  // A new key replaces the old one.
  ASSERT_TRUE(keys.DecryptMasterKey(Base64Encode(*Encrypt(std::string(16, 'n'), *keys.GetKey2()))));
  // The new key has 16 bytes where the old had 32, so equality also proves that no tail of the
  // longer key remains.
  EXPECT_EQ(View(master.raw()), std::string(16, 'n'));
  EXPECT_FALSE(keys.DecryptMasterKey("not base64!"));
}

// The directory may send the master key again while socket threads decrypt
// random keys with it: every decryption sees a whole key, never a page in the
// middle of its replacement.
TEST_F(KeyChainTest, MasterKeyReplacedWhileOtherThreadsDecrypt) {
  LockedMemoryPool pool;
  Protector master(&pool);
  KeyChain keys(volume_, Options(), master);
  const std::string master_key(32, '\x5a');
  const std::string in_transit = Base64Encode(*Encrypt(master_key, *keys.GetKey2()));
  ASSERT_TRUE(keys.DecryptMasterKey(in_transit));
  const std::string row = *Encrypt("the random key", master_key);

  constexpr int kRounds = 3000;
  std::atomic<int> failures = 0;
  // The same key is sent every time, so a row must decrypt at any moment and each failure points
  // to a half-made replacement. The threads only count failures; the check waits until both have
  // been joined.
  std::thread replacer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!keys.DecryptMasterKey(in_transit)) ++failures;
      if (master.IsEmpty()) ++failures;
    }
  });
  std::thread decrypter([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto r_key = MasterDecrypt(row, master);
      if (!r_key || View((*r_key)->raw()) != "the random key") ++failures;
    }
  });
  replacer.join();
  decrypter.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(MasterDecrypt, BeforeTheMasterKeyFailsWithTheCipherError) {
  LockedMemoryPool pool;
  Protector master(&pool);
  LogCapture log;
  auto result = MasterDecrypt(std::string(40, '\0'), master);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to new cipher (invalid key size 0)");
  EXPECT_THAT(log.Text(), HasSubstr("Failed to protect master"));
  // The test used a Protector of its own, so the one shared by the process must not have been
  // touched.
  EXPECT_TRUE(masterKeyProtector().IsEmpty());
}

TEST(Encoding, Base64DecodeIsStrictAboutItsAlphabetAndPadding) {
  EXPECT_EQ(*Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(*Base64Decode("aGVsbG8=\n"), "hello");
  EXPECT_EQ(*Base64Decode(""), "");
  // Seven characters are one full group, "aGVs", and an unfinished one that starts at byte 4,
  // which is the position reported.
  EXPECT_EQ(Base64Decode("aGVsbG8").error().message(), "illegal base64 data at input byte 4");
  EXPECT_EQ(Base64Decode("aGV*bG8=").error().message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(Base64Decode("aG==bG8=").error().message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
}

}  // namespace
}  // namespace dz::crypto
