/*
 * Checks the path from a password to the values used in the SRP sign-in. ParseHashMeta reads the
 * Argon2 cost settings, PasswordX derives the secret number x from password and salt, and
 * MakePasswordVerifier produces the salt and verifier to be stored. The last test closes the loop
 * by running a client that has the password against a server that has the verifier.
 */
#include "lib/srp/password.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/srp/srp.h"

namespace dz::srp {
namespace {

// The span refers to the caller's text without copying it, so that text must outlive the use of
// the span.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(PasswordMeta, ParsesAndRefuses) {
  struct Case {
    std::string_view meta;
    bool ok;
  };
  // The three settings may come in any order, but each must appear exactly once, without spaces or
  // a trailing comma. The upper limits are inclusive: m=1048576, t=48 and p=16 pass, and one more
  // of each is refused. Argon2 needs at least 8 memory blocks per lane, so m=7 with p=1 fails.
  const Case cases[] = {
      {"m=65536,t=3,p=1", true},      {"p=2,t=1,m=64", true},
      {"m=1048576,t=48,p=16", true},  {"", false},
      {"m=65536,t=3", false},         {"m=65536,t=3,p=1,", false},
      {"m=65536,t=3,p=1,m=8", false}, {"m=65536,t=3,x=1", false},
      {"m=-1,t=3,p=1", false},        {"m=65536,t=0,p=1", false},
      {"m=1048577,t=3,p=1", false},   {"m=65536,t=49,p=1", false},
      {"m=65536,t=3,p=17", false},    {"m=7,t=1,p=1", false},
      {"m= 64,t=1,p=1", false},       {"m=99999999999,t=1,p=1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHashMeta(c.meta).has_value(), c.ok) << c.meta;
  }
  // Default-constructed parameters and the default text must describe the same settings, in both
  // directions.
  auto params = ParseHashMeta(kDefaultHashMeta);
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, Argon2Params{});
  EXPECT_EQ(FormatHashMeta(*params), kDefaultHashMeta);
}

// The value the reference argon2 command prints for the same input
// (`argon2 saltsaltsaltsalt -id -t 2 -m 10 -p 1 -l 32 -r`): x is exactly that
// output read as a big-endian number.
TEST(PasswordX, MatchesTheReferenceArgon2idOutput) {
  // The command takes memory as a power of two, so its -m 10 is m=1024 here.
  auto x =
      PasswordX(kHashTypeArgon2id, "m=1024,t=2,p=1", "correct horse", Bytes("saltsaltsaltsalt"));
  ASSERT_TRUE(x) << x.error().message();
  EXPECT_EQ(x->Hex(), "30edf7702167a9203c4ac92147cfe2e6bfef6a3277983c7023f332a21e466709");
}

TEST(PasswordX, RefusesUnknownTypesAndBadInput) {
  EXPECT_FALSE(PasswordX("sha256", kDefaultHashMeta, "pw", Bytes("saltsaltsaltsalt")));
  EXPECT_FALSE(PasswordX("", kDefaultHashMeta, "pw", Bytes("saltsaltsaltsalt")));
  EXPECT_FALSE(PasswordX(kHashTypeArgon2id, "m=64", "pw", Bytes("saltsaltsaltsalt")));
  // Argon2 requires a salt of at least 8 bytes; "short" has 5.
  EXPECT_FALSE(PasswordX(kHashTypeArgon2id, "m=64,t=1,p=1", "pw", Bytes("short")));
}

// A verifier made for a password lets a client holding the same password
// reach the server's session key; another password does not.
TEST(PasswordVerifier, ClientWithThePasswordAgreesWithTheServer) {
  // Low costs keep the test quick, as the password is hashed several times.
  constexpr std::string_view kMeta = "m=256,t=1,p=1";
  auto record = MakePasswordVerifier(kHashTypeArgon2id, kMeta, "s3cret pässword");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->salt_hex.size(), 2 * kPasswordSaltSize);

  BigNum salt_number;
  BigNum v;
  ASSERT_TRUE(BigNum::ParseHex(record->salt_hex, salt_number));
  ASSERT_TRUE(BigNum::ParseHex(record->verifier_hex, v));
  std::string salt = salt_number.Bytes();
  ASSERT_EQ(salt.size(), kPasswordSaltSize);

  const Group* group = GetGroup(kPasswordGroup);
  BigNum k;
  ASSERT_TRUE(BigNum::ParseHex(kSignInMultiplierHex, k));
  // Runs a complete exchange with fresh ephemeral values. The client works from x and the server
  // from v, and each needs the other's public value before Key() can succeed.
  auto key_for = [&](std::string_view password) -> std::string {
    auto x = PasswordX(kHashTypeArgon2id, kMeta, password, Bytes(salt));
    EXPECT_TRUE(x);
    auto client = newSRP(false, group, *x, &k);
    auto server = newSRP(true, group, v, &k);
    EXPECT_TRUE(client && server);
    EXPECT_TRUE(server->SetOthersPublic(client->EphemeralPublic()));
    EXPECT_TRUE(client->SetOthersPublic(server->EphemeralPublic()));
    auto client_key = client->Key();
    auto server_key = server->Key();
    EXPECT_TRUE(client_key && server_key);
    return *client_key == *server_key ? "equal" : "different";
  };
  EXPECT_EQ(key_for("s3cret pässword"), "equal");
  // Differs from the right password in one letter, "a" for "ä". The exchange still completes and
  // both sides get a key, just not the same one.
  EXPECT_EQ(key_for("s3cret password"), "different");

  // Each record gets a new salt, so equal passwords do not produce equal records.
  auto again = MakePasswordVerifier(kHashTypeArgon2id, kMeta, "s3cret pässword");
  ASSERT_TRUE(again);
  EXPECT_NE(again->salt_hex, record->salt_hex);
}

}  // namespace
}  // namespace dz::srp
